#pragma once
// The window drivers' command loop: one command per line of standard input, each answer written to
// standard output followed by a line "."; ends at the end of input or at the command "quit".

#include <gtk/gtk.h>

#include <functional>
#include <iostream>
#include <string>

namespace veyra::test {

// Saves a window (null: the whole screen) as PNG once pending drawing is done.
inline bool SaveScreenshot(GdkWindow* window, const std::string& path) {
    for (int i = 0; i < 50 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
    if (!window) window = gdk_get_default_root_window();
    GdkPixbuf* shot =
        gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window));
    const bool saved = shot && gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
    if (shot) g_object_unref(shot);
    return saved;
}

inline void RunCommandLoop(std::function<std::string(const std::string&)> run) {
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(
        input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP),
        +[](GIOChannel* channel, GIOCondition, gpointer data) -> gboolean {
            gchar* line = nullptr;
            gsize length = 0;
            if (g_io_channel_read_line(channel, &line, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            }
            std::string text(line, length);
            g_free(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            if (text == "quit") {
                std::cout << "bye\n.\n" << std::flush;
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            }
            const auto& command = *static_cast<std::function<std::string(const std::string&)>*>(data);
            std::cout << command(text) << "\n.\n" << std::flush;
            return G_SOURCE_CONTINUE;
        },
        &run);
    std::cout << "ready\n.\n" << std::flush;
    gtk_main();
    g_io_channel_unref(input);
}

}  // namespace veyra::test
