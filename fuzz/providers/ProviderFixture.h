#pragma once
// The provider end as the fuzz targets build it: the extension's relay (router and DNS snooper
// delegate in one object), its AppComm with the PacketProvider, a manual clock, and packet-tunnel
// and identity hooks that drop what they are handed.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "providers/logic/AppComm.h"
#include "providers/logic/CommandRelayOSX.h"
#include "providers/logic/PacketProvider.h"
#include "providers/logic/RouterFlowAdapter.h"

namespace veyra::fuzz {

class NullProviderHooks final : public provider::PacketTunnelHooks, public provider::ProcessInfoSink {
public:
    void WriteInboundPacket(const util::AutoBuffer&, uint8_t) override {}
    bool ChangeTunnelSettings(bool, uint16_t) override { return false; }
    boost::system::error_code AddProcInfo(uint8_t, const util::IP::IpAddr_t&, uint16_t, uint32_t) override {
        return {};
    }
    boost::system::error_code RemoveProcInfo(uint8_t, const util::IP::IpAddr_t&, uint16_t) override { return {}; }
};

// Time moves only when the input says so; a wait for a decision ends at once at its deadline.
class ManualProviderClock final : public provider::ProviderClock {
public:
    int64_t NowMs() override { return now; }
    bool WaitUntil(std::condition_variable&, std::unique_lock<std::mutex>&, int64_t deadlineMs,
                   const std::function<bool()>& done) override {
        if (done()) return true;
        now = std::max(now, deadlineMs);
        return done();
    }
    int64_t now = 1'000'000;
};

class DefaultSettingsReader final : public provider::ProviderSettingsReader {
public:
    boost::system::error_code Read(provider::ProviderSettings& settings) override {
        settings = provider::ProviderSettings{};
        return {};
    }
};

// One relay, router adapter, AppComm and PacketProvider, as the extension wires them.
struct ProviderFixture {
    ProviderFixture() : adapter(*relay) {
        provider::PacketProvider::Dependencies deps;
        deps.tunnel = &hooks;
        deps.identity = &hooks;
        deps.clock = &clock;
        deps.router = &adapter;
        appComm = std::make_unique<provider::AppComm>(relay, *relay, reader, deps);
    }
    provider::PacketProvider& Provider() { return appComm->GetPacketProvider(); }

    NullProviderHooks hooks;
    ManualProviderClock clock;
    DefaultSettingsReader reader;
    std::shared_ptr<provider::CommandRelayOSX> relay = std::make_shared<provider::CommandRelayOSX>();
    provider::RouterFlowAdapter adapter;
    std::unique_ptr<provider::AppComm> appComm;
};

}  // namespace veyra::fuzz
