#pragma once
// Code signing on Linux: an executable is signed by a detached CMS signature in "<file>.sig" (DER or
// PEM) over the file's bytes, verified against the agent's trust-anchor directory.

#include <string>

#include "codesign/CodeSigning.h"

namespace veyra::platform {

class CmsCodeSigning final : public CodeSigning {
public:
    // trustAnchorDirectory: PEM certificates (one or more per file) trusted as roots of signing chains.
    explicit CmsCodeSigning(std::string trustAnchorDirectory);

    // The agent's own trust-anchor directory in its data directory.
    static std::string DefaultTrustAnchorDirectory();

    boost::system::error_code CreateStaticCode(const std::string& path) override;
    boost::system::error_code CopySigningInformation(const std::string& path, SigningInformation& out) override;
    boost::system::error_code CheckValidity(const std::string& path, std::string& failedCheck) override;
    boost::system::error_code CopyCommonName(const CertificateDer& certificate, std::string& out) override;

private:
    std::string m_trustAnchorDirectory;
};

}  // namespace veyra::platform
