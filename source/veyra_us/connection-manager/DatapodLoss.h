#pragma once
// Why a connected tunnel ended, as far as the next datapod to try goes: the datapod's host told us
// that nothing listens there any more (a closed UDP port answers with ICMP port unreachable, which a
// connected socket reports as a refusal; a TCP peer resets the connection or ends the stream), or
// something else happened (a network change, the agent could not run, silence) after which the same
// datapod is still the first choice.

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>

namespace veyra {

// True when the error that ended a connected tunnel says its datapod stopped answering: the other
// datapods of the list are then tried before it.
inline bool DatapodStoppedAnswering(const boost::system::error_code& error) {
    if (error.category() == boost::system::system_category()) {
        switch (error.value()) {
            case ECONNREFUSED:
            case ECONNRESET:
            case EPIPE:
                return true;
            default:
                return false;
        }
    }
    return error == boost::asio::error::eof;
}

}  // namespace veyra
