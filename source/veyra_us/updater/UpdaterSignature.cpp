/*
 * Checks an update image against pinned certificates read from their file on each call, and leaves
 * the signature check itself to platform::CheckPinnedSignature.
 */
#include "veyra_us/updater/UpdaterSignature.h"

#include <cerrno>

#include "codesign/PinnedSignature.h"
#include "veyra_us/updater/UpdaterFiles.h"

namespace veyra {

using boost::system::error_code;

error_code VerifyUpdaterSignature(int imageFd, const std::string& signature, const std::string& pinnedCertificatesFile,
                                  std::string& failedCheck) {
    // A missing signature fails with ENOENT before the certificate file is opened.
    if (signature.empty()) {
        failedCheck = "no signature";
        return error_code(ENOENT, boost::system::system_category());
    }
    std::string pem;
    // The size limit for signatures also bounds the certificate file.
    if (const error_code ec = ReadSmallFile(pinnedCertificatesFile, kMaxUpdaterSignatureSize, pem)) {
        failedCheck = "pinned certificates unreadable: " + ec.message();
        return ec;
    }
    return platform::CheckPinnedSignature(imageFd, signature, pem, pinnedCertificatesFile, failedCheck);
}

}  // namespace veyra
