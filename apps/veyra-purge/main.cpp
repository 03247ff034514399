// veyra-purge: the uninstaller window. It checks that the installed uninstall tool is the real one,
// starts it with administrator rights (pkexec and the product's polkit action), and shows what the
// tool reports over its socket: the token window when an uninstall token is configured (the tool,
// which alone can read the token's hash, checks each typed token; three wrong ones end the run),
// the status text, the progress and the final result. It accepts reports only from the process it
// started, running as root.

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <openssl/crypto.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "HelperLaunch.h"
#include "purge_us/PurgeLog.h"
#include "purge_us/UninstallerChannel.h"

namespace {

using namespace veyra::purge;

// 1800 tries at 100 ms make 180 s. The count starts when pkexec is launched, so the time spent in
// the administrator dialog is part of it.
constexpr int kConnectAttempts = 1800;  // every 100 ms: the administrator dialog may take a while

// The state shared by the GTK and GLib callbacks, which receive its address as their data pointer.
// They all run on the main loop's thread, so no locking is needed, but the object has to outlive
// the loop.
struct Uninstaller {
    GtkWidget* window = nullptr;
    GtkWidget* statusText = nullptr;
    GtkWidget* progBar = nullptr;
    GtkWidget* doneBtn = nullptr;
    GtkWidget* uninstallPasswordWindow = nullptr;
    GtkWidget* uninstallPswdDescText = nullptr;
    GtkWidget* uninstallPasswordText = nullptr;
    // Counts "token-invalid" lines; above zero, the next request is worded as a retry.
    int pwdValidationFailures = 0;
    pid_t helper = -1;
    bool helperEnded = false;
    int connectAttempts = 0;
    // Set by Finish. From then on status lines are not shown, connecting stops and the tool's exit
    // no longer changes the window.
    bool finished = false;
    bool connected = false;  // the tool reached this window once
    UninstallerClient client;
    guint readSource = 0;
};

// Every status shown is also written to standard output, one line each.
void ShowStatus(Uninstaller& app, const std::string& text, const char* colour = nullptr) {
    std::printf("%s\n", text.c_str());
    if (colour == nullptr) {
        gtk_label_set_text(GTK_LABEL(app.statusText), text.c_str());
        return;
    }
    // The escaping variant is needed because the text may hold characters such as < or &, which
    // would otherwise be parsed as markup.
    gchar* markup = g_markup_printf_escaped("<span foreground=\"%s\">%s</span>", colour, text.c_str());
    gtk_label_set_markup(GTK_LABEL(app.statusText), markup);
    g_free(markup);
}

// An end state: the done button is enabled and nothing more is taken from the tool.
void Finish(Uninstaller& app, const std::string& text, const char* colour) {
    app.finished = true;
    ShowStatus(app, text, colour);
    gtk_widget_set_sensitive(app.doneBtn, TRUE);
    if (app.uninstallPasswordWindow) gtk_widget_hide(app.uninstallPasswordWindow);
}

void ClearTokenEntry(Uninstaller& app) {
    GtkEntryBuffer* buffer = gtk_entry_get_buffer(GTK_ENTRY(app.uninstallPasswordText));
    gtk_entry_buffer_delete_text(buffer, 0, -1);
}

// Driven by the tool's "token-required" line, so the window comes back for each new attempt even
// if the user closed it in between.
void AskForToken(Uninstaller& app, bool again) {
    if (again) {
        gtk_label_set_text(GTK_LABEL(app.uninstallPswdDescText), "Invalid token, please try again");
        std::printf("Invalid token, please try again\n");
    }
    ClearTokenEntry(app);
    gtk_widget_show_all(app.uninstallPasswordWindow);
    gtk_window_present(GTK_WINDOW(app.uninstallPasswordWindow));
    gtk_widget_grab_focus(app.uninstallPasswordText);
}

// State 0 is success, 1 is failure and 2 changes nothing in the window. The code is used only for
// state 1.
void setHelperStateTo(Uninstaller& app, int state, int code) {
    switch (state) {
        case 2:
            break;
        case 1:
            Finish(app, "Uninstall failed, error = " + std::to_string(code), "red");
            break;
        case 0:
            Finish(app, "Uninstall completed successfully", "black");
            break;
        default:
            LogFault("Received unknown state from helper: %d", state);
            break;
    }
}

// Takes the whole text or nothing: "12" gives 12, while "", "12x" and 3000000000 are refused and
// leave value untouched. The long result is compared before the cast so that it cannot be cut down
// to a wrong int.
bool ParseNumber(const std::string& text, int& value) {
    char* end = nullptr;
    const long number = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || number < INT32_MIN || number > INT32_MAX) return false;
    value = static_cast<int>(number);
    return true;
}

// Handles one tab-separated line from the tool. A line with an unknown name, a wrong number of
// fields or a bad number falls through all branches and is ignored. fields[0] is read without a
// check, so this relies on SplitFields returning at least one field.
void HandleLine(Uninstaller& app, const std::string& line) {
    const auto fields = SplitFields(line);
    int first = 0, second = 0;
    if (fields[0] == "status" && fields.size() == 2) {
        if (!app.finished) ShowStatus(app, fields[1]);
    } else if (fields[0] == "percent" && fields.size() == 2 && ParseNumber(fields[1], first)) {
        // Percent becomes a fraction: 50 gives 0.5, and 150 is clamped to 1.0.
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(app.progBar), std::clamp(first, 0, 100) / 100.0);
    } else if (fields[0] == "state" && fields.size() == 3 && ParseNumber(fields[1], first) &&
               ParseNumber(fields[2], second)) {
        setHelperStateTo(app, first, second);
        // The answer goes out after the window has been updated, and also for a state that is not
        // known here.
        app.client.Send("ok");
    } else if (fields[0] == "token-required" && fields.size() == 2) {
        AskForToken(app, app.pwdValidationFailures > 0);
    } else if (fields[0] == "token-invalid") {
        // Nothing is shown yet: the tool sends this before its next "token-required", which then
        // finds the counter above zero. After the last attempt "token-refused" follows instead.
        ++app.pwdValidationFailures;
    } else if (fields[0] == "token-accepted") {
        gtk_widget_hide(app.uninstallPasswordWindow);
    } else if (fields[0] == "token-refused") {
        Finish(app, "A token is required to uninstall.", "red");
    }
}

gboolean OnToolInput(gint, GIOCondition, gpointer data) {
    auto& app = *static_cast<Uninstaller*>(data);
    // The result is kept until the buffered lines are handled. Returning at once on a closed
    // connection would lose a final state that arrived just before it.
    const bool open = app.client.Reader().Fill();
    std::string line;
    while (app.client.Reader().TakeLine(line)) HandleLine(app, line);
    if (open) return G_SOURCE_CONTINUE;
    app.client.Close();
    // Returning G_SOURCE_REMOVE destroys the source, so its id must not be kept.
    app.readSource = 0;
    return G_SOURCE_REMOVE;
}

void OnHelperExit(GPid, gint status, gpointer data) {
    auto& app = *static_cast<Uninstaller*>(data);
    // Set before the early return below, because TryConnect uses it to stop trying.
    app.helperEnded = true;
    g_spawn_close_pid(app.helper);
    // A tool that reported and ended without a final state leaves the window as it was.
    if (app.connected || app.finished) return;
    // Ended before it ever reported: pkexec's 126 and 127 mean the rights were not granted.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // 127 is also what the child in StartHelperWithRights returns when the elevator cannot be
    // executed. Death by a signal gives -1 and takes the other branch.
    if (code == 126 || code == 127) {
        LogFault("Authorization of uninstall has failed with error: %d", code);
        Finish(app, "Can't uninstall because authorization failed", "red");
    } else {
        LogFault("Removal process start failed with error: %d", code);
        Finish(app, "Can't uninstall due to failure in process", "red");
    }
}

gboolean TryConnect(gpointer data) {
    auto& app = *static_cast<Uninstaller*>(data);
    // Without this the timer would go on for a tool that has already gone and replace the message
    // with a later one.
    if (app.finished || app.helperEnded) return G_SOURCE_REMOVE;
    std::string reason;
    bool refused = false;
    // The started process id is handed over so that the other end can be matched with it. A failed
    // try, whatever its reason, just leads to the next tick.
    if (app.client.Connect(app.helper, reason, refused)) {
        app.connected = true;
        // From here on the descriptor's source drives the window, and the retry timer ends.
        app.readSource = g_unix_fd_add(app.client.Descriptor(), G_IO_IN, OnToolInput, &app);
        return G_SOURCE_REMOVE;
    }
    if (++app.connectAttempts < kConnectAttempts) return G_SOURCE_CONTINUE;
    Finish(app, "Can't uninstall due to failure in process", "red");
    return G_SOURCE_REMOVE;
}

// A second uninstaller of the same user is refused (a lock held while this one runs).
bool TakeInstanceLock() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string directory = runtime && *runtime == '/' ? runtime : "/tmp";
    // The uid keeps the locks of different users apart when they share /tmp.
    const std::string path = directory + "/" + kConnectionName + "." + std::to_string(::getuid()) + ".lock";
    // O_NOFOLLOW refuses a symbolic link planted under this name. O_CLOEXEC matters for the lock:
    // a flock belongs to the open file, so a tool that inherited the descriptor would keep it
    // locked after this window closed. A file that cannot be opened is reported like a running
    // instance.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0;  // kept open until the end
}

// Takes the lock first, then validates the tool and starts it directly afterwards. Each failure
// passes through Finish, which enables the done button, and returns before any callback is set up.
void initiateUninstall(Uninstaller& app) {
    ShowStatus(app, "Uninstalling Orvalle Veyr Agent");
    gtk_widget_set_sensitive(app.doneBtn, FALSE);
    if (!TakeInstanceLock()) {
        LogFault("Connection name already registered");
        Finish(app, "It appears that another instance of the uninstaller is already running", "red");
        return;
    }
    const std::string helper = InstalledHelperPath();
    std::string reason;
    int exitStatus = -1;
    if (!ValidateHelper(helper, reason, exitStatus)) {
        LogFault("Removal tool did not pass validation: %d", exitStatus);
        Finish(app, "Can't uninstall due to failure in process", "red");
        return;
    }
    app.helper = StartHelperWithRights(helper);
    if (app.helper < 0) {
        LogFault("Could not launch OS X authorization tool, error: %d", errno);
        Finish(app, "Can't uninstall because authorization failed", "red");
        return;
    }
    // The watch reaps the child, so nothing else may wait for this pid. Both callbacks run only
    // once gtk_main is running, after this method has returned.
    g_child_watch_add(app.helper, OnHelperExit, &app);
    g_timeout_add(100, TryConnect, &app);
}

// Runs for the button and for Enter alike. The entry is emptied before the check, so a refused
// token has to be typed again in full.
void checkUninstallPassword(GtkWidget*, gpointer data) {
    auto& app = *static_cast<Uninstaller*>(data);
    GtkEntryBuffer* buffer = gtk_entry_get_buffer(GTK_ENTRY(app.uninstallPasswordText));
    std::string token = gtk_entry_buffer_get_text(buffer);
    ClearTokenEntry(app);
    bool ascii = token.size() <= kMaxTokenLength;
    // Accepts the bytes from space to tilde. Tab and newline must stay out because they separate
    // the fields and lines sent to the tool, and an accented letter fails because its UTF-8 bytes
    // are 0x80 or higher.
    for (const unsigned char c : token) ascii = ascii && c >= 0x20 && c < 0x7f;
    if (!ascii) {
        // Nothing is sent in this case, so the mistake uses up none of the tool's attempts.
        gtk_label_set_text(GTK_LABEL(app.uninstallPswdDescText), "The token holds only ASCII letters and digits");
    } else {
        // The token window stays open until the tool answers with "token-accepted" or
        // "token-refused".
        app.client.Send("token\t" + token);
    }
    OPENSSL_cleanse(token.data(), token.size());
}

// Also the handler for the closed main window. It only ends the main loop; the tool is sent no
// signal.
void DoneClicked(GtkWidget*, gpointer) { gtk_main_quit(); }

// Builds both windows up front and has to run before initiateUninstall, which writes to the status
// label straight away. The token window stays hidden until AskForToken shows it.
void BuildWindows(Uninstaller& app) {
    app.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(app.window), "Uninstall Orvalle Veyr Agent");
    gtk_window_set_default_size(GTK_WINDOW(app.window), 460, 150);
    gtk_window_set_position(GTK_WINDOW(app.window), GTK_WIN_POS_CENTER);
    g_signal_connect(app.window, "destroy", G_CALLBACK(DoneClicked), nullptr);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    gtk_container_set_border_width(GTK_CONTAINER(box), 16);
    gtk_container_add(GTK_CONTAINER(app.window), box);
    app.statusText = gtk_label_new("");
    gtk_widget_set_halign(app.statusText, GTK_ALIGN_START);
    gtk_label_set_line_wrap(GTK_LABEL(app.statusText), TRUE);
    app.progBar = gtk_progress_bar_new();
    app.doneBtn = gtk_button_new_with_label("Done");
    gtk_widget_set_halign(app.doneBtn, GTK_ALIGN_END);
    gtk_widget_set_sensitive(app.doneBtn, FALSE);
    g_signal_connect(app.doneBtn, "clicked", G_CALLBACK(DoneClicked), nullptr);
    gtk_box_pack_start(GTK_BOX(box), app.statusText, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), app.progBar, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(box), app.doneBtn, FALSE, FALSE, 0);

    app.uninstallPasswordWindow = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(app.uninstallPasswordWindow), "Uninstall Token");
    gtk_window_set_transient_for(GTK_WINDOW(app.uninstallPasswordWindow), GTK_WINDOW(app.window));
    gtk_window_set_position(GTK_WINDOW(app.uninstallPasswordWindow), GTK_WIN_POS_CENTER);
    gtk_window_set_default_size(GTK_WINDOW(app.uninstallPasswordWindow), 380, 120);
    // Hides the window instead of the default destruction, which would leave the stored widget
    // pointers dangling for the next AskForToken.
    g_signal_connect(app.uninstallPasswordWindow, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    GtkWidget* tokenBox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_container_set_border_width(GTK_CONTAINER(tokenBox), 14);
    gtk_container_add(GTK_CONTAINER(app.uninstallPasswordWindow), tokenBox);
    app.uninstallPswdDescText = gtk_label_new("Enter the uninstall token from your administrator:");
    gtk_widget_set_halign(app.uninstallPswdDescText, GTK_ALIGN_START);
    app.uninstallPasswordText = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(app.uninstallPasswordText), FALSE);
    // GTK counts characters here, while checkUninstallPassword counts bytes, so its own length
    // check is still needed.
    gtk_entry_set_max_length(GTK_ENTRY(app.uninstallPasswordText), static_cast<gint>(kMaxTokenLength));
    GtkWidget* confirm = gtk_button_new_with_label("Uninstall");
    gtk_widget_set_halign(confirm, GTK_ALIGN_END);
    g_signal_connect(confirm, "clicked", G_CALLBACK(checkUninstallPassword), &app);
    g_signal_connect(app.uninstallPasswordText, "activate", G_CALLBACK(checkUninstallPassword), &app);
    gtk_box_pack_start(GTK_BOX(tokenBox), app.uninstallPswdDescText, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(tokenBox), app.uninstallPasswordText, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(tokenBox), confirm, FALSE, FALSE, 0);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    gtk_init(&argc, &argv);
    // Lives on this stack frame until gtk_main has returned, which keeps the address held by the
    // callbacks valid.
    Uninstaller app;
    BuildWindows(app);
    gtk_widget_show_all(app.window);
    initiateUninstall(app);
    gtk_main();
    return 0;
}
