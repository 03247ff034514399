#pragma once
// Code signing on Linux: an executable is signed by a detached CMS signature in "<file>.sig" (DER or
// PEM) over the file's bytes, verified against the agent's trust-anchor directory. The signature is
// read once, when the static code object is made: a regular file of at most kMaxSignatureSize
// bytes, never through a symbolic link. Its signers' certificates must allow code signing
// (extended key usage codeSigning).

#include <cstddef>
#include <string>

#include "codesign/CodeSigning.h"

namespace veyra::platform {

class CmsCodeSigning final : public CodeSigning {
public:
    // trustAnchorDirectory: PEM certificates (one or more per file) trusted as roots of signing chains.
    explicit CmsCodeSigning(std::string trustAnchorDirectory);

    static constexpr std::size_t kMaxSignatureSize = 1024 * 1024;

    // The agent's own trust-anchor directory in its data directory.
    static std::string DefaultTrustAnchorDirectory();

    boost::system::error_code CreateStaticCode(const std::string& path, std::unique_ptr<StaticCode>& out) override;
    boost::system::error_code CopySigningInformation(const StaticCode& code, SigningInformation& out) override;
    boost::system::error_code CheckValidity(const StaticCode& code, std::string& failedCheck) override;
    boost::system::error_code CopyCommonName(const CertificateDer& certificate, std::string& out) override;

private:
    std::string m_trustAnchorDirectory;
};

}  // namespace veyra::platform
