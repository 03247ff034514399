// A status application without windows, for tests against the running agent: the status model on the
// GLib main loop, each model notification printed as a JSON line with the monotonic time, the model's
// connection status and the icon kind the interface would show. After the first connection it sends
// the commands named on its command line ("diag:<text>", "reconnect", "settings").
//
// status_probe <seconds> [command ...]

#include <glib.h>
#include <time.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "status_us/StatusHolder.h"
#include "status_us/VeyraModel.h"

namespace {

double Monotonic() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace veyra::status;
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    std::vector<std::string> commands(argv + (argc > 1 ? 2 : 1), argv + argc);
    auto bus = GLibModelEventBus::Create(nullptr);
    VeyraModelEnvironment environment;
    environment.bus = bus;
    auto model = VeyraModel::Create(environment);
    StatusHolder holder(model);
    bool sent = false;
    bus->AddObserver("*", [&](const std::string& name, const UserInfo& info) {
        boost::json::object line;
        line["t"] = Monotonic();
        line["ev"] = name;
        boost::json::object fields;
        for (const auto& [key, value] : info) fields[key] = value;
        line["info"] = fields;
        if (name == kVeyraStatusChanged) {
            holder.ParseStatusInfo();
            line["document"] = model->GetStatusInfoJSON();
            line["holder"] = holder.CurrentStatus().connectionStatus;
            line["icon"] = static_cast<int>(holder.Icon());
        }
        if (name == kVeyraSettingsChanged) {
            line["document"] = model->GetSettingsJSON();
            line["parsed"] = holder.ParseSettings();
        }
        line["model"] = model->GetConnectionStatus();
        std::printf("%s\n", boost::json::serialize(line).c_str());
        std::fflush(stdout);
        if (name == kVeyraDCommConnChanged && info.count(kConnectedKey) && info.at(kConnectedKey) == "1" && !sent) {
            sent = true;
            for (const auto& command : commands) {
                if (command.rfind("diag:", 0) == 0) model->SendDiagLogMessage(command.substr(5));
                if (command == "reconnect") model->SendReconnect();
            }
        }
    });
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_timeout_add_seconds(
        static_cast<guint>(seconds),
        [](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
        },
        loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    model->Stop();
    return 0;
}
