#include "ipc_us/sci/ZmtpSession.h"

#include <cstdint>
#include <utility>

namespace veyra::sci {
namespace {

constexpr std::size_t kGreetingSize = 64;
constexpr unsigned char kMore = 0x01;
constexpr unsigned char kLong = 0x02;
constexpr unsigned char kCommand = 0x04;
// What one kept part costs besides its bytes, so that empty parts are not free.
constexpr std::size_t kPartOverhead = 32;
// A request of more parts than this is too big, whatever their bytes.
constexpr std::size_t kMaxParts = 4096;

void AppendFrame(std::string& out, std::string_view body, unsigned char flags) {
    if (body.size() > 255) {
        out.push_back(static_cast<char>(flags | kLong));
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<char>((static_cast<uint64_t>(body.size()) >> shift) & 0xff));
    } else {
        out.push_back(static_cast<char>(flags));
        out.push_back(static_cast<char>(body.size()));
    }
    out.append(body);
}

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The command's name and the rest of its body; false when the body is malformed.
bool SplitCommand(std::string_view body, std::string_view& name, std::string_view& data) {
    if (body.empty()) return false;
    const std::size_t length = static_cast<unsigned char>(body[0]);
    if (length == 0 || body.size() < 1 + length) return false;
    name = body.substr(1, length);
    data = body.substr(1 + length);
    return true;
}

// The value of the "Socket-Type" property of a READY command's data; false when malformed or absent.
bool ReadySocketType(std::string_view data, std::string& type) {
    bool found = false;
    while (!data.empty()) {
        const std::size_t nameLength = static_cast<unsigned char>(data[0]);
        if (nameLength == 0 || data.size() < 1 + nameLength + 4) return false;
        const std::string_view name = data.substr(1, nameLength);
        const auto* size = reinterpret_cast<const unsigned char*>(data.data() + 1 + nameLength);
        const std::size_t valueLength = (std::size_t{size[0]} << 24) | (std::size_t{size[1]} << 16) |
                                        (std::size_t{size[2]} << 8) | std::size_t{size[3]};
        const std::size_t start = 1 + nameLength + 4;
        if (data.size() - start < valueLength) return false;
        if (SameNameIgnoringCase(name, "Socket-Type")) {
            type.assign(data.substr(start, valueLength));
            found = true;
        }
        data = data.substr(start + valueLength);
    }
    return found;
}

}  // namespace

std::string ZmtpReplySession::Greeting() {
    std::string greeting(kGreetingSize, '\0');
    greeting[0] = static_cast<char>(0xff);
    greeting[9] = 0x7f;
    greeting[10] = 3;  // version 3.0
    greeting[11] = 0;
    greeting.replace(12, 4, "NULL");
    return greeting;  // as-server 0 and the filler stay zero
}

void ZmtpReplySession::EncodeReply(const std::vector<std::string>& envelope, const std::vector<std::string_view>& parts,
                                   std::string& out) {
    for (const auto& part : envelope) AppendFrame(out, part, kMore);
    for (std::size_t i = 0; i < parts.size(); ++i) AppendFrame(out, parts[i], i + 1 < parts.size() ? kMore : 0);
}

ZmtpReplySession::Step ZmtpReplySession::Fail(std::string why) {
    m_phase = Phase::kFailed;
    m_failure = std::move(why);
    return Step::kFailed;
}

ZmtpReplySession::Step ZmtpReplySession::Feed(std::string_view input, std::size_t& consumed, std::string& out,
                                              ZmtpRequest& request) {
    consumed = 0;
    m_wanted = 0;
    if (m_phase == Phase::kFailed) return Step::kFailed;
    if (m_phase == Phase::kGreeting) {
        // Refuse a wrong signature or version as soon as it shows: the signature's first and tenth
        // bytes, then the major version (an older peer waits for an answer of its own version).
        const auto* greeting = reinterpret_cast<const unsigned char*>(input.data());
        if ((input.size() > 0 && greeting[0] != 0xff) || (input.size() > 9 && !(greeting[9] & 0x01)) ||
            (input.size() > 10 && greeting[10] < 3))
            return Fail("not a ZMTP 3 peer");
        if (input.size() < kGreetingSize) {
            m_wanted = kGreetingSize;
            return Step::kNeedMore;
        }
        if (input.substr(12, 20) != std::string_view("NULL\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20))
            return Fail("a security mechanism other than NULL");
        consumed = kGreetingSize;
        m_phase = Phase::kReady;
        AppendFrame(out, std::string_view("\x05READY\x0bSocket-Type\x00\x00\x00\x03REP", 25), kCommand);
    }
    for (;;) {
        const std::string_view rest = input.substr(consumed);
        if (rest.size() < 2) return Step::kNeedMore;
        const auto flags = static_cast<unsigned char>(rest[0]);
        if (flags & ~(kMore | kLong | kCommand)) return Fail("a frame with reserved flags");
        std::size_t header = 2;
        uint64_t size = static_cast<unsigned char>(rest[1]);
        if (flags & kLong) {
            if (rest.size() < 9) return Step::kNeedMore;
            header = 9;
            size = 0;
            for (int i = 1; i <= 8; ++i) size = (size << 8) | static_cast<unsigned char>(rest[i]);
        }
        // The handshake's READY may carry the peer's metadata properties; every other frame is a part.
        const bool ready = (flags & kCommand) && m_phase == Phase::kReady;
        if (ready && size > m_limits.maxReady) return Fail("a READY command of " + std::to_string(size) + " bytes");
        if (!ready && size > m_limits.maxPart) return Fail("a part of " + std::to_string(size) + " bytes");
        if (rest.size() - header < size) {
            m_wanted = header + static_cast<std::size_t>(size);
            return Step::kNeedMore;
        }
        const std::string_view body = rest.substr(header, static_cast<std::size_t>(size));
        consumed += header + static_cast<std::size_t>(size);
        if (flags & kCommand) {
            if (flags & kMore) return Fail("a command frame with the more flag");
            if (OnCommand(body, out) == Step::kFailed) return Step::kFailed;
            continue;
        }
        if (m_phase != Phase::kTraffic) return Fail("a message before the handshake");
        ++m_messageFrames;
        const Step step = OnPart(body, (flags & kMore) != 0, request);
        if (step != Step::kNeedMore) return step;
    }
}

ZmtpReplySession::Step ZmtpReplySession::OnCommand(std::string_view body, std::string& out) {
    std::string_view name, data;
    if (!SplitCommand(body, name, data)) return Fail("a malformed command");
    if (m_phase == Phase::kReady) {
        std::string type;
        if (name != "READY" || !ReadySocketType(data, type)) return Fail("no READY command");
        if (type != "REQ" && type != "DEALER") return Fail("a peer of socket type " + type);
        m_phase = Phase::kTraffic;
        return Step::kNeedMore;
    }
    if (name == "ERROR") return Fail("the peer sent an error");
    if (name == "PING" && data.size() >= 2) {
        // A heartbeat: answered with its context.
        std::string pong("\x04PONG");
        pong.append(data.substr(2));
        AppendFrame(out, pong, kCommand);
    }
    return Step::kNeedMore;  // other commands carry nothing for a reply socket
}

ZmtpReplySession::Step ZmtpReplySession::OnPart(std::string_view body, bool more, ZmtpRequest& request) {
    m_total += body.size();
    ++m_frames;
    const std::size_t cost = body.size() + kPartOverhead;
    if (!m_tooBig &&
        (m_total > m_limits.maxRequest || m_frames > kMaxParts || m_held + cost > 2 * m_limits.maxRequest)) {
        // Too big: nothing of it is kept any longer, only its end is awaited.
        m_tooBig = true;
        m_lostEnvelope = !m_inBody;
        m_parts.clear();
        m_parts.shrink_to_fit();
        m_held = 0;
        for (const auto& part : m_envelope) m_held += part.size() + kPartOverhead;
    }
    if (m_tooBig && m_total + m_frames * kPartOverhead > m_limits.maxDrained)
        return Fail("a request of more than " + std::to_string(m_limits.maxDrained) + " bytes");
    if (!m_inBody) {
        // The envelope: the parts up to the empty delimiter (only the delimiter from a direct peer).
        if (!m_tooBig) {
            m_envelope.emplace_back(body);
            m_held += cost;
        }
        if (body.empty()) m_inBody = true;
    } else if (!m_tooBig) {
        m_parts.emplace_back(body);
        m_held += cost;
    }
    if (more) return Step::kNeedMore;
    // The request is complete.
    const bool complete = m_inBody && !m_tooBig;
    const bool tooBig = m_tooBig && m_inBody && !m_lostEnvelope;
    if (complete || tooBig) {
        request.envelope = std::move(m_envelope);
        request.parts = std::move(m_parts);
        request.total = m_total;
        request.tooBig = m_tooBig;
    }
    m_envelope.clear();
    m_parts.clear();
    m_total = 0;
    m_frames = 0;
    m_held = 0;
    m_inBody = false;
    m_tooBig = false;
    m_lostEnvelope = false;
    // A message without a delimiter cannot be answered; a reply socket drops it.
    return complete || tooBig ? Step::kRequest : Step::kNeedMore;
}

}  // namespace veyra::sci
