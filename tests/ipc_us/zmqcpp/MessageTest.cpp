// The multipart message layer: typed parts, the read cursor, whole-message send and receive over a
// real IPC socket pair, and every notification record through it and back.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ipc_us/sci/PayloadRecords.h"
#include "ipc_us/zmqcpp/ZmqCpp.h"
#include "ipc_us/zmqcpp/ZmqErrorCategory.h"

namespace {

using zmqcpp::Message;

// Builds the string from pointer and length, so a zero byte inside a part doesn't cut it short.
// Reading moves the cursor on to the next part, hence the non-const reference.
std::string Raw(Message& message) {
    const auto [data, size] = message.GetRaw();
    return std::string(static_cast<const char*>(data), size);
}

TEST(MessageTest, TypedPartsReadBackInOrderAndEndWithNoMoreParts) {
    Message message;
    message.Add<int32_t>(1).Add("abc");
    EXPECT_EQ(message.PartCount(), 2u);
    // Four bytes of int32 and three of text: a text part carries no terminating zero.
    EXPECT_EQ(message.TotalSize(), 7u);
    EXPECT_EQ(message.Get<int32_t>(), 1);
    EXPECT_EQ(Raw(message), "abc");
    try {
        // Both parts have been read, so there is nothing left to step to. FAIL returns from the
        // test instead of throwing, so the handler below can't mistake it for the expected error.
        message.NextPart();
        FAIL() << "read past the end";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "message: no more parts.");
    }
}

TEST(MessageTest, PartsOfTheWrongSizeAreATypeMismatch) {
    struct Case {
        const char* name;
        Message message;
        bool readInt32;
    };
    // A typed read needs exactly the type's size, not merely enough bytes: 2 bytes are too few for
    // an int32, 0 too few for a byte, and the 5 bytes of "hello" are refused although 4 would fill
    // an int32.
    Case cases[] = {{"int32 from 2 bytes", Message().Add<int16_t>(5), true},
                    {"byte from an empty part", Message().Add(std::string()), false},
                    {"int32 from a text", Message().Add("hello"), true}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            if (c.readInt32)
                c.message.Get<int32_t>();
            else
                c.message.Get<uint8_t>();
            // Unlike FAIL this doesn't return, so the remaining cases still run.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "message: type mismatch.");
        }
    }
}

TEST(MessageTest, AppendingPutsTheCursorBackOnTheFirstPartAndCopiesShareContent) {
    Message message;
    message.Add<uint8_t>(9).Add("x");
    EXPECT_EQ(message.Get<uint8_t>(), 9);
    // The cursor stood on "x" here. Adding a part rewinds it, so the next read gives 9 again: code
    // that appends halfway through reading must start over.
    message.Add("y");
    EXPECT_EQ(message.Get<uint8_t>(), 9);
    // The source's cursor is past its first part, yet the copy reads from its own beginning.
    Message copy(message);
    EXPECT_EQ(copy.PartCount(), 3u);
    EXPECT_EQ(copy.Get<uint8_t>(), 9);
    EXPECT_EQ(copy.GetString(), "x");
    EXPECT_EQ(copy.GetString(), "y");
    Message moved(std::move(copy));
    EXPECT_EQ(moved.PartCount(), 3u);
    EXPECT_EQ(copy.PartCount(), 0u);  // NOLINT: a moved-from message is empty
    // The cast makes the literal a plain pointer; reading "text" back shows that the characters
    // are stored, not the pointer's bytes.
    EXPECT_EQ(Message().Add(static_cast<const char*>("text")).GetString(), "text");
}

TEST(MessageTest, OnlyTextOptionsAreReadAsText) {
    zmqcpp::Context context(1, true);
    zmqcpp::Socket socket(context.Handle(), ZMQ_PUB);
    std::string value;
    try {
        // The send timeout is an integer option, so asking for it as a string is refused.
        socket.GetOption(ZMQ_SNDTIMEO, value);
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "socket option: invalid option for data type.");
    }
    // Wrapped in a string so that the contents are compared, not two char pointers.
    EXPECT_EQ(veyra::zmq::MakeErrorCode(EAGAIN).category().name(), std::string("ZeroMQ Error"));
    EXPECT_EQ(veyra::zmq::MakeErrorCode(EAGAIN).message(), zmq_strerror(EAGAIN));
}

// Connects a push socket to a pull socket over a socket file, both in this process. Each test gets
// a fresh pair, so no message is left over from the one before.
class SocketPairTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running side by side from binding the same path.
        m_path = std::filesystem::temp_directory_path() / ("zmqcpp-" + std::to_string(::getpid()));
        const std::string endpoint = "ipc://" + m_path.string();
        ASSERT_EQ(zmq_bind(m_pull.Handle(), endpoint.c_str()), 0);
        ASSERT_EQ(zmq_connect(m_push.Handle(), endpoint.c_str()), 0);
        // A lost message fails the test after two seconds instead of hanging it.
        m_pull.SetOption<int>(ZMQ_RCVTIMEO, 2000);
    }
    void TearDown() override { std::filesystem::remove(m_path); }

public:
    // Public because the tests take its address through this class's name, which a derived class
    // may not do with a protected member, and a free function calls it. As it returns a value, it
    // can't use the ASSERT checks.
    Message RoundTrip(Message message) {
        Message copy(message);
        EXPECT_TRUE(m_push.Send(message, true));
        Message received;
        EXPECT_TRUE(m_pull.Receive(received, true));
        return received;
    }

protected:
    // Declared before the sockets so that it is built first and destroyed last: ending a ZeroMQ
    // context waits for its open sockets.
    zmqcpp::Context m_context{1, true};
    zmqcpp::Socket m_push{m_context.Handle(), ZMQ_PUSH};
    zmqcpp::Socket m_pull{m_context.Handle(), ZMQ_PULL};
    std::filesystem::path m_path;
};

TEST_F(SocketPairTest, AWholeMessageArrivesWithItsSenderAndACopyCanBeSentAfterItsSource) {
    Message source;
    source.Add<int32_t>(2000).Add("alice").Add(std::string());
    Message copy(source);
    ASSERT_TRUE(m_push.Send(source, true));
    // The source has already been sent, and sending it must not have used up the content it shared
    // with the copy. The loop below expects the same three parts, the empty one included, both
    // times.
    ASSERT_TRUE(m_push.Send(copy, true));
    for (int i = 0; i < 2; ++i) {
        Message received;
        ASSERT_TRUE(m_pull.Receive(received, true));
        ASSERT_EQ(received.PartCount(), 3u);
        EXPECT_EQ(received.Get<int32_t>(), 2000);
        EXPECT_EQ(received.GetString(), "alice");
        EXPECT_EQ(received.GetString(), "");
        zmqcpp::PeerCredentials peer;
        ASSERT_TRUE(received.GetPeerCredentials(peer));
        // Both ends live in this process, so the sender's credentials are its own.
        EXPECT_EQ(peer.uid, ::getuid());
        EXPECT_EQ(peer.pid, ::getpid());
    }
    Message empty;
    // A message without parts still counts as sent.
    EXPECT_TRUE(m_push.Send(empty, false));
}

TEST_F(SocketPairTest, ABoundedReceiveKeepsNoMoreThanItsBytesButCountsThemAll) {
    Message big;
    for (int i = 0; i < 10; ++i) big.Add(std::string(100, 'x'));
    ASSERT_TRUE(m_push.Send(big, true));
    Message received;
    // Three parts make 300 bytes; a fourth would make 400, over the limit of 350, so seven are
    // dropped.
    ASSERT_TRUE(m_pull.Receive(received, true, 350));
    EXPECT_EQ(received.PartCount(), 3u);
    EXPECT_EQ(received.DroppedParts(), 7u);
    // Counts the dropped parts too: 1000 bytes, not the 300 kept.
    EXPECT_EQ(received.TotalSize(), 1000u);
}

// Sends a record behind a leading text part and decodes it on the other side. Encode writes the
// type ahead of the fields, but Decode expects the cursor already past it, so the type is read
// first.
template <typename Record>
Record ThroughTheWire(SocketPairTest& test, Message (SocketPairTest::*roundTrip)(Message), const Record& record) {
    Message message;
    message.Add("alice");
    veyra::sci::Encode(message, record);
    Message received = (test.*roundTrip)(std::move(message));
    EXPECT_EQ(received.GetString(), "alice");
    EXPECT_EQ(received.Get<int32_t>(), static_cast<int32_t>(Record::kType));
    Record decoded = veyra::sci::Decode<Record>(received);
    // Catches a field that is encoded but never decoded.
    EXPECT_THROW(received.NextPart(), std::runtime_error) << "parts left after the record";
    return decoded;
}

TEST_F(SocketPairTest, EveryNotificationRecordRoundTrips) {
    using namespace veyra::sci;
    const auto trip = &SocketPairTest::RoundTrip;
    EXPECT_EQ(ThroughTheWire(*this, trip, StatusInfoJSON{R"({"cs":3})"}).json, R"({"cs":3})");
    EXPECT_EQ(ThroughTheWire(*this, trip, SettingsUsedByUIJSON{R"({"p":[]})"}).json, R"({"p":[]})");
    const auto version = ThroughTheWire(*this, trip, LatestVersionInfo{"4.2.1", "https://u.test/v", false});
    EXPECT_EQ(version.version, "4.2.1");
    EXPECT_EQ(version.url, "https://u.test/v");
    EXPECT_FALSE(version.prompt);
    const auto notice = ThroughTheWire(*this, trip, UserNotificationInfo{"Title", "Text", 0, ""});
    EXPECT_EQ(notice.title, "Title");
    EXPECT_EQ(notice.message, "Text");
    EXPECT_EQ(notice.url, "");
    EXPECT_EQ(notice.flag, 0);
    EXPECT_EQ(ThroughTheWire(*this, trip, UpdaterErrorInfo{2}).error, 2);
    EXPECT_EQ(ThroughTheWire(*this, trip, LaunchInstallerForUpdateInfo{"/Volumes/u"}).path, "/Volumes/u");
    EXPECT_TRUE(ThroughTheWire(*this, trip, EnableTraceInfo{true}).enable);
    EXPECT_EQ(ThroughTheWire(*this, trip, Flag10Info{1}).flag, 1);
    EXPECT_TRUE(ThroughTheWire(*this, trip, AuthInfo{true}).skipCertValidation);
    const auto web = ThroughTheWire(*this, trip, WebView2StatusInfo{1, 0, "e1", 0, 1, "e2"});
    // Compares all six fields at once; the differing neighbours would show a swap of ds with s, or
    // of the two texts.
    EXPECT_EQ(std::tie(web.ds, web.s, web.err, web.is, web.s2, web.err2),
              std::make_tuple(uint8_t{1}, uint8_t{0}, std::string("e1"), uint8_t{0}, uint8_t{1}, std::string("e2")));
    EXPECT_EQ(ThroughTheWire(*this, trip, SamlSessionPathInfo{"/tmp/s"}).path, "/tmp/s");
    EXPECT_EQ(ThroughTheWire(*this, trip, DumpCookiesPathInfo{"/tmp/c"}).path, "/tmp/c");
    // Records without fields: the checks inside the helper, on the type and on nothing following
    // it, are the whole test.
    ThroughTheWire(*this, trip, QuitToNotifiersInfo{});
    ThroughTheWire(*this, trip, CrashNotifierInfo{});
    ThroughTheWire(*this, trip, EmulateUpdateClickInfo{});
    ThroughTheWire(*this, trip, EnableWebViewDevToolsInfo{});
}

TEST(RecordTest, AUserNotificationTravelsAsTitleMessageUrlThenTheFlag) {
    Message message;
    // The flag comes before the url in the struct but after it on the wire, so the reads below
    // differ in order from this initializer.
    veyra::sci::Encode(message, veyra::sci::UserNotificationInfo{"T", "M", 7, "U"});
    EXPECT_EQ(message.Get<int32_t>(), 5);
    EXPECT_EQ(message.GetString(), "T");
    EXPECT_EQ(message.GetString(), "M");
    EXPECT_EQ(message.GetString(), "U");
    EXPECT_EQ(message.Get<int32_t>(), 7);
    Message truncated;
    // No type part, since Decode starts behind it. Title and message are there, and the read of
    // the url runs out of parts.
    truncated.Add("T").Add("M");
    EXPECT_THROW(veyra::sci::Decode<veyra::sci::UserNotificationInfo>(truncated), std::runtime_error);
}

}  // namespace
