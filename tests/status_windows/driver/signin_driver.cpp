// Opens the sign-in window for the window tests; commands on standard input, one per line, each
// answered on standard output and ended by a line "." (diagnostic messages come as "event=" lines):
//   open <url>            a new window for that authentication page
//   status <n>            the connection status changes     login <url>   the automatic-login address
//   timeout <seconds>     the load time limit of the windows opened after it
//   pick <i>              choose identity i of the certificate picker (-1: Cancel)
//   trust <pem> <host>    accept a test server's own certificate for that host
//   browser <url>         open the address in the user's default browser
//   devtools              the agent asks for the page inspector
//   dump <path> <qa>      the QA cookie dump          logout <path> <qa>   delete the cookies, then dump
//   close                 the user closes the window (as with the window manager's close button)
//   stop                  the window stops loading
//   reload (the button, without Shift) | describe | answer <user> <password> | dismiss | shot <file> | quit
//
// signin_driver <script path> <developer-tools preference> <load time limit in seconds>
//               [certificate directory [NSS database [user defaults file]]]

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "CommandLoop.h"
#include "status_windows/SignInWindow.h"

namespace {

using namespace veyra::status;

struct Driver {
    SignInWindowOptions options;
    std::shared_ptr<SignInWindow> window;
};

std::string Run(Driver& d, const std::string& line) {
    std::istringstream in(line);
    std::string command, rest;
    in >> command;
    std::getline(in >> std::ws, rest);
    if (command == "open") {
        d.window.reset();
        d.options.authUrl = rest;
        d.window = SignInWindow::Create(d.options);
        return "ok";
    }
    if (command == "browser") return OpenInSystemBrowser(rest) ? "ok" : "failed";
    if (command == "timeout") {  // for the windows opened after it
        d.options.loadTimeout = std::chrono::seconds(std::stoi(rest));
        return "ok";
    }
    if (!d.window) return "no window";
    if (command == "status") {
        d.window->StatusChanged(std::stoll(rest));
        return "ok";
    }
    if (command == "login") {
        d.window->SetLoginUrl(rest);
        return "ok";
    }
    if (command == "stop") {  // the load is stopped, as a status change or the time limit does
        d.window->StopLoading();
        return "ok";
    }
    if (command == "reload") {
        d.window->Reload(false);
        return "ok";
    }
    if (command == "describe") return d.window->Describe();
    if (command == "answer") {
        std::istringstream args(rest);
        std::string user, password;
        args >> user >> password;
        return d.window->AnswerPrompt(user, password) ? "ok" : "no prompt";
    }
    if (command == "pick") return d.window->PickCertificate(std::stoi(rest)) ? "ok" : "no picker";
    if (command == "trust") {  // <certificate PEM file> <host>: a test server's own certificate
        std::istringstream args(rest);
        std::string file, host;
        args >> file >> host;
        GTlsCertificate* certificate = g_tls_certificate_new_from_file(file.c_str(), nullptr);
        if (!certificate) return "failed";
        webkit_web_context_allow_tls_certificate_for_host(webkit_web_context_get_default(), certificate, host.c_str());
        g_object_unref(certificate);
        return "ok";
    }
    if (command == "devtools") {
        d.window->EnableDeveloperTools();
        return "ok";
    }
    if (command == "dump" || command == "logout") {  // <path> <qa 0|1>
        std::istringstream args(rest);
        std::string path;
        int qa = 0;
        args >> path >> qa;
        auto done = [command] { std::cout << "event=" << command << " done\n" << std::flush; };
        if (command == "dump")
            d.window->DumpCookies(path, qa != 0, done);
        else
            d.window->DeleteAllCookies(path, qa != 0, done);
        return "ok";
    }
    if (command == "dismiss") return d.window->DismissPrompt() ? "ok" : "no prompt";
    if (command == "close") {  // as the window manager's close button does
        gtk_window_close(GTK_WINDOW(d.window->Widget()));
        return "ok";
    }
    if (command == "shot") return veyra::test::SaveScreenshot(nullptr, rest) ? "ok" : "failed";
    return "unknown command";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 7 || !gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "usage: signin_driver <script> <preference> <seconds> (with a display)\n");
        return 2;
    }
    Driver d;
    d.options.scriptPath = argv[1];
    d.options.developerToolsPreference = argv[2];
    d.options.loadTimeout = std::chrono::seconds(std::atoi(argv[3]));
    if (argc >= 5) d.options.certificateDirectory = argv[4];
    if (argc >= 6) d.options.nssDatabase = argv[5];
    if (argc >= 7) d.options.defaultsPath = argv[6];
    d.options.sendDiagLogMessage = [](const std::string& text) {
        std::cout << "event=diag:" << text << "\n" << std::flush;
    };
    veyra::test::RunCommandLoop([&](const std::string& line) { return Run(d, line); });
    d.window.reset();
    return 0;
}
