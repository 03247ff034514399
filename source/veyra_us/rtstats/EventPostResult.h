#pragma once
// What became of one event document handed to a tunnel for the event receiver.

#include <cstdint>

namespace veyra {

enum class EventPostResult : uint8_t {
    accepted,   // the receiver answered 200: the page may be deleted
    discarded,  // the receiver answered 400: it will never take this page, which is deleted
    notPosted,  // nothing was sent (no event receiver configured, reporting not allowed, no tunnel services)
    refused,    // any other answer or a failed request: the page stays
    timedOut,   // no answer within the tunnel's wait: the page stays
};

}  // namespace veyra
