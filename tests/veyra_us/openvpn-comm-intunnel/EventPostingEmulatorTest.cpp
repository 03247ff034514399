// Posting the pending events of a real statistics database through a tunnel's in-tunnel services to
// the cloud emulator, which receives the documents as the event receiver does: pages of 20 in id
// order, rows deleted only once the receiver took them, refused and unanswered pages kept and
// tried again, one run at a time, and a thousand events drained with none lost or doubled.

#include <SQLiteCpp/Transaction.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "EmulatorHttp.h"
#include "ServicesFixture.h"
#include "netbind/InterfaceBinder.h"
#include "support/TraceCapture.h"
#include "support/TunnelThreadsAtEnd.h"
#include "tests/fixtures/CloudEmulator.h"
#include "util/threading_us/Scheduler.h"
#include "util/threading_us/ThreadPool.h"
#include "veyra_us/openvpn-comm/in-tunnel/ServiceHttpClients.h"
#include "veyra_us/rtstats/DBRTStatsComponent.h"

namespace veyra::openvpn::test {
namespace {

using namespace std::chrono;
namespace json = boost::json;

// Used both to set the emulator's answers and to pick the posted documents out of its request log,
// so the two cannot drift apart.
constexpr const char* kTelemetry = "/api/v1/telemetry/";

// Polls every 20 ms and returns false once the deadline has passed with the predicate still false.
// The predicate is tested before the clock, so it runs at least once even with a zero timeout, and
// a slow predicate can overrun the limit.
template <typename Predicate>
bool WaitFor(Predicate predicate, milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    while (!predicate()) {
        if (steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
}

// The tunnel as the posting run sees it: its in-tunnel services.
class ServicesTunnel final : public EventPostingTunnel {
public:
    explicit ServicesTunnel(std::shared_ptr<InTunnelServices> services) : m_services(std::move(services)) {}
    bool IsConnected() const override { return connected; }
    uint32_t GetTunnelId() const override { return m_services->Facts().tunnelId; }
    std::string GetSignedOnUser() const override { return "alice"; }
    // Goes through the real services, so a post takes the whole way over the bound socket, and the
    // component sees their verdict unchanged.
    EventPostResult PostReportableEvents(const std::string& document) override {
        return m_services->PostReportableEvents(document);
    }
    // Atomic because a test flips it while a posting run may read it on another thread.
    std::atomic<bool> connected{true};

private:
    std::shared_ptr<InTunnelServices> m_services;
};

// The component under test posts through real in-tunnel services to an emulator in the same
// process. The pool, scheduler, tunnel and reporting flag live here, and the component reaches
// them through callbacks that capture this fixture, so it must be gone before they are.
struct EventPostingEmulatorTest : ::testing::Test, ServicesFixture {
    veyra::test::TempDir dir;
    veyra::test::CloudEmulator emulator{dir, veyra::test::CloudEmulator::PlainHttp{}};
    std::shared_ptr<util::ThreadPool> pool = std::make_shared<util::ThreadPool>("GlobalThreadPool", 4);
    std::shared_ptr<util::Scheduler> scheduler =
        std::make_shared<util::Scheduler>("Scheduler", util::GetDefaultTicker());
    std::shared_ptr<ServicesTunnel> tunnel;
    std::atomic<bool> reporting{true};
    std::unique_ptr<DBRTStatsComponent> component;

    EventPostingEmulatorTest() {
        platform::SetTunnelInterfaceName("lo");
        interceptor->SetDomain("pod.test", {"127.0.0.1"});
        settings->Set("eventReceiver", "pod.test");
        settings->Set("debugTunnelRequests", "true");
        InTunnelPorts ports = Ports();
        ports.http =
            std::make_shared<EmulatorPort>(MakeServiceHttp(interceptor, facts.tunnelId, nullptr), emulator.Port());
        // The services and the component ask the same flag, so a test switches reporting off for
        // both at once.
        ports.reportingAllowed = [this] { return reporting.load(); };
        tunnel = std::make_shared<ServicesTunnel>(InTunnelServices::Create(facts, user, ports));
        scheduler->Start();
        // A minute is far longer than the tests that keep this setting need, so a kept page is not
        // tried again by itself in the middle of their counts.
        Make(milliseconds(60000));
    }
    // The component goes first because its callbacks read members of this fixture; only then are
    // the scheduler and pool stopped. The interface name outlives the fixture, so it is cleared
    // for the tests that follow.
    ~EventPostingEmulatorTest() override {
        component.reset();
        scheduler->Stop();
        pool->Stop();
        platform::SetTunnelInterfaceName("");
    }

    // Opens a component on the same database file each time, so a test can call this again to
    // change the retry delay.
    void Make(milliseconds retryDelay) {
        StatsComponentOptions options;
        options.path = dir / "veyra.stats";
        // Reads the member at each call instead of keeping a copy, so a test that resets or
        // restores the tunnel changes what the next run finds.
        options.posting.tunnel = [this] { return tunnel; };
        options.posting.pool = [this] { return pool; };
        options.posting.scheduler = [this] { return scheduler; };
        options.posting.reportingAllowed = [this] { return reporting.load(); };
        options.posting.customerId = [] { return 4711u; };
        options.posting.installGuid = [] { return std::string("install-guid-1"); };
        options.posting.assignedUser = [] { return std::string(); };
        // Must stay well above the 100 ms between requests in the burst test, or a post would go
        // out between two of them.
        options.posting.scheduleDelay = milliseconds(300);
        options.posting.retryDelay = retryDelay;
        // Without this reset the new component would be built, and would open the database, before
        // the assignment destroyed the old one.
        component.reset();
        component = std::make_unique<DBRTStatsComponent>(std::move(options));
    }

    // Pending rows "e<first>" .. "e<first+count-1>", written in one transaction.
    void AddEvents(int first, int count) {
        auto& db = *component->GetDatabase();
        // Rolls back on destruction unless commit is reached, so a failing insert leaves no
        // partial batch behind. It also spares a thousand rows a disk sync each.
        SQLite::Transaction transaction(db);
        SQLite::Statement insert(db, "INSERT INTO pending_events (time, type, fields, vals) VALUES (?, ?, ?, ?);");
        for (int i = first; i < first + count; ++i) {
            insert.bind(1, "2024-05-01 10:00:00.250");
            insert.bind(2, "speedtest");
            insert.bind(3, "user-agent test-file");
            // The space and the quotes make the value need escaping in the JSON document, which
            // the tests check on arrival.
            insert.bind(4, "e" + std::to_string(i) + " \"a b\"");
            insert.exec();
            // SQLite refuses new bindings on a statement that has been stepped and not reset.
            insert.reset();
        }
        transaction.commit();
    }
    // Counts through the component's own connection. A count query yields one row even for an
    // empty table, so the result of the step needs no check.
    int64_t Pending() {
        SQLite::Statement count(*component->GetDatabase(), "SELECT count(*) FROM pending_events;");
        count.executeStep();
        return count.getColumn(0).getInt64();
    }
    // The documents the receiver got, each as its list of value lines.
    std::vector<std::vector<std::string>> Documents() const {
        std::vector<std::vector<std::string>> documents;
        for (const auto& request : emulator.Requests()) {
            // The emulator logs every request it gets; those for other paths are no event
            // documents.
            if (request.at("path").as_string() != kTelemetry) continue;
            std::vector<std::string> values;
            const json::value body = json::parse(request.at("body").as_string());
            for (const auto& record : body.at("records").as_array())
                values.emplace_back(record.at("values").as_string());
            documents.push_back(std::move(values));
        }
        return documents;
    }
    // Reduces documents to their page sizes, so one comparison checks both the number of posts and
    // how the rows were split.
    static std::vector<size_t> Sizes(const std::vector<std::vector<std::string>>& documents) {
        std::vector<size_t> sizes;
        for (const auto& document : documents) sizes.push_back(document.size());
        return sizes;
    }
    // Answers are handed out in list order, one for each request, and the last one stays in force
    // when the list is used up. A single entry therefore answers every post.
    void SetAnswers(const json::array& answers) { emulator.SetRoute(kTelemetry, answers); }
};

TEST_F(EventPostingEmulatorTest, PagesOfTwentyGoInIdOrderAndAreDeletedOnceAccepted) {
    AddEvents(0, 45);
    SetAnswers({veyra::test::TextAnswer(200, "")});
    veyra::test::TraceCapture trace;
    component->TryToPostReportableEvents(true);
    // One run posts every page: deleting a page passes over no row.
    EXPECT_EQ(Sizes(Documents()), (std::vector<size_t>{20, 20, 5}));
    // 45 rows make pages of 20, 20 and 5, and each was deleted after its own 200.
    EXPECT_EQ(Pending(), 0);
    // The first page took e0 to e19, so the second must begin with e20.
    EXPECT_EQ(Documents()[1][0], "e20 \"a b\"");
    EXPECT_EQ(trace.Count("Posting events on tunnel - id:7, user:alice"), 3u);
    // Row ids start at 1 in a fresh database, so this text fits the first page's deletion alone;
    // the second page begins with id 21.
    EXPECT_EQ(trace.Count("deleted events with ids: (1, 2, 3,"), 1u);

    // The document as the receiver reads it: members in order, times in whole UTC seconds.
    const auto request = emulator.Requests().back();
    EXPECT_EQ(request.at("method").as_string(), "POST");
    EXPECT_EQ(request.at("headers").as_object().at("Content-Type").as_string(), "application/json");
    const json::object document = json::parse(request.at("body").as_string()).as_object();
    std::vector<std::string> keys;
    // Boost.JSON objects keep their members in the order parsed, so the keys come out as they were
    // sent.
    for (const auto& member : document) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"nowTime", "customerId", "installGuid", "records"}));
    EXPECT_EQ(document.at("customerId").as_int64(), 4711);
    EXPECT_EQ(document.at("installGuid").as_string(), "install-guid-1");
    // Twenty characters is the length of a time such as 2024-05-01T10:00:00Z, without fractions.
    EXPECT_EQ(document.at("nowTime").as_string().size(), 20u);
    const json::object& record = document.at("records").as_array().at(0).as_object();
    // The last page starts at e40. Its stored time ended in .250, which the document drops, and
    // the quotes in the values arrive escaped.
    EXPECT_EQ(json::serialize(record), R"({"time":"2024-05-01T10:00:00Z","type":"speedtest",)"
                                       R"("fields":"user-agent test-file","values":"e40 \"a b\""})");
    // Nothing pending: nothing sent.
    component->TryToPostReportableEvents(true);
    EXPECT_EQ(Documents().size(), 3u);
}

// Each case runs once over 45 fresh rows. Answers 200 and 400 both empty the table. Any other
// answer keeps its page, yet the run still goes on to the next one, so three documents arrive and
// 45 rows stay. Without a receiver or permission nothing is sent at all.
TEST_F(EventPostingEmulatorTest, OnlyTheAcceptingAnswerAndTheDiscardingOneDeleteThePage) {
    struct Case {
        const char* name;
        json::object answer;
        const char* receiver;
        bool reportingAllowed;
        size_t documents;  // sent by one run over 45 rows
        int64_t left;
    };
    const Case cases[] = {
        {"accepted", veyra::test::TextAnswer(200, ""), "pod.test", true, 3, 0},
        {"bad request: discarded", veyra::test::TextAnswer(400, ""), "pod.test", true, 3, 0},
        {"server error: every page refused", veyra::test::TextAnswer(500, ""), "pod.test", true, 3, 45},
        {"forbidden", veyra::test::TextAnswer(403, ""), "pod.test", true, 3, 45},
        {"connection closed", json::object{{"close", true}}, "pod.test", true, 3, 45},
        {"no event receiver", veyra::test::TextAnswer(200, ""), "", true, 0, 45},
        {"reporting not allowed", veyra::test::TextAnswer(200, ""), "pod.test", false, 0, 45},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A refusing case leaves its 45 rows behind, which would add pages to the next one.
        component->GetDatabase()->exec("DELETE FROM pending_events;");
        // The emulator's request log must start empty, or Documents() would also count the posts
        // of earlier cases.
        std::filesystem::remove(dir / "requests.jsonl");
        settings->Set("eventReceiver", c.receiver);
        reporting = c.reportingAllowed;
        SetAnswers({c.answer});
        AddEvents(0, 45);
        component->TryToPostReportableEvents(true);
        EXPECT_EQ(Documents().size(), c.documents);
        EXPECT_EQ(Pending(), c.left);
    }
}

TEST_F(EventPostingEmulatorTest, AReceiverStalledPastFiveSecondsEndsTheRunAndKeepsThePage) {
    AddEvents(0, 45);
    // The first answer comes after 7 seconds, later than the tunnel waits; each later request is
    // answered 200 at once.
    SetAnswers({json::object{{"status", 200}, {"body", ""}, {"delay", 7}}, veyra::test::TextAnswer(200, "")});
    veyra::test::TraceCapture trace;
    const auto started = steady_clock::now();
    component->TryToPostReportableEvents(true);  // waits 3 seconds, the run goes on
    EXPECT_LT(steady_clock::now() - started, seconds(4));
    EXPECT_EQ(trace.Count("result was timeout"), 1u);
    // The tunnel gives up after 5 seconds: the run ends after its first page, which stays.
    ASSERT_TRUE(WaitFor(
        [&] {
            // The time condition is needed because one document and no deletion already hold while
            // the first request is still waiting.
            return Documents().size() == 1 && trace.Count("deleted events") == 0 &&
                   steady_clock::now() - started > seconds(5);
        },
        seconds(10)))
        << Documents().size() << " documents, " << Pending() << " pending\n"
        << veyra::test::ReadFileText(dir / "requests.jsonl");
    // At least 5 seconds have passed, so this reaches 7.5 and the delayed 200 has been sent by
    // then. It must neither delete the page nor start the next one.
    std::this_thread::sleep_for(milliseconds(2500));  // past the receiver's late answer
    EXPECT_EQ(Documents().size(), 1u);
    EXPECT_EQ(Pending(), 45);
    // The next run posts everything.
    component->TryToPostReportableEvents(true);
    EXPECT_TRUE(WaitFor([&] { return Pending() == 0; }, seconds(10)));
    // The first 20 rows appear twice, once from the run that timed out and once from this one,
    // followed by pages of 20 and 5.
    EXPECT_EQ(Sizes(Documents()), (std::vector<size_t>{20, 20, 20, 5}));
}

TEST_F(EventPostingEmulatorTest, AThousandEventsDrainWithNoneLostOrDoubledWhileRequestsOverlap) {
    Make(milliseconds(300));  // kept pages are tried again soon
    AddEvents(0, 1000);
    // The receiver refuses some pages and answers slowly; requests keep coming from many threads.
    SetAnswers({veyra::test::TextAnswer(503, ""), json::object{{"status", 200}, {"body", ""}, {"delay", 0.05}},
                veyra::test::TextAnswer(500, ""), json::object{{"status", 200}, {"body", ""}, {"delay", 0.02}}});
    std::vector<std::thread> requesters;
    for (int t = 0; t < 6; ++t)
        requesters.emplace_back([&, t] {
            // Six threads make 20 requests each, 120 in about 300 ms. Even threads ask for a post
            // directly and odd ones through the scheduler, so both ways in compete for the same
            // rows.
            for (int i = 0; i < 20; ++i) {
                if (t % 2 == 0)
                    component->TryToPostReportableEvents(false);
                else
                    component->ScheduleReportableEventsPost();
                std::this_thread::sleep_for(milliseconds(15));
            }
        });
    for (auto& thread : requesters) thread.join();
    // No new request after these: the refused pages are posted by a later run on their own.
    ASSERT_TRUE(WaitFor([&] { return Pending() == 0; }, seconds(60))) << Pending();
    // Counts how often each value was in an accepted document: a lost event leaves fewer than 1000
    // keys, a doubled one a count of 2.
    std::map<std::string, int> accepted;
    const auto requests = emulator.Requests();
    // The answers cycle 503, 200, 500, 200...: each document's answer follows from its position.
    size_t index = 0;
    for (const auto& request : requests) {
        if (request.at("path").as_string() != kTelemetry) continue;
        // Document 0 got 503, document 1 got 200 and document 2 got 500. From document 3 on the
        // last answer of the list stays in force, so all of those were accepted.
        const bool ok = index == 1 || (index >= 3);
        ++index;
        if (!ok) continue;
        const json::value body = json::parse(request.at("body").as_string());
        for (const auto& record : body.at("records").as_array())
            ++accepted[std::string(record.at("values").as_string())];
    }
    EXPECT_EQ(accepted.size(), 1000u);
    for (const auto& [value, count] : accepted) EXPECT_EQ(count, 1) << value;
    for (const auto& document : Documents()) EXPECT_LE(document.size(), 20u);
}

TEST_F(EventPostingEmulatorTest, ABurstOfScheduledPostsGivesOneRunAfterTheLastRequest) {
    AddEvents(0, 5);
    SetAnswers({veyra::test::TextAnswer(200, "")});
    veyra::test::TraceCapture trace;
    // The loop takes about a second, over three times the 300 ms delay, so a post not moved on by
    // later requests would have arrived before it ends.
    for (int i = 0; i < 10; ++i) {
        component->ScheduleReportableEventsPost();
        std::this_thread::sleep_for(milliseconds(100));
    }
    EXPECT_TRUE(Documents().empty());  // each request moved the post on
    ASSERT_TRUE(WaitFor([&] { return Pending() == 0; }, seconds(5)));
    // Longer than the schedule delay, so a second run left over from the burst would show up in
    // the counts.
    std::this_thread::sleep_for(milliseconds(800));
    EXPECT_EQ(Documents().size(), 1u);
    EXPECT_EQ(trace.Count("Scheduled: post reportable events"), 1u);
}

TEST_F(EventPostingEmulatorTest, AnUnconnectedOrMissingTunnelKeepsTheRows) {
    AddEvents(0, 3);
    SetAnswers({veyra::test::TextAnswer(200, "")});
    veyra::test::TraceCapture trace;
    tunnel->connected = false;
    component->TryToPostReportableEvents(true);
    EXPECT_EQ(trace.Count("Unable to post events, the tunnel is not connected"), 1u);
    // Keeps the tunnel and its services alive while the fixture's pointer is empty.
    auto kept = tunnel;
    tunnel.reset();
    component->TryToPostReportableEvents(true);
    EXPECT_EQ(trace.Count("Unable to post events, tunnel not found"), 1u);
    EXPECT_TRUE(Documents().empty());
    EXPECT_EQ(Pending(), 3);
    tunnel = kept;
    tunnel->connected = true;
    // The rows survived both failed attempts, and one run with the tunnel back delivers them.
    component->TryToPostReportableEvents(true);
    EXPECT_EQ(Pending(), 0);
}

}  // namespace
}  // namespace veyra::openvpn::test
