// File, buffer and text digests (MD5, SHA-256) as lower-case hexadecimal text.
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "logging/TraceLog.h"
#include "util/crypto_us/Encoding.h"
#include "util/crypto_us/Hashing.h"

namespace veyra::util::crypto {

using veyra::logging::eLogWarning;

namespace {

// Lets the digest functions return early at any step without leaking the context.
struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

// The one code for a failure in any library step; only the traced text tells init, update and
// final apart.
boost::system::error_code ProtocolError() {
    return boost::system::errc::make_error_code(boost::system::errc::protocol_error);
}

// Finishes the digest into hexadecimal text; the out text is cleared first.
boost::system::error_code FinishDigest(EVP_MD_CTX* context, std::string& digest, bool md5) {
    // Cleared before the final step, so a failure here leaves the caller with an empty text, not
    // an old digest.
    digest.clear();
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Finalising ends the context: it needs a new init before it can take more data. The md5 flag
    // only selects the trace text; the algorithm is the one the context was set up with.
    if (context == nullptr || EVP_DigestFinal_ex(context, value, &length) != 1) {
        if (md5) {
            VEYRA_TRACE(eLogWarning, "CC_MD5_Final failed");
        } else {
            VEYRA_TRACE(eLogWarning, "CC_SHA256_Final failed");
        }
        return ProtocolError();
    }
    // Two characters per byte: 16 bytes of MD5 give 32 characters, 32 bytes of SHA-256 give 64.
    digest = BytesToHex(value, length);
    return {};
}

boost::system::error_code DigestFile(const std::string& path, std::string& digest, bool md5) {
    // This and the other failures before FinishDigest leave the caller's digest text as it was.
    if (path.empty()) {
        VEYRA_TRACE(eLogWarning, "Error: Empty string provided for file path");
        return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    }
    // With an error code argument exists does not throw; a query that fails returns false and is
    // reported as a missing file.
    std::error_code existsError;
    if (!std::filesystem::exists(path, existsError)) {
        VEYRA_TRACE(eLogWarning, "Error: File doesn't exist: %s", path.c_str());
        return boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory);
    }
    std::ifstream fileStream(path, std::ios::in | std::ios::binary);
    // A directory opens but reads as nothing: it has no digest.
    if (!fileStream.is_open() || std::filesystem::is_directory(path, existsError)) {
        VEYRA_TRACE(eLogWarning, "Failed to open file: %s", path.c_str());
        return boost::system::errc::make_error_code(boost::system::errc::io_error);
    }
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), md5 ? EVP_md5() : EVP_sha256(), nullptr) != 1) {
        if (md5) {
            VEYRA_TRACE(eLogWarning, "CC_MD5_Init failed");
        } else {
            VEYRA_TRACE(eLogWarning, "CC_SHA256_Init failed");
        }
        return ProtocolError();
    }
    char block[4096];
    // A 5000-byte file is read as 4096 and then 904 bytes. The short read sets eofbit and failbit
    // but its bytes still count, so gcount is used rather than the stream state. An empty file
    // adds nothing and gets the digest of empty input.
    while (fileStream.good()) {
        fileStream.read(block, sizeof block);
        const std::streamsize got = fileStream.gcount();
        if (got > 0 && EVP_DigestUpdate(context.get(), block, static_cast<std::size_t>(got)) != 1) {
            if (md5) {
                VEYRA_TRACE(eLogWarning, "CC_MD5_Update failed");
            } else {
                VEYRA_TRACE(eLogWarning, "CC_SHA256_Update failed");
            }
            return ProtocolError();
        }
    }
    // Reaching the end of the file sets failbit as well, so failbit alone does not mean an error;
    // only badbit makes the function fail below.
    if (fileStream.fail() || fileStream.bad()) {
        VEYRA_TRACE(eLogWarning, "fileStream fail badbit %s set", fileStream.bad() ? "is" : "is not");
    }
    if (fileStream.bad()) {
        // A read error: the digest would cover only part of the file.
        return boost::system::errc::make_error_code(boost::system::errc::io_error);
    }
    return FinishDigest(context.get(), digest, md5);
}

}  // namespace

boost::system::error_code GetMD5ForFile(const std::string& path, std::string& digest) {
    return DigestFile(path, digest, true);
}

boost::system::error_code GetSHA256ForFile(const std::string& path, std::string& digest) {
    return DigestFile(path, digest, false);
}

boost::system::error_code GetSHA256ForBuffer(const std::vector<uint8_t>& bytes, std::string& digest) {
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        VEYRA_TRACE(eLogWarning, "CC_SHA256_Init failed");
        return ProtocolError();
    }
    // An empty vector is valid input and gives the SHA-256 of zero bytes.
    if (EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1) {
        VEYRA_TRACE(eLogWarning, "CC_SHA256_Update failed");
        return ProtocolError();
    }
    // FinishDigest clears its output first, so it works on a local text and the caller's digest
    // changes only on success.
    std::string text;
    const auto error = FinishDigest(context.get(), text, false);
    if (!error) digest = std::move(text);
    return error;
}

boost::system::error_code GetSHA256ForString(const std::string& text, std::string& digest) {
    // Hashes the bytes as they are, embedded zero bytes included, with no terminator added.
    return GetSHA256ForBuffer(std::vector<uint8_t>(text.begin(), text.end()), digest);
}

// For callers that feed a context themselves: it must have been initialised for SHA-256, is
// finalised here and remains theirs to free. A null context gives the protocol error.
boost::system::error_code GetSHA256String(EVP_MD_CTX* digestContext, std::string& digest) {
    return FinishDigest(digestContext, digest, false);
}

// The MD5 counterpart, with the same demands on the context.
boost::system::error_code GetMD5String(EVP_MD_CTX* digestContext, std::string& digest) {
    return FinishDigest(digestContext, digest, true);
}

}  // namespace veyra::util::crypto
