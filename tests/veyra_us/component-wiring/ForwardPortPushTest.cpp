// The forward ports as the core pushes them to the provider's routing engine, through the real
// command channel: the core's interceptor comm on one end, the provider's relay on the other. A
// flow to a port that the old and the new rules both forward is decided against the rules at any
// moment of the push; between a clear and the rules after it, it would pass undecided (in
// fail-closed mode too, where what the tunnel would carry is blocked).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kcomm/CommandChannel.h"
#include "kcomm/CommandPayloads.h"
#include "kcomm/InterceptorCommNxt.h"
#include "providers/logic/CommandRelayOSX.h"
#include "veyra_us/interceptor-comm/InterceptorCommImpl.h"

namespace veyra::wiring {
namespace {

// The provider's relay, noting after each change of the forward ports which of the watched ports
// a flow would find forwarded.
class WatchingRelay final : public provider::CommandRelayOSX {
public:
    void AddForwardPortRange(const util::AutoBuffer& rule) override {
        provider::CommandRelayOSX::AddForwardPortRange(rule);
        Note();
    }
    void ClearForwardPortRanges(bool noDefaults) override {
        provider::CommandRelayOSX::ClearForwardPortRanges(noDefaults);
        Note();
    }
    void ReplaceForwardPortRanges(const std::vector<util::AutoBuffer>& rules) override {
        provider::CommandRelayOSX::ReplaceForwardPortRanges(rules);
        Note();
    }
    std::vector<std::string> Seen() {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }
    size_t Changes() {
        std::lock_guard lock(m_mutex);
        return m_seen.size();
    }

private:
    void Note() {
        std::string text;
        for (const uint16_t port : {80, 443, 8080, 8443})
            text += std::to_string(port) + (IsForwardPort(port) ? "+ " : "- ");
        std::lock_guard lock(m_mutex);
        m_seen.push_back(text);
    }
    std::mutex m_mutex;
    std::vector<std::string> m_seen;
};

std::shared_ptr<util::AutoBuffer> Port(uint16_t port) {
    return std::make_shared<util::AutoBuffer>(kcomm::MakeForwardPortRecord({config::RuleAction::ForwardPort, port, 0}));
}

TEST(ForwardPortPushTest, APushOfTheForwardPortsNeverLeavesOutAPortTheOldAndNewRulesBothForward) {
    auto channel = kcomm::CommandChannel::Create();
    auto relay = std::make_shared<WatchingRelay>();
    channel->SetProvider(relay);
    InterceptorCommDeps deps;
    deps.channel = app::InterceptorCommNxt::Create(channel, {});
    auto comm = InterceptorCommImpl::Create(std::move(deps));

    // The lookup answer's forward ports, 80 and 443 (the defaults also forward 8080 and 8443).
    comm->Handle(config::ForwardPortHandler::EventType{Port(80), Port(443)});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(relay->IsForwardPort(443) && !relay->IsForwardPort(8080)) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::vector<std::string> seen = relay->Seen();
    ASSERT_FALSE(seen.empty()) << "the push never reached the relay";
    for (const std::string& state : seen) EXPECT_EQ(state.rfind("80+ ", 0), 0u) << state;
    EXPECT_EQ(seen.back(), "80+ 443+ 8080- 8443- ");

    // A port the new rules leave out is out once they are in force; one they add is in.
    comm->Handle(config::ForwardPortHandler::EventType{Port(80), Port(8443)});
    const size_t before = seen.size();
    while (relay->IsForwardPort(443) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::vector<std::string> again = relay->Seen();
    ASSERT_GT(again.size(), before);
    for (size_t i = before; i < again.size(); ++i) EXPECT_EQ(again[i].rfind("80+ ", 0), 0u) << again[i];
    EXPECT_EQ(again.back(), "80+ 443- 8080- 8443+ ");
    channel->Stop();
}

}  // namespace
}  // namespace veyra::wiring
