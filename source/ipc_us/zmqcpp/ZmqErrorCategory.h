#pragma once
// The error category of the numbers ZeroMQ reports: "ZeroMQ Error", messages from zmq_strerror.

#include <boost/system/error_code.hpp>

namespace veyra::zmq {

class ErrorCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int value) const override;
};

// The one instance, made on first use.
const ErrorCategory& GetErrorCategory();
boost::system::error_code MakeErrorCode(int zmqErrno);
// The library's last error number of the calling thread, as a code of this category.
boost::system::error_code LastError();

}  // namespace veyra::zmq
