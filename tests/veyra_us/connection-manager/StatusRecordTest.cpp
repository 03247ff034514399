// The once-a-second status record, checked with Python's json module for every kind of record.

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "ManagerFakes.h"

namespace veyra::test {
namespace {

// Parses each record with python3's json module; answers one line per record: the keys in order,
// then cs, ct, ama, ztna and the messages as "type:text" joined by "|".
std::vector<std::string> ParseWithPython(const std::vector<std::string>& records) {
    // mkstemp replaces the X's in place, so this has to be a writable array; from then on it holds
    // the real path, which the stream, the command and unlink all use.
    char pattern[] = "/tmp/connmgr-status-XXXXXX";
    const int fd = mkstemp(pattern);
    EXPECT_GE(fd, 0);
    close(fd);
    {
        // The block around this stream ends its life here, which flushes and closes the file
        // before Python opens it.
        std::ofstream out(pattern);
        for (const auto& record : records) out << record << "\n";
    }
    // The shell receives the script between single quotes, so the script itself may use only
    // double quotes. repr shows an empty ama or ztna as '' and print puts a space before the
    // joined messages, so a record without messages gives a line that ends in a space.
    const std::string script =
        "import json,sys\n"
        "for line in open(sys.argv[1]):\n"
        "    r=json.loads(line)\n"
        "    print(\",\".join(r.keys()), r[\"cs\"], r[\"ct\"], repr(r[\"ama\"]), repr(r[\"ztna\"]),\n"
        "          \"|\".join(\"%d:%s\" % (m[\"t\"], m[\"m\"]) for m in r[\"m\"]))\n";
    const std::string command = "python3 -c '" + script + "' " + pattern;
    std::vector<std::string> lines;
    // If the pipe cannot be opened the result stays empty, and the caller's comparison of sizes
    // catches it.
    if (FILE* pipe = popen(command.c_str(), "r")) {
        // A line longer than 4095 characters would arrive in pieces and count as several records.
        char buffer[4096];
        while (fgets(buffer, sizeof buffer, pipe)) {
            std::string line(buffer);
            if (!line.empty() && line.back() == '\n') line.pop_back();
            lines.push_back(line);
        }
        // Malformed JSON or a missing key raises an exception in the script, so Python exits with
        // a nonzero status and this check fails.
        EXPECT_EQ(pclose(pipe), 0);
    }
    ::unlink(pattern);
    return lines;
}

class StatusRecordTest : public ManagerTest {
public:
    // Leads the manager through retry into a connected tunnel, then has the delegate report 3. A
    // test that wants another delegate status has to set it after this call.
    void Connect() {
        settings->Set("enableUDP", "false");
        Make();
        EnterRetry();
        manager->RunMonitorPass();
        ASSERT_EQ(manager->GetTunnelMode(), eTunnelConnected);
        delegate->status = 3;
    }
};

// Python keeps the keys in the order of the JSON text, so comparing with this string checks the
// order in which the record was written as well as the names.
const char* kKeys = "cs,ct,ama,m,ztna";

TEST_F(StatusRecordTest, EveryConnectionStateParses) {
    // The status is what the delegate reports while the record is built; the first number after
    // the keys in the expected line is what the record says instead. The two can differ: status 3
    // gives 2 in retry, 3 when connected, 16 while authenticating and 2 after the tunnel failed.
    struct Case {
        const char* name;
        int32_t status;
        std::function<void(StatusRecordTest&)> setUp;
        std::string expected;
    };
    // Set once for all cases, so the certificate warning appears in every expected line except the
    // two that carry no messages, disabled and authenticating.
    lookup->interceptCertPresent = false;
    // The cases run in this order on one fixture and what they set stays set: the settings of
    // "connected" still hold in the two cases after it. Each case calls Make, directly or through
    // Connect.
    const std::vector<Case> cases = {
        {"retry shows connecting", 3,
         [](StatusRecordTest& t) {
             t.Make();
             t.EnterRetry();
         },
         std::string(kKeys) + " 2 1970-01-01T00:00:00Z '' '' 2:Veyr SSL intercept certificate was NOT found|"
                              "1:Connection could not be established"},
        {"failed", 11,
         [](StatusRecordTest& t) {
             t.Make();
             t.manager->SetTunnelMode(eTunnelFailedMode);
         },
         std::string(kKeys) + " 11 1970-01-01T00:00:00Z '' '' 2:Veyr SSL intercept certificate was NOT found|"
                              "1:Connection could not be established"},
        {"disabled by user", 10,
         [](StatusRecordTest& t) {
             t.Make();
             t.manager->DisableByUser(1);
         },
         std::string(kKeys) + " 10 1970-01-01T00:00:00Z '' '' "},
        {"configuration tampering", 13,
         [](StatusRecordTest& t) {
             t.Make();
             t.manager->SetTamperDetectionReason(eTamperConfigStore);
         },
         std::string(kKeys) + " 13 1970-01-01T00:00:00Z '' '' 2:Veyr SSL intercept certificate was NOT found|"
                              "1:Configuration tampering detected"},
        {"connected", 3,
         [](StatusRecordTest& t) {
             // Each of these values surfaces in the expected messages: the disabled ZTNA, the
             // version reason and the accelerated address. This is also the one case with a real
             // connection time; the others show the zero time of 1970.
             t.settings->Set("disableZTNA", "yes");
             t.settings->versionReason = "Using Tolkv1 (specified in config)";
             t.services->accelerated = AcceleratedModeState{false, true, "127.0.0.1:8888", ""};
             t.Connect();
         },
         std::string(kKeys) + " 3 2023-11-14T22:13:20Z 'true' 'false' 3:Username: alice|"
                              "3:UDP disabled by configuration|3:Accelerated Through: 127.0.0.1:8888|3:ZTNA: "
                              "Disabled|2:Using Tolkv1 (specified in "
                              "config)|2:Veyr SSL intercept certificate was NOT found"},
        {"authenticating", 3,
         [](StatusRecordTest& t) {
             t.Connect();
             // The newest tunnel is the one Connect has just brought up; earlier cases may have
             // left others in the list.
             auto tunnel = t.factory->Created(t.factory->created.size() - 1);
             tunnel->samlAuthEnabled = false;
             tunnel->samlStateKnown = true;
         },
         std::string(kKeys) + " 16 1970-01-01T00:00:00Z '' '' "},
        {"tunnel failed", 3,
         [](StatusRecordTest& t) {
             t.Connect();
             // No monitor pass follows, so the record itself has to notice the tunnel's error: it
             // falls back to 2 although the delegate still reports 3.
             t.factory->Created(t.factory->created.size() - 1)->SetStatus(AgentError(util::eTunnelClosed));
         },
         std::string(kKeys) + " 2 1970-01-01T00:00:00Z '' '' 2:Veyr SSL intercept certificate was NOT found|"
                              "1:Connection could not be established"},
    };
    // One Python run parses the records of every case.
    std::vector<std::string> records;
    for (const auto& c : cases) {
        // Drops the records of the previous case, so that an empty list below means this case sent
        // nothing.
        services->ClearRecords();
        c.setUp(*this);
        // Comes after setUp because Connect sets the status to 3 itself.
        delegate->status = c.status;
        manager->SendStatusToNotifier();
        const auto sent = services->Records();
        ASSERT_FALSE(sent.empty()) << c.name;
        records.push_back(sent.back().first);
    }
    const auto parsed = ParseWithPython(records);
    // Has to be fatal: the loop below indexes both lists by the same number.
    ASSERT_EQ(parsed.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(parsed[i], cases[i].expected) << cases[i].name;
}

TEST_F(StatusRecordTest, ConnectionStatusPreferenceFollowsTheRecord) {
    Make();
    EnterRetry();
    delegate->status = 3;
    manager->SendStatusToNotifier();
    manager->SendStatusToNotifier();
    // Two records with the same status lead to one write; the preference is written when the text
    // changes.
    EXPECT_EQ(settings->connStatusWrites, std::vector<std::string>{"Connecting"});
    manager->SetConnStatusInPrefs(11);
    EXPECT_EQ(settings->connStatusWrites.back(), "Failure mode: open");
    manager->SetConnStatusInPrefs(11);
    EXPECT_EQ(settings->connStatusWrites.size(), 2u);
}

// A status that cannot be recorded is said once in the diagnostic log, tried again with every record,
// and said again only after a write has succeeded in between.
TEST_F(StatusRecordTest, UnrecordedConnectionStatusIsReportedOnceAndRetried) {
    Make();
    EnterRetry();
    delegate->status = 3;
    settings->failConnStatusWrites = true;
    const std::string line = "DIAG The connection status \"Connecting\" could not be recorded in the preferences file";
    // All three records fail to write the same status, yet the log line appears once.
    for (int i = 0; i < 3; ++i) manager->SendStatusToNotifier();
    EXPECT_EQ(recorder->Count(line), 1);
    settings->failConnStatusWrites = false;
    // The retry succeeds without any change of status, which shows that a failed write was not
    // remembered as done.
    manager->SendStatusToNotifier();
    EXPECT_EQ(settings->connStatusWrites, std::vector<std::string>{"Connecting"});
    settings->failConnStatusWrites = true;
    // The success in between allows a new report, so this first failure afterwards is logged at
    // once.
    manager->SetConnStatusInPrefs(10);
    EXPECT_EQ(recorder->Count("DIAG The connection status \"Disabled by User\" could not be recorded in the "
                              "preferences file"),
              1);
}

TEST_F(StatusRecordTest, AssignedUserRecordsGoToAllNotifiers) {
    Connect();
    settings->Set("x-assignedUser", "kiosk");
    manager->SendStatusToNotifier();
    // The second half of a sent record names the user it is for; an empty name addresses all
    // notifiers. Without the assigned user the record goes to alice again.
    EXPECT_EQ(services->Records().back().second, "");
    settings->RemoveConfig("x-assignedUser");
    manager->SendStatusToNotifier();
    EXPECT_EQ(services->Records().back().second, "alice");
}

TEST_F(StatusRecordTest, MessagesOrderedInformationWarningError) {
    // Types sort as 3, 2, 1, equal types keep their order and type 5 is dropped: D(3), then A and
    // E (both 2), then C(1), which reads "DAEC".
    std::vector<NotifierMessage> messages = {{2, "A"}, {5, "B"}, {1, "C"}, {3, "D"}, {2, "E"}};
    VeyrConnectionManager::OrderNotifierMessages(messages);
    std::string order;
    for (const auto& message : messages) order += message.text;
    EXPECT_EQ(order, "DAEC");
    // A list of one is left as it is, even with the type 5 that the longer list loses.
    std::vector<NotifierMessage> single = {{5, "B"}};
    VeyrConnectionManager::OrderNotifierMessages(single);
    EXPECT_EQ(single.size(), 1u);
}

TEST_F(StatusRecordTest, ConnectedRecordSendsTheLatestVersionNoticeOnce) {
    // Both values are in place before the connection, so the first connected record can already
    // carry the notice; the three after it must not repeat it.
    settings->Set("latestVeyraVersion", "4.2.0");
    settings->Set("latestVeyraUrl", "https://updates.example/4.2.0");
    Connect();
    for (int tick = 0; tick < 4; ++tick) manager->SendStatusToNotifier();
    EXPECT_EQ(recorder->Count("LVI 4.2.0 https://updates.example/4.2.0 prompt"), 1);
}

}  // namespace
}  // namespace veyra::test
