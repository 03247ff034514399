#pragma once
// Where a widget is on the screen, for the windows' descriptions (a test's pointer is sent there).

#include <gtk/gtk.h>

#include <string>

namespace veyra::status {

// "x,y,width,height" of the widget on the screen; empty while it is not shown.
inline std::string ScreenBox(GtkWidget* widget) {
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    GdkWindow* window = gtk_widget_get_window(top);
    int x = 0, y = 0, originX = 0, originY = 0;
    if (!window || !gtk_widget_get_mapped(widget) || !gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y))
        return {};
    gdk_window_get_origin(window, &originX, &originY);
    return std::to_string(originX + x) + "," + std::to_string(originY + y) + "," +
           std::to_string(gtk_widget_get_allocated_width(widget)) + "," +
           std::to_string(gtk_widget_get_allocated_height(widget));
}

}  // namespace veyra::status
