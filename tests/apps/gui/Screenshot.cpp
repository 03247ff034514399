// Saves the whole X screen of $DISPLAY as a PNG file: veyra-screenshot <file.png>
#include <gtk/gtk.h>

#include <cstdio>

// Copies the root window's pixels into a pixbuf and writes them out as PNG; exits 2 for wrong
// arguments or no display, 1 when capture or saving fails.
int main(int argc, char** argv) {
    // The count is tested before GTK strips its own options, so `--display :1 a.png` (argc 4) is
    // refused.
    if (argc != 2 || !gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "usage: veyra-screenshot <file.png> (with a display)\n");
        return 2;
    }
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    if (shot == nullptr) return 1;
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(shot, argv[1], "png", &error, nullptr);
    if (!saved) std::fprintf(stderr, "veyra-screenshot: %s\n", error ? error->message : "save failed");
    // Does nothing when error is still null, as after a successful save.
    g_clear_error(&error);
    g_object_unref(shot);
    return saved ? 0 : 1;
}
