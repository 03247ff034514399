#pragma once
// The signature of an update image: a detached CMS signature (DER or PEM) over the image's bytes,
// made with a certificate meant for code signing that chains to one of the pinned certificates.

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string>

namespace veyra {

inline constexpr std::size_t kMaxUpdaterSignatureSize = 1024 * 1024;

// Checks the signature over the whole content of the open file (read from its start). On failure
// `failedCheck` says what failed.
[[nodiscard]] boost::system::error_code VerifyUpdaterSignature(int imageFd, const std::string& signature,
                                                               const std::string& pinnedCertificatesFile,
                                                               std::string& failedCheck);

}  // namespace veyra
