// libFuzzer target: the first byte picks a provider-to-core command, the rest is its payload,
// handed to the core's dispatcher (DNS answers, domain and pid questions, process records, routing
// and flow log records, domain records).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kcomm/KCommBase.h"
#include "veyra_us/interceptor-comm/InterceptorCommImpl.h"
#include "veyra_us/interceptor-comm/RoutingLogQueue.h"

namespace {

class NullChannel final : public veyra::kcomm::KCommBase {
public:
    boost::system::error_code SendCommand(veyra::kcomm::Command, const veyra::util::AutoBuffer*) override { return {}; }
    boost::system::error_code Listen() override { return {}; }
    void StopListening() override {}
    boost::system::error_code Open() override { return {}; }
    void Close() override {}
    void HandleAvailableCommands() override {}
};

constexpr veyra::kcomm::Command kCommands[] = {
    veyra::kcomm::eIPsForDomain,
    veyra::kcomm::eCheckDomainBypass,
    veyra::kcomm::eCheckPIDBypass_dsk,
    veyra::kcomm::eAddProcessInfo_dsk,
    veyra::kcomm::eRemoveProcessInfo_dsk,
    veyra::kcomm::eRoutingLog,
    veyra::kcomm::eFlowLog,
    veyra::kcomm::eSendPacket,
    veyra::kcomm::eSendProxyPacket,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 70000) return 0;
    static const auto comm = [] {
        veyra::InterceptorCommDeps deps;
        deps.channel = std::make_shared<NullChannel>();
        deps.resolve = [](const std::string&, bool, std::vector<veyra::util::IP::IpAddr_t>&) {
            return boost::system::error_code(ENOENT, boost::system::generic_category());
        };
        deps.maxSnoopedDomains = 64;
        return veyra::InterceptorCommImpl::Create(std::move(deps));
    }();
    // The handler may rewrite a packet in place: it gets a copy of the input.
    veyra::util::AutoBuffer payload(data + 1, static_cast<uint32_t>(size - 1));
    const uint8_t selector = data[0];
    if (selector == 0xFF) {
        std::string domain;
        std::vector<std::string> addresses;
        (void)veyra::DeserializeDomainRecord(payload, domain, addresses);
        return 0;
    }
    comm->HandleAvailableCmd(kCommands[selector % (sizeof kCommands / sizeof kCommands[0])], &payload);
    return 0;
}
