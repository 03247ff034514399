#include "util/error_us/ApplicationCategory.h"

namespace veyra::util {

namespace {
constexpr const char* kTexts[] = {
    "OK",
    "Command Queue is full",
    "Command Queue is empty",
    "The size specified in the command queue item was 0",
    "Command Queue has not been started",
    "Kernel driver has not been loaded",
    "Unable to connect to kernel driver",
    "Unable to add notifier to kernel",
    "The service has been stopped",
    "Invalid path",
    "Invalid file",
    "Object not initialized",
    "Already initialized",
    "Not initialized",
    "Not found",
    "TolkComm failed",
    "Tolk result was 'DENY'",
    "Host file tampering has been detected",
    "CS tampering has been detected",
    "Invalid parameter",
    "Object could not be created",
    "Unable to connect to cloud",
    "A proxy was detected preventing connection to the cloud",
    "Cloud connection is closed or has not been opened",
    "The tunnel has been closed",
    "The tunnel has failed",
    "A timeout has occurred",
    "The message type was incorrect",
    "The tunnel is in an invalid state",
    "The hash digest was invalid",
    "The hash was invalid",
    "ClientAuthResponse status was 'DENY'",
    "ClientAuthResponse status was 'RETRY'",
    "ClientAuthResponse status was 'ERROR'",
    "Cloud connection monitor has already been started",
    "Cloud connection monitor has already ben stopped",
    "SSL Library failed to initialize",
    "The certificate returned by the server is not valid",
    "Service indicated that the agent should be passive",
    "Agent received an unexpected response",
    "Connection to HTTP Proxy was denied",
    "The given URL was invalid",
    "The requested protocol is not supported",
    "The HTTP headers were invalid",
    "HTTP status code was not 200",
    "The requested file for download was invalid",
    "Failed to read data from HTTP stream",
    "HTTP download was explicitly halted",
    "A Cipher has not been created",
    "Decryption of the data packet failed",
    "Encryption of the data packet failed",
    "Cust id received was 0",
};
}  // namespace

const char* ApplicationCategory::name() const noexcept { return "Veyr Agent Error"; }

std::string ApplicationCategory::message(int value) const {
    const auto index = static_cast<unsigned>(value);
    if (index >= sizeof kTexts / sizeof kTexts[0]) return "Invalid Error Code";
    return kTexts[index];
}

const ApplicationCategory& GetApplicationCategory() noexcept {
    static const ApplicationCategory instance;
    return instance;
}

boost::system::error_code MakeErrorCode(ApplicationError value) noexcept {
    if (value == eOK) return {};
    return boost::system::error_code(static_cast<int>(value), GetApplicationCategory());
}

std::string FormatErrorCode(const boost::system::error_code& error) {
    if (!error) return "(The operation completed successfully)";
    std::string text = "(ec:" + std::to_string(error.value());
    const std::string message = error.message();
    if (!message.empty()) text += " - " + message;
    return text + ")";
}

}  // namespace veyra::util
