// Encrypting one 1,400-byte tunnel packet as the tunnel does (EncryptPacketData, then the HMAC-SHA1
// over the result) against the same work done with raw OpenSSL EVP calls on preallocated
// contexts and buffers. Prints the ratio raw time / our time (1.0 = as fast as raw OpenSSL).
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "bench/support/RatioReporter.h"
#include "util/buffer_us/AutoBuffer.h"
#include "util/crypto_us/PacketCrypto.h"

namespace {

constexpr uint32_t kPacketSize = 1400;
const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kHmacKey[20] = {21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40};

veyra::util::AutoBuffer MakePayload() {
    veyra::util::AutoBuffer payload(kPacketSize);
    // The bytes count up and wrap at 256, so index 256 holds 0 and the last one, 1399, holds 119;
    // every run encrypts the same data.
    for (uint32_t i = 0; i < kPacketSize; ++i) payload.Data()[i] = static_cast<uint8_t>(i);
    return payload;
}

void BM_EncryptPacketDataWithHmac(benchmark::State& state) {
    using namespace veyra::util;
    const AutoBuffer payload = MakePayload();
    crypto::PacketCrypto packets;
    // A nonzero result means failure. Skipping before the loop marks the benchmark as failed and
    // keeps the loop body from running.
    if (packets.SetKeys(std::make_shared<AES128Cipher>(), kKey, kKey, kHmacKey, kHmacKey, sizeof kHmacKey))
        state.SkipWithError("keys");
    static uint8_t out[16 + kPacketSize + 20];
    uint8_t mac[crypto::PacketCrypto::kMacSize];
    uint32_t packetId = 1;
    uint32_t produced = 0;
    for (auto _ : state) {
        if (packets.EncryptPacketData(packetId++, payload.Data(), kPacketSize, out, sizeof out, produced))
            state.SkipWithError("encrypt");
        packets.OutgoingMac(out, produced, mac);
        benchmark::DoNotOptimize(mac);
    }
    // Only the 1,400 payload bytes count, not packet id, padding or MAC; the raw benchmark counts
    // the same way, so the two rates compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacketSize);
}

void BM_RawOpensslEvp(benchmark::State& state) {
    const veyra::util::AutoBuffer payload = MakePayload();
    // Algorithms are fetched and contexts allocated once, outside the timed loop, so that no
    // iteration pays for a lookup or an allocation.
    EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    EVP_CIPHER_CTX* cipherContext = EVP_CIPHER_CTX_new();
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* macContext = EVP_MAC_CTX_new(hmac);
    char digest[] = "SHA1";
    // The parameter keeps a pointer to the digest name, which must therefore live as long as the
    // loop; length 0 lets OpenSSL measure the string.
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    // Holds the 16-byte IV and then the ciphertext. The 1,404 plaintext bytes (packet id and
    // payload) pad to 1,408, so 1,424 of the 1,436 bytes are used.
    static uint8_t out[16 + kPacketSize + 20];
    static uint8_t plain[kPacketSize + 4];
    uint8_t mac[20];
    uint32_t packetId = 1;
    for (auto _ : state) {
        // A new IV for each packet, written straight to where the packet carries it; the
        // encryption below reads it from there.
        RAND_bytes(out, 16);
        // On a little-endian machine the swap puts the id in network order: 1 becomes the bytes 0,
        // 0, 0, 1.
        const uint32_t id = __builtin_bswap32(packetId++);
        std::memcpy(plain, &id, 4);
        std::memcpy(plain + 4, payload.Data(), kPacketSize);
        int n1 = 0;
        int n2 = 0;
        EVP_EncryptInit_ex2(cipherContext, aes, kKey, out, nullptr);
        EVP_EncryptUpdate(cipherContext, out + 16, &n1, plain, sizeof plain);
        // The update writes 87 whole blocks (1,392 bytes) and holds back 12 bytes; this call pads
        // them and writes the last 16.
        EVP_EncryptFinal_ex(cipherContext, out + 16 + n1, &n2);
        std::size_t macLength = 0;
        EVP_MAC_init(macContext, kHmacKey, sizeof kHmacKey, params);
        // The MAC is taken after encryption and covers the IV as well as the ciphertext.
        EVP_MAC_update(macContext, out, static_cast<std::size_t>(16 + n1 + n2));
        EVP_MAC_final(macContext, mac, &macLength, sizeof mac);
        benchmark::DoNotOptimize(mac);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacketSize);
    EVP_MAC_CTX_free(macContext);
    EVP_MAC_free(hmac);
    EVP_CIPHER_CTX_free(cipherContext);
    EVP_CIPHER_free(aes);
}

BENCHMARK(BM_EncryptPacketDataWithHmac);
BENCHMARK(BM_RawOpensslEvp);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    veyra::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Times are looked up by the names the BENCHMARK macro derives from the functions, so renaming
    // a function means changing its string here.
    const double ours = reporter.Time("BM_EncryptPacketDataWithHmac");
    const double raw = reporter.Time("BM_RawOpensslEvp");
    // Without a positive time for both there is no ratio to print. With 2.0 for ours and 1.8 for
    // raw it prints 0.90.
    if (ours > 0 && raw > 0) {
        std::printf("Ratio raw OpenSSL time / EncryptPacketData+OutgoingMac time: %.2f (aim: at least 0.80)\n",
                    raw / ours);
    }
    benchmark::Shutdown();
    return 0;
}
