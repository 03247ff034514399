#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>

#include "logging/TraceLog.h"
#include "util/crypto_us/Hashing.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/obfuscation_us/AtomicFile.h"
#include "util/obfuscation_us/Obfuscation.h"
#include "util/sysinfo_us/SystemInfo.h"

namespace veyra::util::crypto {

namespace {

// The key material of obfuscated files. Without a machine UUID the key would be nothing but
// filler bytes, the same on every machine, so the files are then refused instead.
boost::system::error_code MachineKey(std::string& key) {
    key = GetMachineUUID();
    if (key.empty()) return MakeErrorCode(eNotFound);
    return {};
}

// Just the last path component counts: "/a/token.dat" and "/b/token.dat" give the same vector, so
// a file can move between directories but cannot be renamed.
std::string FileNameOf(const std::string& path) { return std::filesystem::path(path).filename().string(); }

}  // namespace

boost::system::error_code WriteObfuscatedTextToFile(const std::string& path, const std::string& text) {
    std::string key;
    std::string obfuscated;
    boost::system::error_code ec = MachineKey(key);
    if (!ec) ec = ObfuscateString(key, FileNameOf(path), text, obfuscated);
    if (ec) {
        VEYRA_TRACE(logging::eLogError, "Unable to obfuscate data: %s - %d", ec.message().c_str(), ec.value());
        return ec;
    }
    const char* failedStep = nullptr;
    ec = WriteFileAtomically(path, obfuscated, 0600, &failedStep);
    if (ec) {
        // A failure to create the temporary file or set its mode is reported as EIO, whatever the
        // underlying errno. Later steps keep their own code.
        if (failedStep && std::strcmp(failedStep, "open") == 0) {
            VEYRA_TRACE(logging::eLogError, "Failed to open file");
            return {EIO, boost::system::generic_category()};
        }
        VEYRA_TRACE(logging::eLogError, "Failed to %s file %s: %s", failedStep ? failedStep : "write", path.c_str(),
                    ec.message().c_str());
        return ec;
    }
    return {};
}

boost::system::error_code WriteObfuscatedTextToFile(const std::string& path, const std::string& text,
                                                    std::string& digest) {
    boost::system::error_code ec = WriteObfuscatedTextToFile(path, text);
    if (ec) {
        VEYRA_TRACE(logging::eLogError, "Error: Unable to write obfuscated text to file %s; error code %d - %s",
                    path.c_str(), ec.value(), ec.message().c_str());
        return ec;
    }
    // The digest covers the stored Base64 text, not the plain text. If hashing fails, its error is
    // returned although the new file is already in place.
    return GetMD5ForFile(path, digest);
}

boost::system::error_code ReadObfuscatedFileContents(const std::string& path, std::string& text) {
    // Declared outside the try block so that the handlers can trace the size reached before the
    // exception.
    uint32_t size = 0;
    try {
        std::string contents;
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        if (in) {
            size = static_cast<uint32_t>(static_cast<std::streamoff>(in.tellg()));
            in.seekg(0);
            contents.resize(size);
            in.read(contents.data(), size);
            // Trims the buffer to the bytes actually read, in case the file became shorter after
            // its size was taken.
            contents.resize(static_cast<std::size_t>(in.gcount()));
        }
        std::string key;
        boost::system::error_code ec = MachineKey(key);
        if (!ec) ec = UnobfuscateString(key, FileNameOf(path), contents, text);
        if (ec) {
            VEYRA_TRACE(logging::eLogError, "Unable comprehend obfuscated file data: %s - %d", ec.message().c_str(),
                        ec.value());
            // A missing machine UUID, bad Base64, a cipher failure and non-UTF-8 output all become
            // EILSEQ for the caller; the trace above keeps the specific code.
            return {EILSEQ, boost::system::generic_category()};
        }
    } catch (const std::exception& e) {
        VEYRA_TRACE(logging::eLogError, "Could not load %s %u: %s", path.c_str(), size, e.what());
        return {EINVAL, boost::system::generic_category()};
    } catch (...) {
        VEYRA_TRACE(logging::eLogError, "Could not load %s %u", path.c_str(), size);
        return {EINVAL, boost::system::generic_category()};
    }
    return {};
}

boost::system::error_code ReadObfuscatedFileContents(const std::string& path, std::string& text, std::string& digest) {
    boost::system::error_code ec = ReadObfuscatedFileContents(path, text);
    if (ec) {
        VEYRA_TRACE(logging::eLogError, "Error: Unable to unobfuscate file %s; error code %d - %s", path.c_str(),
                    ec.value(), ec.message().c_str());
        return ec;
    }
    return GetMD5ForFile(path, digest);
}

}  // namespace veyra::util::crypto
