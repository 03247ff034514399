/*
 * Turns ZeroMQ's error numbers into Boost error codes; Boost tells such categories apart by
 * address, so all codes share the one function-local static.
 */
#include "ipc_us/zmqcpp/ZmqErrorCategory.h"

#include <zmq.h>

namespace veyra::zmq {

const char* ErrorCategory::name() const noexcept { return "ZeroMQ Error"; }

std::string ErrorCategory::message(int value) const { return zmq_strerror(value); }

const ErrorCategory& GetErrorCategory() {
    static const ErrorCategory instance;
    return instance;
}

boost::system::error_code MakeErrorCode(int zmqErrno) { return {zmqErrno, GetErrorCategory()}; }

boost::system::error_code LastError() { return MakeErrorCode(zmq_errno()); }

}  // namespace veyra::zmq
