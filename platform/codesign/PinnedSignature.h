#pragma once
// A detached signature checked against pinned certificates instead of the machine's trust anchors:
// the signature of an update image, which must come from the product's own signer whatever the
// machine trusts.

#include <boost/system/error_code.hpp>
#include <string>

namespace veyra::platform {

// Checks a detached signature (DER or PEM) over the whole content of the open file, read from its
// start. `pinnedPem` holds the pinned certificates; each is trusted as it is, whether it is a root or
// not, and `pinnedSource` names where they came from in a failure. The signer's certificate must be
// meant for code signing. On failure `failedCheck` says what failed.
[[nodiscard]] boost::system::error_code CheckPinnedSignature(int fd, const std::string& signature,
                                                             const std::string& pinnedPem,
                                                             const std::string& pinnedSource, std::string& failedCheck);

}  // namespace veyra::platform
