#pragma once
// The provider side of the routing engine's DNS handling as the DNS fuzz targets stand it in: it
// remembers the transaction id of the last routing question the router asks and drops the rest.
#include <memory>
#include <string>

#include "config/routing/DnsDelegate.h"
#include "config/routing/RouterTypes.h"
#include "kcomm/Command.h"

namespace veyra::fuzz {

class RecordingDnsDelegate : public config::DnsDelegate {
public:
    using AutoBuffer = util::AutoBuffer;
    using IpAddr_t = util::IP::IpAddr_t;

    std::shared_ptr<const std::string> GetServiceDomainBypass() override { return nullptr; }
    boost::system::error_code SendCommandFromDns(int command, const AutoBuffer* payload) override {
        if (command == kcomm::eCheckDomainBypass && payload && payload->Size() >= 2) {
            lastId = payload->Get16bitField(0, false);
        }
        return {};
    }
    void SendPacketFromDns(const AutoBuffer&, int, uint64_t) override {}
    void SendDNSStreamToDriver(const AutoBuffer&, const IpAddr_t&, uint16_t, uint32_t) override {}
    void AddVeyrInternalAddr(const IpAddr_t&) override {}
    config::DriverOpMode GetDriverOpMode() override { return config::eModeNormal; }
    IpAddr_t DeNatDnsResponse(const IpAddr_t&, uint16_t, uint16_t, const IpAddr_t&) override { return {}; }
    bool IsNetBypass(const IpAddr_t&) override { return false; }
    bool GetInterceptMode() override { return false; }

    uint16_t lastId = 0;
};

}  // namespace veyra::fuzz
