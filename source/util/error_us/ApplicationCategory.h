#pragma once
// The agent's own error codes: category "Veyr Agent Error", values 0 to 51.

#include <boost/system/error_code.hpp>
#include <string>

namespace veyra::util {

enum ApplicationError : int {
    eOK = 0,
    eCommandQueueFull = 1,
    eCommandQueueEmpty = 2,
    eCommandQueueItemSizeZero = 3,
    eCommandQueueNotStarted = 4,
    eKernelDriverNotLoaded = 5,
    eKernelDriverConnectFailed = 6,
    eKernelNotifierAddFailed = 7,
    eServiceStopped = 8,
    eInvalidPath = 9,
    eInvalidFile = 10,
    eObjectNotInitialized = 11,
    eAlreadyInitialized = 12,
    eNotInitialized = 13,
    eNotFound = 14,
    eTolkCommFailed = 15,
    eTolkDeny = 16,
    eHostFileTampering = 17,
    eCSTampering = 18,
    eInvalidParameter = 19,
    eObjectNotCreated = 20,
    eCloudConnectFailed = 21,
    eProxyPreventsCloudConnection = 22,
    eCloudConnectionClosed = 23,
    eTunnelClosed = 24,
    eTunnelFailed = 25,
    eTimeout = 26,
    eIncorrectMessageType = 27,
    eTunnelInvalidState = 28,
    eInvalidHashDigest = 29,
    eInvalidHash = 30,
    eClientAuthDeny = 31,
    eClientAuthRetry = 32,
    eClientAuthError = 33,
    eCloudMonitorAlreadyStarted = 34,
    eCloudMonitorAlreadyStopped = 35,
    eSslInitFailed = 36,
    eInvalidServerCertificate = 37,
    eServicePassive = 38,
    eUnexpectedResponse = 39,
    eHttpProxyDenied = 40,
    eInvalidUrl = 41,
    eUnsupportedProtocol = 42,
    eInvalidHttpHeaders = 43,
    eHttpStatusNot200 = 44,
    eInvalidDownloadFile = 45,
    eHttpStreamReadFailed = 46,
    eHttpDownloadHalted = 47,
    eCipherNotCreated = 48,
    ePacketDecryptionFailed = 49,
    ePacketEncryptionFailed = 50,
    eCustIdZero = 51,
};

class ApplicationCategory final : public boost::system::error_category {
public:
    constexpr ApplicationCategory() noexcept : boost::system::error_category() {}
    const char* name() const noexcept override;
    std::string message(int value) const override;
    using boost::system::error_category::message;
};

// The one category instance.
const ApplicationCategory& GetApplicationCategory() noexcept;

// eOK gives the default (successful) error code; every other value a code of this category.
boost::system::error_code MakeErrorCode(ApplicationError value) noexcept;

}  // namespace veyra::util

namespace boost::system {
template <>
struct is_error_code_enum<veyra::util::ApplicationError> : std::true_type {};
}  // namespace boost::system

namespace veyra::util {
inline boost::system::error_code make_error_code(ApplicationError value) noexcept { return MakeErrorCode(value); }
// "(ec:<value> - <message>)", or "(The operation completed successfully)" for success: how the
// tunnel and the connection manager write an error into their log lines.
std::string FormatErrorCode(const boost::system::error_code& error);

}  // namespace veyra::util
