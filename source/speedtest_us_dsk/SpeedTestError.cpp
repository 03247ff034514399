/*
 * Gives the service's refusals their own boost error category, so that callers can tell them from
 * generic errors by category and print them by message.
 */
#include "speedtest_us_dsk/SpeedTestError.h"

namespace veyra::speedtest {

const char* SpeedTestCategory::name() const noexcept { return "SpeedTest Error"; }

std::string SpeedTestCategory::message(int value) const {
    switch (value) {
        case eFileNotFound:
            return "File not found";
        case eNoToken:
            return "No token provided";
        case eServerOpenSsl:
            return "OpenSSL error (server)";
        case eServerJson:
            return "JSON error (server)";
        case eServerRsa:
            return "RSA error (server)";
        case eTokenMalformed:
            return "Token is malformed";
        case eSignatureFailed:
            return "Signature verification failed";
        case eTokenExpired:
            return "Token has expired";
        default:
            // Keeps the number visible for a value outside the enum: 9 gives "Unknown Speedtest
            // Error (9)".
            return "Unknown Speedtest Error (" + std::to_string(value) + ")";
    }
}

const SpeedTestCategory& GetSpeedTestCategory() noexcept {
    // Static, because an error_code holds a pointer to its category and may outlive this call.
    static const SpeedTestCategory category;
    return category;
}

boost::system::error_code MakeSpeedTestError(SpeedTestError value) noexcept {
    return {static_cast<int>(value), GetSpeedTestCategory()};
}

// Takes errno constants such as EIO or ECANCELED.
boost::system::error_code GenericError(int value) noexcept { return {value, boost::system::generic_category()}; }

}  // namespace veyra::speedtest
