// Opens the status application's windows against an agent, for the window tests: the status model
// connects through the run directory given, and commands on standard input drive the windows
// (one per line), each answered on standard output and ended by a line "." :
//   status                show the status window      page <n>      choose its page
//   describe              the status window's state   shot <file>   save the front window as PNG
//   reasons               show the disable-reasons sheet with the current settings' reasons
//   choose <i> / type <text> / press <Submit|Cancel> / sheet   drive and describe the sheet
//   netext <state> <text> the system extension's load state
//   quit
//
// status_windows_driver <agent run directory> <data directory>

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "CommandLoop.h"
#include "ipc_us/notification_client/NotificationClientConnector.h"
#include "status_us/StatusHolder.h"
#include "status_us/VeyraModel.h"
#include "status_us/VeyraModelWrapper.h"
#include "status_windows/DisableReasonsSheet.h"
#include "status_windows/StatusWindow.h"

namespace {

using namespace veyra::status;
using veyra::NotificationClientConnector;
using veyra::NotificationClientDelegate;
using veyra::NotificationClientOptions;

struct Driver {
    std::shared_ptr<VeyraModel> model;
    std::unique_ptr<StatusHolder> holder;
    std::shared_ptr<StatusWindow> window;
    std::shared_ptr<DisableReasonsSheet> sheet;
    std::string dataDirectory;
};

std::string Run(Driver& d, const std::string& line) {
    std::istringstream in(line);
    std::string command, rest;
    in >> command;
    std::getline(in >> std::ws, rest);
    if (command == "status") {
        d.window->Present();
        return "ok";
    }
    if (command == "page") {
        d.window->SelectPage(std::stoi(rest));
        return "ok";
    }
    if (command == "describe") return d.window->Describe();
    if (command == "shot") {
        GtkWidget* front =
            d.sheet && gtk_widget_get_visible(d.sheet->Widget()) ? d.sheet->Widget() : d.window->Widget();
        return veyra::test::SaveScreenshot(gtk_widget_get_window(front), rest) ? "ok" : "failed";
    }
    if (command == "reasons") {
        const auto& reasons = d.holder->CurrentSettings().disableReasons;
        d.sheet->Show(reasons ? *reasons : std::vector<std::string>{});
        return "ok";
    }
    if (command == "choose") {
        d.sheet->Choose(std::stoi(rest));
        return "ok";
    }
    if (command == "type") {
        d.sheet->TypeDetail(rest);
        return "ok";
    }
    if (command == "press") {
        d.sheet->Press(rest);
        return "ok";
    }
    if (command == "sheet") return d.sheet->Describe();
    if (command == "netext") {
        std::istringstream args(rest);
        int state = 0;
        std::string text;
        args >> state;
        std::getline(args >> std::ws, text);
        d.model->SetNetextLoadState(state, text);
        return "ok";
    }
    return "unknown command";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || !gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "usage: status_windows_driver <run directory> <data directory> (with a display)\n");
        return 2;
    }
    Driver d;
    d.dataDirectory = argv[2];
    auto bus = GLibModelEventBus::Create(nullptr);
    VeyraModelEnvironment environment;
    environment.bus = bus;
    environment.dataDirectory = argv[2];
    const std::string runDirectory = argv[1];
    environment.makeConnector = [runDirectory](NotificationClientDelegate* delegate) {
        NotificationClientOptions options;
        options.runDirectory = runDirectory;
        options.agentOwner = ::geteuid();
        options.userName = [](boost::system::error_code& error) {
            error.clear();
            return std::string("Tester");
        };
        return std::make_shared<NotificationClientConnector>("example.test", delegate, options);
    };
    VeyraModel::Configure(environment);
    d.model = VeyraModel::Instance();
    d.holder = std::make_unique<StatusHolder>(d.model);
    bus->AddObserver(kVeyraSettingsChanged, [&](const std::string&, const UserInfo&) { d.holder->ParseSettings(); });
    bus->AddObserver(kVeyraStatusChanged, [&](const std::string&, const UserInfo&) {
        d.holder->ParseStatusInfo();
        bus->Post(kVeyraUpdateMessages);
    });
    auto source =
        ModelStatusWindowSource([&] { return d.holder->CurrentStatus(); }, [&] { return d.holder->CurrentSettings(); },
                                [&] {
                                    auto& model = VeyraModelWrapper::sharedInstance();
                                    if (model.CurrentlyDisabled())
                                        model.SendDisableCommand(false, "");
                                    else
                                        model.SendReconnect();
                                },
                                [] { std::cout << "event=diagnostics help\n"
                                               << std::flush; });
    source.appDataDirectory = [&] { return d.dataDirectory; };
    d.window = StatusWindow::Create(std::move(source), bus);
    d.sheet = DisableReasonsSheet::Create(
        [](const std::string& reason) { VeyraModelWrapper::sharedInstance().SendDisableCommand(true, reason); });

    veyra::test::RunCommandLoop([&](const std::string& line) { return Run(d, line); });
    d.sheet.reset();
    d.window.reset();
    d.model->Stop();
    return 0;
}
