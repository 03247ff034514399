// veyra-setup: shows the user how an upgrade of the agent goes. The status application starts it
// when the agent installs an update; it polls "updater-results.txt" in the data directory (written
// by the agent's updater and its update script, as root) and shows the outcome. It only reads the
// file: the data directory is root's.

#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "paths/PathResolver.h"
#include "purge_us/UpgradeReport.h"

namespace {

using veyra::purge::UpgradeReading;

struct ReportWindow {
    GtkWidget* window = nullptr;
    GtkWidget* versionText = nullptr;
    GtkWidget* statusText = nullptr;
    GtkWidget* progressBar = nullptr;
    GtkWidget* closeButton = nullptr;
    guint pulseSource = 0;
    std::atomic<bool> stop{false};
    std::atomic<bool> succeeded{false};
    std::thread worker;
};

// One status change handed to the main thread.
struct StatusChange {
    ReportWindow* report;
    std::string text;
    bool final;
};

gboolean ApplyStatus(gpointer data) {
    std::unique_ptr<StatusChange> change(static_cast<StatusChange*>(data));
    ReportWindow* report = change->report;
    gtk_label_set_text(GTK_LABEL(report->statusText), change->text.c_str());
    std::printf("%s\n", change->text.c_str());  // every status shown, also on standard output
    if (change->final) {
        if (report->pulseSource != 0) g_source_remove(report->pulseSource);
        report->pulseSource = 0;
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(report->progressBar), 1.0);
        gtk_widget_set_sensitive(report->closeButton, TRUE);
    }
    return G_SOURCE_REMOVE;
}

gboolean Pulse(gpointer data) {
    gtk_progress_bar_pulse(GTK_PROGRESS_BAR(static_cast<ReportWindow*>(data)->progressBar));
    return G_SOURCE_CONTINUE;
}

void DoQuit(GtkWidget*, gpointer) { gtk_main_quit(); }

void WorkerThread(ReportWindow* report) {
    const std::string results = veyra::platform::DataDirectory() + "/" + veyra::purge::kUpdaterResultsName;
    auto environment = veyra::purge::FileUpgradeWatchEnvironment(results);
    environment.show = [report](const UpgradeReading& reading, bool final) {
        if (reading.outcome == veyra::purge::UpgradeOutcome::eSucceeded) report->succeeded = true;
        g_idle_add(ApplyStatus, new StatusChange{report, reading.status, final});
    };
    auto sleep = environment.sleep;
    environment.sleep = [report, sleep](std::chrono::milliseconds duration) {
        // Sleeps in short steps, so that closing the window does not wait for a whole second.
        for (auto slept = std::chrono::milliseconds(0); slept < duration && !report->stop;
             slept += std::chrono::milliseconds(100))
            sleep(std::chrono::milliseconds(100));
    };
    (void)veyra::purge::WatchUpgrade(environment, report->stop);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    gtk_init(&argc, &argv);
    ReportWindow report;
    report.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(report.window), "Orvalle Veyr Agent Upgrade");
    gtk_window_set_default_size(GTK_WINDOW(report.window), 440, 170);
    gtk_window_set_position(GTK_WINDOW(report.window), GTK_WIN_POS_CENTER);
    g_signal_connect(report.window, "destroy", G_CALLBACK(DoQuit), nullptr);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    gtk_container_set_border_width(GTK_CONTAINER(box), 16);
    gtk_container_add(GTK_CONTAINER(report.window), box);
    const std::string version = std::string("Version ") + VEYRA_AGENT_VERSION;
    report.versionText = gtk_label_new(version.c_str());
    gtk_widget_set_halign(report.versionText, GTK_ALIGN_START);
    report.statusText = gtk_label_new("");
    gtk_widget_set_halign(report.statusText, GTK_ALIGN_START);
    gtk_label_set_line_wrap(GTK_LABEL(report.statusText), TRUE);
    report.progressBar = gtk_progress_bar_new();
    report.closeButton = gtk_button_new_with_label("Close");
    gtk_widget_set_halign(report.closeButton, GTK_ALIGN_END);
    gtk_widget_set_sensitive(report.closeButton, FALSE);
    g_signal_connect(report.closeButton, "clicked", G_CALLBACK(DoQuit), nullptr);
    gtk_box_pack_start(GTK_BOX(box), report.versionText, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), report.statusText, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), report.progressBar, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(box), report.closeButton, FALSE, FALSE, 0);

    report.pulseSource = g_timeout_add(100, Pulse, &report);
    gtk_widget_show_all(report.window);
    report.worker = std::thread(WorkerThread, &report);
    gtk_main();
    report.stop = true;
    report.worker.join();
    return 0;
}
