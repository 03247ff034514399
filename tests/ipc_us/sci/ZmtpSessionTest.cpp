// One connection of the reply socket as its peer's bytes arrive: the handshake, requests of good and
// hostile shapes, and the bounds that hold while a request's parts arrive.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ipc_us/sci/ZmtpSession.h"

namespace veyra::sci {
namespace {

// Builds streams of ZMTP frames by hand and runs them through ZmtpReplySession, checking which
// requests come out, when the session fails and how much it holds. Request and Ready are put
// together from Frame, and Property supplies the metadata of a READY. FeedInPieces plays the
// connection: it keeps the bytes the session has not consumed and offers them again with the next
// piece. The last test also uses Frame and Ready for its expected output, so a change to them
// alters both what is sent and what is compared.
std::string Frame(const std::string& body, bool more, bool command = false) {
    std::string out(1, static_cast<char>((more ? 1 : 0) | (command ? 4 : 0)));
    // A size up to 255 fits in one byte. Above that, flag 2 is set and the size takes eight bytes,
    // highest first: a body of 300 bytes with no other flag gets the header 02 00 00 00 00 00 00
    // 01 2c.
    if (body.size() > 255) {
        out[0] = static_cast<char>(out[0] | 2);
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((body.size() >> shift) & 0xff));
    } else {
        out.push_back(static_cast<char>(body.size()));
    }
    return out + body;
}

// The name's length is cast to a single byte, so a name must stay within 255 bytes; the value's
// length takes four bytes, highest first.
std::string Property(const std::string& name, const std::string& value) {
    std::string out(1, static_cast<char>(name.size()));
    out += name;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value.size() >> shift) & 0xff));
    return out + value;
}

// A READY command as a library peer sends it, with its metadata properties after the socket type.
std::string Ready(const std::string& type, const std::string& metadata = std::string()) {
    return Frame("\x05READY" + Property("Socket-Type", type) + metadata, false, true);
}

std::string Request(const std::vector<std::string>& parts) {
    // The empty frame is the delimiter between envelope and parts. It says that more follows, so
    // parts needs at least one entry for the message to end. {"ab", "cd"} becomes 01 00, 01 02 ab,
    // 00 02 cd.
    std::string out = Frame("", true);
    for (std::size_t i = 0; i < parts.size(); ++i) out += Frame(parts[i], i + 1 < parts.size());
    return out;
}

struct Outcome {
    std::vector<ZmtpRequest> requests;
    bool failed = false;
    std::string failure;
    // The largest Held() seen after any Feed call, so a peak in the middle of a stream counts too.
    std::size_t maxHeld = 0;
};

// Feeds the bytes in pieces of the given size, as a connection would read them.
Outcome FeedInPieces(const std::string& bytes, ZmtpLimits limits, std::size_t piece = 7) {
    ZmtpReplySession session(limits);
    Outcome outcome;
    std::string buffered, out;
    for (std::size_t at = 0; at < bytes.size() && !outcome.failed; at += piece) {
        buffered.append(bytes, at, piece);
        // One piece can end a request and begin the next, so the session is fed again after each
        // request until it asks for more or fails.
        for (;;) {
            std::size_t consumed = 0;
            ZmtpRequest request;
            const auto step = session.Feed(buffered, consumed, out, request);
            buffered.erase(0, consumed);
            outcome.maxHeld = std::max(outcome.maxHeld, session.Held());
            if (step == ZmtpReplySession::Step::kFailed) {
                outcome.failed = true;
                outcome.failure = session.Failure();
                break;
            }
            if (step == ZmtpReplySession::Step::kNeedMore) break;
            outcome.requests.push_back(std::move(request));
        }
    }
    return outcome;
}

TEST(ZmtpSessionTest, RequestsOfEveryShapeAreTakenOrRefusedWithinTheirBounds) {
    // The bounds are spaced so that a row can cross one and stay under the next: the 1,200 bytes
    // of bigParts pass maxRequest but not maxDrained, the 3,000 of endless pass both.
    ZmtpLimits limits;
    limits.maxPart = 100;
    limits.maxRequest = 1000;
    limits.maxDrained = 2000;
    limits.maxReady = 600;
    const std::string greeting = ZmtpReplySession::Greeting();
    const std::string ready = greeting + Ready("REQ");
    // A peer of version 2.0: signature, its revision (1), socket type and an empty identity; it waits.
    const std::string version2("\xff\0\0\0\0\0\0\0\0\x7f\x01\x03\x00\x00", 14);
    std::vector<std::string> bigParts(12, std::string(100, 'x'));  // 1,200 bytes: too big, then ends
    std::vector<std::string> endless(30, std::string(100, 'x'));   // 3,000 bytes: past the drain limit
    // Each of these frames is two header bytes without a body, so a count of body bytes alone
    // would stay at zero.
    std::vector<std::string> empties(5000, std::string());         // no bytes, many parts
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t requests;
        // Compared for the first request, in rows that expect one.
        bool tooBig;
        bool failed;
    };
    // Literals with zero bytes carry an explicit length, or they would end at the first zero. For
    // the READY rows, the body is 6 bytes of command name, 19 of Socket-Type and 14 plus the value
    // for X-Details: 539 with 500 bytes, over maxPart but within maxReady, and 639 with 600 bytes,
    // over both.
    const std::vector<Case> cases = {
        {"two requests", ready + Request({"\x01\0\0\0"}) + Request({"ab", "cd"}), 2, false, false},
        {"a dealer peer", greeting + Ready("DEALER") + Request({"abcd"}), 1, false, false},
        {"a publisher peer", greeting + Ready("PUB") + Request({"abcd"}), 0, false, true},
        {"not a greeting", std::string("GET / HTTP/1.1\r\n\r\n"), 0, false, true},
        {"a message before READY", greeting + Request({"abcd"}), 0, false, true},
        {"a part over the part limit", ready + Request({std::string(101, 'x')}), 0, false, true},
        {"a long frame of 2^40 bytes", ready + std::string("\x02\0\0\x01\0\0\0\0\0", 9), 0, false, true},
        {"reserved flags", ready + std::string("\x10\x01x", 3), 0, false, true},
        {"too big, answered", ready + Request(bigParts) + Request({"next"}), 2, true, false},
        {"past the drain limit", ready + Request(endless), 0, true, true},
        {"empty parts cost too", ready + Request(empties), 0, true, true},
        {"no delimiter: dropped", ready + Frame("id", true) + Frame("x", false) + Request({"ok"}), 1, false, false},
        {"a heartbeat between", ready + Frame(std::string("\x04PING\0\x0a", 7), false, true) + Request({"ok"}), 1,
         false, false},
        {"an older version's greeting, refused before 64 bytes", version2, 0, false, true},
        {"a READY with metadata larger than a part",
         greeting + Ready("REQ", Property("X-Details", std::string(500, 'd'))) + Request({"ok"}), 1, false, false},
        {"a READY over its bound", greeting + Ready("REQ", Property("X-Details", std::string(600, 'd'))), 0, false,
         true},
        {"a command after the handshake over the part limit",
         ready + Frame("\x04PING" + std::string(200, 'p'), false, true), 0, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = FeedInPieces(c.bytes, limits);
        EXPECT_EQ(outcome.failed, c.failed) << outcome.failure;
        // An assertion that stops the test, because front() below must not be called on an empty
        // list.
        ASSERT_EQ(outcome.requests.size(), c.requests);
        if (c.requests > 0) {
            EXPECT_EQ(outcome.requests.front().tooBig, c.tooBig);
            // The delimiter is kept in the envelope as an empty string, which EncodeReply needs to
            // send it back.
            EXPECT_EQ(outcome.requests.front().envelope, std::vector<std::string>{""});
            if (c.tooBig) {
                EXPECT_TRUE(outcome.requests.front().parts.empty());
            }
        }
        // Never more held than a request's worth, whatever arrives.
        EXPECT_LE(outcome.maxHeld, 2 * limits.maxRequest);
    }
}

TEST(ZmtpSessionTest, AReadyLargerThanAReadIsAskedForWhole) {
    ZmtpReplySession session;
    const std::string bytes =
        ZmtpReplySession::Greeting() + Ready("REQ", Property("X-Details", std::string(40000, 'd')));
    std::string out;
    std::size_t consumed = 0;
    ZmtpRequest request;
    // Its header has come: the whole frame is asked for.
    EXPECT_EQ(session.Feed(std::string_view(bytes).substr(0, 64 + 20), consumed, out, request),
              ZmtpReplySession::Step::kNeedMore);
    // Only the greeting is used up; the 20 bytes of the unfinished READY stay with the caller.
    EXPECT_EQ(consumed, 64u);
    // Wanted() counts from the first unconsumed byte, so it includes the frame's header and the 20
    // bytes already shown. That is why the next call starts again at 64, not at 84.
    EXPECT_EQ(session.Wanted(), bytes.size() - 64);
    EXPECT_EQ(session.Feed(std::string_view(bytes).substr(64), consumed, out, request),
              ZmtpReplySession::Step::kNeedMore);
    EXPECT_TRUE(session.Ready());
    EXPECT_EQ(session.MessageFrames(), 0u);
}

TEST(ZmtpSessionTest, TheHandshakeAndTheReplyAreWhatALibraryPeerExpects) {
    ZmtpReplySession session;
    const std::string greeting = ZmtpReplySession::Greeting();
    // Checked with an assertion because the lines below index into the greeting.
    ASSERT_EQ(greeting.size(), 64u);
    EXPECT_EQ(static_cast<unsigned char>(greeting[0]), 0xffu);
    EXPECT_EQ(greeting[9], 0x7f);
    EXPECT_EQ(greeting[10], 3);
    EXPECT_EQ(greeting.substr(12, 4), "NULL");
    std::string out;
    std::size_t consumed = 0;
    ZmtpRequest request;
    const std::string bytes = greeting + Ready("REQ") + Request({"abc"});
    EXPECT_EQ(session.Feed(bytes, consumed, out, request), ZmtpReplySession::Step::kRequest);
    EXPECT_EQ(consumed, bytes.size());
    // Feed writes just the READY answer here; the session's own greeting comes from Greeting() and
    // is not part of out.
    EXPECT_EQ(out, Ready("REP"));
    EXPECT_EQ(request.parts, std::vector<std::string>{"abc"});
    out.clear();
    // 300 bytes make the last reply frame take the long size form, while the two zero bytes show
    // that a part is not cut at a zero.
    const std::string code(2, '\0'), results(300, 'r');
    ZmtpReplySession::EncodeReply(request.envelope, {code, results}, out);
    EXPECT_EQ(out, Frame("", true) + Frame(std::string(2, '\0'), true) + Frame(std::string(300, 'r'), false));
}

}  // namespace
}  // namespace veyra::sci
