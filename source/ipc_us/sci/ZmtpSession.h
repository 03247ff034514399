#pragma once
// One connection of the interface's reply socket, as the server side of ZeroMQ's wire protocol
// (ZMTP 3.0, NULL mechanism, a REP socket meeting a REQ or DEALER peer). It turns the bytes a peer
// sends into requests and encodes their replies; it does no I/O of its own.
//
// Everything a peer sends is bounded while it arrives: a part (frame) larger than the part limit
// ends the connection; a request is kept only up to the request limit (in bytes, and at most twice
// that with what each kept part costs besides its bytes, so that empty parts are not free), then its
// further parts are read and counted but not kept (it is answered "too big" when it ends), and a
// request that goes on past the drain limit ends the connection. The READY command of the handshake
// may be larger than a part (a client's metadata properties travel in it), up to its own limit; a
// peer that speaks an older version of the protocol is refused as soon as its greeting shows it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace veyra::sci {

struct ZmtpLimits {
    std::size_t maxPart = 4096;
    std::size_t maxRequest = 1048576;
    std::size_t maxDrained = 2 * 1048576;
    // The peer's READY command (its socket type and metadata properties).
    std::size_t maxReady = 65536;
};

struct ZmtpRequest {
    std::vector<std::string> envelope;  // the parts up to and including the empty delimiter
    std::vector<std::string> parts;     // the request's parts, empty when it was too big
    std::size_t total = 0;              // bytes of all its parts (envelope excluded)
    bool tooBig = false;                // more than the request limit: its parts were not kept
};

class ZmtpReplySession {
public:
    enum class Step { kNeedMore, kRequest, kFailed };

    explicit ZmtpReplySession(ZmtpLimits limits = {}) : m_limits(limits) {}

    // Our greeting, sent as soon as the connection is accepted.
    static std::string Greeting();

    // Takes bytes from the front of the input (consumed tells how many) and appends what has to be
    // sent to out. Returns at the first complete request (kRequest, with the request filled), when
    // the input holds no further complete frame (kNeedMore), or when the peer broke the protocol or a
    // bound (kFailed, with Failure() telling why); after kFailed the connection is to be closed.
    Step Feed(std::string_view input, std::size_t& consumed, std::string& out, ZmtpRequest& request);

    // Appends the reply to a request: its envelope, then the parts.
    static void EncodeReply(const std::vector<std::string>& envelope, const std::vector<std::string_view>& parts,
                            std::string& out);

    // Bytes of the request in progress that are held (kept parts and envelope).
    std::size_t Held() const { return m_held; }
    // After kNeedMore: the bytes of input the next frame needs in all (its header and body), 0 while
    // its header is incomplete; the caller buffers at least that much before feeding again.
    std::size_t Wanted() const { return m_wanted; }
    // Message frames taken so far (commands such as heartbeats are not counted).
    std::size_t MessageFrames() const { return m_messageFrames; }
    bool Ready() const { return m_phase == Phase::kTraffic; }
    const std::string& Failure() const { return m_failure; }

private:
    enum class Phase { kGreeting, kReady, kTraffic, kFailed };

    Step Fail(std::string why);
    Step OnCommand(std::string_view body, std::string& out);
    Step OnPart(std::string_view body, bool more, ZmtpRequest& request);

    ZmtpLimits m_limits;
    Phase m_phase = Phase::kGreeting;
    std::string m_failure;
    std::size_t m_wanted = 0;
    std::size_t m_messageFrames = 0;
    // The request in progress.
    bool m_inBody = false;
    std::vector<std::string> m_envelope;
    std::vector<std::string> m_parts;
    std::size_t m_total = 0;
    std::size_t m_frames = 0;
    std::size_t m_held = 0;
    bool m_tooBig = false;
    bool m_lostEnvelope = false;  // it grew too big before its envelope ended: it cannot be answered
};

}  // namespace veyra::sci
