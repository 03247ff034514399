// Sealing one tunnel data packet as the tunnel sends it (PacketCrypto: AES-128-CBC with a fresh IV,
// packet id and padding, then HMAC-SHA1 over IV and ciphertext, contexts keyed once) against the
// streaming limit of the same cipher and digest on this machine: one AES-128-CBC context and one
// SHA-1 context fed the same number of bytes without ever being set up again (as `openssl speed`
// measures them). Prints streaming time / seal time per packet size (1.0 = the streaming limit).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/support/RatioReporter.h"
#include "util/crypto_us/PacketCrypto.h"

namespace {

using veyra::util::crypto::PacketCrypto;

const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kHmacKey[20] = {21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40};

void BM_SealDataPacket(benchmark::State& state) {
    const auto size = static_cast<uint32_t>(state.range(0));
    PacketCrypto crypto;
    if (crypto.SetKeys(std::make_shared<veyra::util::AES128Cipher>(), kKey, kKey, kHmacKey, kHmacKey, 20))
        state.SkipWithError("keys");
    std::vector<uint8_t> packet(size, 0x45), out(size + 64);
    uint8_t mac[PacketCrypto::kMacSize];
    uint32_t id = 1;
    uint32_t produced = 0;
    for (auto _ : state) {
        if (crypto.EncryptPacketData(id++, packet.data(), size, out.data(), static_cast<uint32_t>(out.size()),
                                     produced))
            state.SkipWithError("seal");
        crypto.OutgoingMac(out.data(), produced, mac);
        benchmark::DoNotOptimize(mac);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

// Packets of a sending batch sealed together, eight at a time (as the tunnel's sending thread
// seals them): laid out, encrypted side by side, then each given its HMAC. Time per packet.
void BM_SealDataPacketsTogether(benchmark::State& state) {
    constexpr unsigned kTogether = 8;
    const auto size = static_cast<uint32_t>(state.range(0));
    PacketCrypto crypto;
    if (crypto.SetKeys(std::make_shared<veyra::util::AES128Cipher>(), kKey, kKey, kHmacKey, kHmacKey, 20))
        state.SkipWithError("keys");
    std::vector<uint8_t> packet(size, 0x45);
    std::vector<std::vector<uint8_t>> out(kTogether, std::vector<uint8_t>(size + 64));
    PacketCrypto::Prepared prepared[kTogether];
    uint8_t mac[PacketCrypto::kMacSize];
    uint32_t id = 1;
    for (auto _ : state) {
        for (unsigned i = 0; i < kTogether; ++i) {
            uint32_t produced = 0;
            if (crypto.PreparePacketData(id++, packet.data(), size, out[i].data(), static_cast<uint32_t>(out[i].size()),
                                         produced))
                state.SkipWithError("prepare");
            prepared[i] = {out[i].data(), produced};
        }
        if (crypto.SealPrepared(prepared, kTogether)) state.SkipWithError("seal");
        for (const auto& p : prepared) {
            crypto.OutgoingMac(p.data, p.length, mac);
            benchmark::DoNotOptimize(mac);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kTogether);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTogether * size);
}

// The same bytes per packet as a seal (ciphertext of id + packet + padding; the digest over IV and
// ciphertext), through contexts that are never re-initialised.
void BM_StreamingLimit(benchmark::State& state) {
    const auto size = static_cast<uint32_t>(state.range(0));
    const uint32_t cipherBytes = (4 + size) / 16 * 16 + 16;
    std::vector<uint8_t> in(cipherBytes + 16, 0x45), out(cipherBytes + 32);
    const uint8_t iv[16] = {};
    EVP_CIPHER_CTX* aes = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(aes, EVP_aes_128_cbc(), nullptr, kKey, iv);
    EVP_CIPHER_CTX_set_padding(aes, 0);
    EVP_MD_CTX* sha = EVP_MD_CTX_new();
    EVP_DigestInit_ex(sha, EVP_sha1(), nullptr);
    int written = 0;
    for (auto _ : state) {
        EVP_EncryptUpdate(aes, out.data(), &written, in.data(), static_cast<int>(cipherBytes));
        EVP_DigestUpdate(sha, out.data(), cipherBytes + 16);
        benchmark::DoNotOptimize(out.data());
    }
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(sha, digest, &length);
    EVP_MD_CTX_free(sha);
    EVP_CIPHER_CTX_free(aes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

BENCHMARK(BM_SealDataPacket)->Arg(64)->Arg(576)->Arg(1419);
BENCHMARK(BM_StreamingLimit)->Arg(64)->Arg(576)->Arg(1419);
BENCHMARK(BM_SealDataPacketsTogether)->Arg(64)->Arg(576)->Arg(1419);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    veyra::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* size : {"64", "576", "1419"}) {
        const double seal = reporter.Time(std::string("BM_SealDataPacket/") + size);
        const double stream = reporter.Time(std::string("BM_StreamingLimit/") + size);
        if (seal > 0 && stream > 0)
            std::printf("Per-packet seal at %s bytes: %.2f of the streaming limit%s\n", size, stream / seal,
                        std::string(size) == "1419" ? " (goal: at least 0.90)" : "");
        // Time per iteration of eight packets.
        const double together = reporter.Time(std::string("BM_SealDataPacketsTogether/") + size) / 8;
        if (seal > 0 && together > 0)
            std::printf("Packets sealed eight together at %s bytes: %.2f of the time of one by one\n", size,
                        together / seal);
    }
    benchmark::Shutdown();
    return 0;
}
