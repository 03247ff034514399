// libFuzzer target: a request of the service-control interface. The input is a series of records
// (mode byte, 16-bit length, bytes), each one part; the request travels over a real IPC socket pair,
// so that it carries the sender's credentials, and is answered by the interface with the UI comm's
// commands registered. Every request must get a reply of a known code and error type.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "fuzz/FuzzInput.h"
#include "ipc_us/uicomm_dsk/UICommImpl_dsk.h"

namespace {

// The providers' command (2020) is served too; a stop reaches nothing.
class IdleProviders final : public veyra::ProviderControl {
public:
    veyra::ProviderStates States() override { return {}; }
    void Stop(const veyra::UIRequestPeer&) override {}
};

struct Setup {
    std::string directory;
    std::shared_ptr<veyra::UICommImpl_dsk> ui;
    zmqcpp::Context context{1, true};
    zmqcpp::Socket push{context.Handle(), ZMQ_PUSH};
    zmqcpp::Socket pull{context.Handle(), ZMQ_PULL};

    Setup() {
        char pattern[] = "/tmp/vsci-fuzz-XXXXXX";
        if (!::mkdtemp(pattern)) std::abort();
        directory = pattern;
        veyra::UICommOptions options;
        options.sci.directory = directory + "/run";
        options.boolSetting = [](const std::string&, bool value) { return value; };
        options.stringSetting = [](const std::string&) { return std::string(); };
        options.providers = std::make_shared<IdleProviders>();
        // No delegate and no pool: accepted commands are checked and answered, and go no further.
        ui = veyra::UICommImpl_dsk::Create(nullptr, nullptr, options);
        const std::string endpoint = "ipc://" + directory + "/pair";
        pull.SetOption<int64_t>(ZMQ_MAXMSGSIZE, -1);
        if (zmq_bind(pull.Handle(), endpoint.c_str()) != 0 || zmq_connect(push.Handle(), endpoint.c_str()) != 0)
            std::abort();
    }
};

Setup& Get() {
    static Setup* setup = [] {
        auto* made = new Setup();
        // The run's directory goes with the process (the sockets in it are left to the exit).
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(Get().directory, ignored);
        });
        return made;
    }();
    return *setup;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace veyra;
    Setup& setup = Get();
    zmqcpp::Message request;
    veyra::fuzz::FuzzRecords records(data, size);
    for (veyra::fuzz::FuzzRecord record; records.Next(record);) {
        // Mode 1 gives a command id of the known set, so that most inputs reach the handlers.
        if (record.mode == 1 && record.size >= 1) {
            static const int32_t kIds[] = {0, 1, 2000, 2001, 2002, 2003, 2004, 2005, 2006, 2008, 2012, 2007, 5000};
            request.Add<int32_t>(kIds[record.data[0] % (sizeof kIds / sizeof kIds[0])]);
        } else {
            request.Add(std::string_view(reinterpret_cast<const char*>(record.data), record.size));
        }
    }
    if (request.PartCount() == 0) return 0;
    if (!setup.push.Send(request, true)) std::abort();
    zmqcpp::Message received;
    if (!setup.pull.Receive(received, true, sci::kMaxRequestSize)) std::abort();
    zmqcpp::Message reply = setup.ui->Interface().AnswerRequest(received);
    if (reply.PartCount() < 2) std::abort();
    const auto code = reply.Get<uint16_t>();
    const auto type = reply.Get<uint16_t>();
    static const std::set<std::pair<int, int>> kKnown = {{0, 0},  {2, 0},  {22, 0}, {27, 0},
                                                         {11, 0}, {24, 0}, {5, 1},  {6, 1}};
    if (!kKnown.count({code, type})) std::abort();
    return 0;
}
