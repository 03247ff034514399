#pragma once
// The speed-test tool's own error category, "SpeedTest Error": the service's refusals of a download.

#include <boost/system/error_code.hpp>
#include <string>

namespace veyra::speedtest {

enum SpeedTestError : int {
    eFileNotFound = 1,
    eNoToken = 2,
    eServerOpenSsl = 3,
    eServerJson = 4,
    eServerRsa = 5,
    eTokenMalformed = 6,
    eSignatureFailed = 7,
    eTokenExpired = 8,
};

class SpeedTestCategory final : public boost::system::error_category {
public:
    constexpr SpeedTestCategory() noexcept : boost::system::error_category() {}
    const char* name() const noexcept override;
    std::string message(int value) const override;
    using boost::system::error_category::message;
};

// The one process-wide instance; codes compare by its identity.
const SpeedTestCategory& GetSpeedTestCategory() noexcept;
boost::system::error_code MakeSpeedTestError(SpeedTestError value) noexcept;

// The generic (POSIX) error of the value.
boost::system::error_code GenericError(int value) noexcept;

}  // namespace veyra::speedtest
