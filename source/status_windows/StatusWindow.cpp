/*
 * Builds the agent's status window in GTK 3 and keeps it in step with the agent through the
 * callbacks of a StatusWindowSource. News arrives in two ways: bus events refresh the message
 * rows, the update box and the reconnect button, while a one-second timer, running while the
 * window is mapped, polls the status text and colour. What to show is decided by the toolkit-free
 * helpers, and the window copies their answers into widgets. Diagnostic logs come from a loader
 * and return through the main loop. Widgets are touched throughout, so calls and bus events belong
 * on the GTK main thread.
 */
#include "status_windows/StatusWindow.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <sstream>

#include "logging/TraceLog.h"
#include "status_us/VeyraModel.h"
#include "status_us/VeyraModelWrapper.h"
#include "status_windows/DiagLogView.h"
#include "status_windows/StatusPresentation.h"
#include "status_windows/WidgetPlace.h"

namespace veyra::status {
namespace {

const char* const kCopyright =
    "Copyright (c) Orvalle, Inc. All rights reserved. This product is protected by copyright and "
    "international treaties. Unauthorized reproduction or distribution of this product, or any portion of "
    "it, may result in civil and criminal penalties.";
const char* const kLicenceSentence = "Use of this product is subject to the license agreement at ";
const char* const kLicenceAddress = "https://www.orvalle.com/legal/veyr-agent-license";

// A themed icon for each status-message image.
const char* ThemedIcon(const std::string& image) {
    if (image == "alert_octagon") return "dialog-error";
    if (image == "alert_outline") return "dialog-warning";
    // The other kinds get no icon: a null name leaves the icon cell of the row empty.
    return nullptr;
}

std::string Rgba(const BoxColour& c) {
    char text[96];
    std::snprintf(text, sizeof text, "rgba(%d,%d,%d,%.2f)", static_cast<int>(c.red * 255 + 0.5),
                  static_cast<int>(c.green * 255 + 0.5), static_cast<int>(c.blue * 255 + 0.5), c.alpha);
    return text;
}

// The GTK implementation behind StatusWindow::Create. It must be owned by a shared pointer before
// Build runs, because bus observers and log loads hold weak pointers to it. GTK signal handlers
// and the timer hold a plain pointer instead, which is why the destructor ends both.
class GtkStatusWindow final : public StatusWindow, public std::enable_shared_from_this<GtkStatusWindow> {
public:
    explicit GtkStatusWindow(StatusWindowSource source) : m_source(std::move(source)) {}
    ~GtkStatusWindow() override {
        // The timer holds a plain pointer to this object, so it has to go before the members do.
        // Destroying a mapped window also emits "unmap", which calls StopTimer again; that second
        // call finds no timer and does nothing.
        StopTimer();
        *m_alive = false;
        // GTK holds its own reference to a top-level window, so it must be destroyed explicitly;
        // the child widgets go with it. The pointer is null if Build never ran.
        if (m_window) gtk_widget_destroy(m_window);
    }

    void Build(ModelEventBus& bus);
    void Present() override;
    void SelectPage(int page) override;
    GtkWidget* Widget() override { return m_window; }
    std::string Describe() override;

private:
    GtkWidget* BuildStatusPage();
    GtkWidget* BuildSupportPage();
    GtkWidget* BuildAboutPage();
    void UpdateStatus();
    void UpdateReconnectButton(bool connected);
    void ReloadStatusMessages();
    void ApplyUpdateBox();
    void RefreshDiagLogs();
    void ShowDiagLogs(const DiagLogContent& content);
    void Find(bool forward);
    void StartTimer();
    void StopTimer();

    // The callbacks are called without testing whether they are set, so a source must fill in all
    // those the window uses.
    StatusWindowSource m_source;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    // The widget pointers below are filled in by Build and its page builders. They are borrowed
    // from the window's widget tree and stay usable until the destructor destroys it, since
    // closing the window merely hides it.
    GtkWidget* m_window = nullptr;
    GtkWidget* m_tabs = nullptr;
    GtkWidget* m_stack = nullptr;
    GtkWidget* m_statusBox = nullptr;
    GtkCssProvider* m_statusCss = nullptr;
    GtkWidget* m_statusText = nullptr;
    GtkListStore* m_messages = nullptr;
    GtkWidget* m_authenticating = nullptr;
    GtkWidget* m_authSpinner = nullptr;
    GtkWidget* m_reconnect = nullptr;
    GtkWidget* m_updateBox = nullptr;
    GtkWidget* m_updateInfo = nullptr;
    GtkWidget* m_updateButton = nullptr;
    GtkWidget* m_downloading = nullptr;
    GtkWidget* m_progressText = nullptr;
    GtkWidget* m_downloadSpinner = nullptr;
    GtkWidget* m_diagText = nullptr;
    GtkWidget* m_diagScroller = nullptr;
    GtkWidget* m_refresh = nullptr;
    GtkWidget* m_searchBar = nullptr;
    GtkWidget* m_searchEntry = nullptr;
    GtkWidget* m_version = nullptr;
    GtkWidget* m_installationID = nullptr;
    // The GLib source id of the status timer; 0 means that none is running, as GLib never gives
    // out 0.
    guint m_timer = 0;
    UpdateBox m_update;
    DiagLogLoader m_loader;
    // The page last shown. It starts at the page Build selects, so that first selection does not
    // count as a change.
    int m_page = 0;
    // The colour last loaded into m_statusCss, empty until the first UpdateStatus, which therefore
    // always loads one.
    std::string m_statusColour;
};

// The label comes back with a floating reference, which the container it is packed into takes
// over, so callers do not free it.
GtkWidget* Label(const std::string& text, bool wrap = false) {
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_line_wrap(GTK_LABEL(label), wrap);
    return label;
}

// Creates the widgets first and subscribes to the bus last, so an event cannot reach a handler
// whose widgets are still null. It needs an owning shared pointer, since shared_from_this throws
// without one. The window itself stays hidden until Present.
void GtkStatusWindow::Build(ModelEventBus& bus) {
    VEYRA_TRACE(logging::eLogInfo, "Starting viewDidLoad");
    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(m_window), "Veyr Agent");
    gtk_window_set_default_size(GTK_WINDOW(m_window), 640, 440);
    // Closing hides the window instead of destroying it. The widget pointers stay valid, and a
    // later Present brings the same window back with its page and log text.
    g_signal_connect(m_window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    // Mapping and unmapping drive the timer, so a hidden window does not poll the agent.
    g_signal_connect(m_window, "map",
                     G_CALLBACK(+[](GtkWidget*, gpointer self) { static_cast<GtkStatusWindow*>(self)->StartTimer(); }),
                     this);
    g_signal_connect(m_window, "unmap",
                     G_CALLBACK(+[](GtkWidget*, gpointer self) { static_cast<GtkStatusWindow*>(self)->StopTimer(); }),
                     this);

    GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    m_tabs = gtk_list_box_new();
    gtk_widget_set_name(m_tabs, "tabs");
    const char* names[] = {"Status", "Support", "About"};
    const char* icons[] = {"dialog-information", "help-browser", "help-about"};
    // The row index is the page number. The order here must match the page names in SelectPage and
    // the tab names in Describe.
    for (int i = 0; i < 3; ++i) {
        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        gtk_container_set_border_width(GTK_CONTAINER(row), 8);
        gtk_box_pack_start(GTK_BOX(row), gtk_image_new_from_icon_name(icons[i], GTK_ICON_SIZE_LARGE_TOOLBAR), FALSE,
                           FALSE, 0);
        gtk_box_pack_start(GTK_BOX(row), Label(names[i]), FALSE, FALSE, 0);
        gtk_list_box_insert(GTK_LIST_BOX(m_tabs), row, -1);
    }
    // The row is null when the selection is cleared; the page then stays as it is.
    g_signal_connect(m_tabs, "row-selected", G_CALLBACK(+[](GtkListBox*, GtkListBoxRow* row, gpointer self) {
                         if (row) static_cast<GtkStatusWindow*>(self)->SelectPage(gtk_list_box_row_get_index(row));
                     }),
                     this);
    gtk_box_pack_start(GTK_BOX(outer), m_tabs, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(outer), gtk_separator_new(GTK_ORIENTATION_VERTICAL), FALSE, FALSE, 0);
    m_stack = gtk_stack_new();
    gtk_stack_add_named(GTK_STACK(m_stack), BuildStatusPage(), "status");
    gtk_stack_add_named(GTK_STACK(m_stack), BuildSupportPage(), "support");
    gtk_stack_add_named(GTK_STACK(m_stack), BuildAboutPage(), "about");
    gtk_box_pack_start(GTK_BOX(outer), m_stack, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(m_window), outer);
    // Shows the contents but not the window, which waits for Present. The update box opts out of
    // this call and stays hidden until ApplyUpdateBox shows it.
    gtk_widget_show_all(outer);
    // Selecting a row runs SelectPage at once through "row-selected", and that needs m_stack with
    // its pages in place, so this comes after they are added.
    gtk_list_box_select_row(GTK_LIST_BOX(m_tabs), gtk_list_box_get_row_at_index(GTK_LIST_BOX(m_tabs), 0));

    // The observers hold a weak pointer so that the bus does not keep the window alive. An event
    // that arrives after the window is gone finds nothing to lock and is dropped.
    std::weak_ptr<GtkStatusWindow> weak = shared_from_this();
    // The bus is captured by reference, which holds because this helper is used only while Build
    // runs. The observer handed to the bus captures just the weak pointer and its own copy of the
    // handler.
    auto on = [&bus, weak](const char* name, std::function<void(GtkStatusWindow&, const UserInfo&)> handler) {
        bus.AddObserver(name, [weak, handler](const std::string&, const UserInfo& info) {
            if (auto self = weak.lock()) handler(*self, info);
        });
    };
    on(kVeyraUpdateMessages, [](GtkStatusWindow& w, const UserInfo&) { w.ReloadStatusMessages(); });
    // Version news is the moment an offer may appear or vanish. Refresh decides whether the state
    // changes, and ApplyUpdateBox then copies the result to the widgets; the handlers below follow
    // the same two steps.
    on(kVeyraVerInfoReceived, [](GtkStatusWindow& w, const UserInfo&) {
        w.m_update.Refresh(w.m_source.updateOffered(), w.m_source.updateVersion());
        w.ApplyUpdateBox();
    });
    // The error text is read from the source now, because the event's own data is not used. A
    // failure while the box is hidden changes nothing on the screen.
    on(kVeyraUpdaterFailed, [](GtkStatusWindow& w, const UserInfo&) {
        w.m_update.Failed(w.m_source.updaterErrorDescription());
        w.ApplyUpdateBox();
    });
    on(kVeyraUpdaterDownloadSucceeded, [](GtkStatusWindow& w, const UserInfo&) {
        w.m_update.DownloadSucceeded();
        w.ApplyUpdateBox();
    });
    // The event carries the new connection state, so it is used instead of asking the source. "1"
    // and "true" count as connected; another value or a missing key counts as disconnected.
    on(kVeyraDCommConnChanged, [](GtkStatusWindow& w, const UserInfo& info) {
        const auto found = info.find(kConnectedKey);
        w.UpdateReconnectButton(found != info.end() && (found->second == "1" || found->second == "true"));
    });
    // Does the same as a click on the Update button, with the same check, so it has no effect
    // unless an update is on offer.
    on(kVeyraEmulateUpdateClick, [](GtkStatusWindow& w, const UserInfo&) {
        if (w.m_update.StartDownload()) {
            w.ApplyUpdateBox();
            w.m_source.downloadUpdater();
        }
    });
}

GtkWidget* GtkStatusWindow::BuildStatusPage() {
    GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_container_set_border_width(GTK_CONTAINER(page), 12);
    m_statusBox = gtk_event_box_new();
    // This name is the CSS id in the rule that UpdateStatus writes. Changing one without the other
    // leaves the box without its colour.
    gtk_widget_set_name(m_statusBox, "connection-status");
    m_statusCss = gtk_css_provider_new();
    // The provider is attached to this one widget's style context, so reloading its rule does not
    // restyle the rest of the window.
    gtk_style_context_add_provider(gtk_widget_get_style_context(m_statusBox), GTK_STYLE_PROVIDER(m_statusCss),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    m_statusText = Label("", true);
    gtk_widget_set_margin_start(m_statusText, 10);
    gtk_widget_set_margin_end(m_statusText, 10);
    gtk_widget_set_margin_top(m_statusText, 8);
    gtk_widget_set_margin_bottom(m_statusText, 8);
    gtk_container_add(GTK_CONTAINER(m_statusBox), m_statusText);
    gtk_box_pack_start(GTK_BOX(page), m_statusBox, FALSE, FALSE, 0);

    // Column 0 holds the themed icon name, which may be null, and column 1 the message. The two
    // view columns below and the reads in Describe rely on these numbers.
    m_messages = gtk_list_store_new(2, G_TYPE_STRING, G_TYPE_STRING);
    GtkWidget* table = gtk_tree_view_new_with_model(GTK_TREE_MODEL(m_messages));
    gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(table), FALSE);
    gtk_tree_view_append_column(
        GTK_TREE_VIEW(table),
        gtk_tree_view_column_new_with_attributes("icon", gtk_cell_renderer_pixbuf_new(), "icon-name", 0, nullptr));
    GtkCellRenderer* text = gtk_cell_renderer_text_new();
    // Long messages break between words at 420 pixels, so a row grows in height instead of
    // widening the table.
    g_object_set(text, "wrap-mode", PANGO_WRAP_WORD, "wrap-width", 420, nullptr);
    gtk_tree_view_append_column(GTK_TREE_VIEW(table),
                                gtk_tree_view_column_new_with_attributes("msg", text, "text", 1, nullptr));
    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(scroller), table);
    gtk_box_pack_start(GTK_BOX(page), scroller, TRUE, TRUE, 0);

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    m_authenticating = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    m_authSpinner = gtk_spinner_new();
    gtk_box_pack_start(GTK_BOX(m_authenticating), m_authSpinner, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(m_authenticating), Label("Authenticating..."), FALSE, FALSE, 0);
    // Spins from the start; UpdateStatus stops and hides it when it first sees the connected
    // status.
    gtk_spinner_start(GTK_SPINNER(m_authSpinner));
    gtk_box_pack_start(GTK_BOX(row), m_authenticating, FALSE, FALSE, 0);
    m_reconnect = gtk_button_new_with_label("Reconnect");
    // One callback serves both titles of the button, "Reconnect" and "Enable"; telling them apart
    // is left to the source.
    g_signal_connect(m_reconnect, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                         static_cast<GtkStatusWindow*>(self)->m_source.reconnectOrEnable();
                     }),
                     this);
    gtk_box_pack_end(GTK_BOX(row), m_reconnect, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page), row, FALSE, FALSE, 0);

    m_updateBox = gtk_frame_new(nullptr);
    GtkWidget* update = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_container_set_border_width(GTK_CONTAINER(update), 6);
    m_updateInfo = Label("", true);
    gtk_box_pack_start(GTK_BOX(update), m_updateInfo, TRUE, TRUE, 0);
    m_downloading = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    m_downloadSpinner = gtk_spinner_new();
    m_progressText = Label("");
    gtk_box_pack_start(GTK_BOX(m_downloading), m_downloadSpinner, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(m_downloading), m_progressText, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(update), m_downloading, TRUE, TRUE, 0);
    m_updateButton = gtk_button_new_with_label("Update");
    g_signal_connect(m_updateButton, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                         auto* self = static_cast<GtkStatusWindow*>(data);
                         // StartDownload succeeds only from the offered state, so a second click
                         // cannot start a second download. The state moves to downloading before
                         // the source is called: if success were reported during that call with
                         // the box still in offered, DownloadSucceeded would ignore it.
                         if (self->m_update.StartDownload()) {
                             self->ApplyUpdateBox();
                             self->m_source.downloadUpdater();
                         }
                     }),
                     this);
    gtk_box_pack_end(GTK_BOX(update), m_updateButton, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(m_updateBox), update);
    gtk_box_pack_end(GTK_BOX(page), m_updateBox, FALSE, FALSE, 0);
    // Keeps the box out of the show_all in Build; otherwise an empty frame would appear before any
    // update is offered.
    gtk_widget_set_no_show_all(m_updateBox, TRUE);
    gtk_widget_set_no_show_all(m_downloading, TRUE);
    return page;
}

// Builds the log view with its search bar and buttons, but loads no log. The text arrives when
// SelectPage first changes to this page or the Refresh button is clicked.
GtkWidget* GtkStatusWindow::BuildSupportPage() {
    GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_container_set_border_width(GTK_CONTAINER(page), 12);
    m_searchBar = gtk_search_bar_new();
    m_searchEntry = gtk_search_entry_new();
    gtk_container_add(GTK_CONTAINER(m_searchBar), m_searchEntry);
    gtk_search_bar_connect_entry(GTK_SEARCH_BAR(m_searchBar), GTK_ENTRY(m_searchEntry));
    gtk_search_bar_set_show_close_button(GTK_SEARCH_BAR(m_searchBar), TRUE);
    // Typing searches from the top of the log, so a longer search text can still match at the
    // place already found.
    g_signal_connect(
        m_searchEntry, "search-changed",
        G_CALLBACK(+[](GtkSearchEntry*, gpointer self) { static_cast<GtkStatusWindow*>(self)->Find(false); }), this);
    // Enter goes on from the current match to the next one.
    g_signal_connect(m_searchEntry, "activate",
                     G_CALLBACK(+[](GtkEntry*, gpointer self) { static_cast<GtkStatusWindow*>(self)->Find(true); }),
                     this);
    gtk_box_pack_start(GTK_BOX(page), m_searchBar, FALSE, FALSE, 0);
    m_diagText = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(m_diagText), FALSE);
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(m_diagText));
    // ShowDiagLogs looks up these tags by name, so a renamed tag must be renamed there as well.
    gtk_text_buffer_create_tag(buffer, "heading", "weight", PANGO_WEIGHT_BOLD, "size-points", 12.0, nullptr);
    gtk_text_buffer_create_tag(buffer, "line", "family", "Courier", "size-points", 12.0, "foreground",
                               "rgba(0,0,0,0.9)", nullptr);
    gtk_text_buffer_create_tag(buffer, "large", "family", "Courier", "size-points", 14.0, "foreground",
                               "rgba(0,0,0,0.9)", nullptr);
    // Why files are missing from the view: wrapped to the page, unlike the log lines.
    gtk_text_buffer_create_tag(buffer, "notice", "weight", PANGO_WEIGHT_BOLD, "foreground", "rgb(160,0,0)", "wrap-mode",
                               GTK_WRAP_WORD, nullptr);
    // Log lines keep their length: a long one scrolls sideways, with a scroll bar that stays shown.
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(m_diagText), GTK_WRAP_NONE);
    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    m_diagScroller = scroller;
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(scroller), FALSE);
    gtk_container_add(GTK_CONTAINER(scroller), m_diagText);
    gtk_box_pack_start(GTK_BOX(page), scroller, TRUE, TRUE, 0);
    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    GtkWidget* find = gtk_button_new_with_label("Find");
    g_signal_connect(find, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                         auto* w = static_cast<GtkStatusWindow*>(self);
                         // The bar is opened before the entry is given the focus, as an entry
                         // inside a closed bar is not there to type in.
                         gtk_search_bar_set_search_mode(GTK_SEARCH_BAR(w->m_searchBar), TRUE);
                         gtk_widget_grab_focus(w->m_searchEntry);
                     }),
                     this);
    GtkWidget* refresh = gtk_button_new_with_label("Refresh");
    // Kept so that Describe can report where the button is on the screen.
    m_refresh = refresh;
    g_signal_connect(
        refresh, "clicked",
        G_CALLBACK(+[](GtkButton*, gpointer self) { static_cast<GtkStatusWindow*>(self)->RefreshDiagLogs(); }), this);
    GtkWidget* help = gtk_button_new_with_label("Diagnostics help");
    g_signal_connect(help, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                         static_cast<GtkStatusWindow*>(self)->m_source.openDiagnosticsHelp();
                     }),
                     this);
    gtk_box_pack_start(GTK_BOX(buttons), find, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(buttons), refresh, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(buttons), help, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page), buttons, FALSE, FALSE, 0);
    return page;
}

GtkWidget* GtkStatusWindow::BuildAboutPage() {
    GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    gtk_container_set_border_width(GTK_CONTAINER(page), 12);
    // Read once while the window is built, so the version line keeps this value for the window's
    // lifetime.
    m_version = Label(VersionLine(m_source.dottedVersion()));
    // Left empty on purpose: Present takes an empty label as a sign that the ID has still to be
    // fetched.
    m_installationID = Label("");
    gtk_box_pack_start(GTK_BOX(page), m_version, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page), m_installationID, FALSE, FALSE, 0);
    GtkWidget* frame = gtk_frame_new(nullptr);
    GtkWidget* copyright = Label(kCopyright, true);
    gtk_widget_set_margin_start(copyright, 8);
    gtk_widget_set_margin_end(copyright, 8);
    gtk_container_add(GTK_CONTAINER(frame), copyright);
    gtk_box_pack_start(GTK_BOX(page), frame, FALSE, FALSE, 0);
    GtkWidget* licence = Label("", true);
    // The tags stand in the format string and stay markup, while the arguments are escaped, so an
    // ampersand in the address could not break the label. The result is newly allocated; the label
    // keeps its own copy, and the string is freed here.
    gchar* markup =
        g_markup_printf_escaped("%s<a href=\"%s\"><span foreground=\"blue\" underline=\"double\">%s</span></a>",
                                kLicenceSentence, kLicenceAddress, kLicenceAddress);
    gtk_label_set_markup(GTK_LABEL(licence), markup);
    g_free(markup);
    gtk_box_pack_start(GTK_BOX(page), licence, FALSE, FALSE, 0);
    return page;
}

// Brings the contents up to date before the window is raised, so a window that was hidden does not
// open with old rows or an old offer. It works the same for a window already on screen, where no
// "map" signal would start a refresh.
void GtkStatusWindow::Present() {
    UpdateReconnectButton(m_source.connectedToAgent());
    ReloadStatusMessages();
    const char* shown = gtk_label_get_text(GTK_LABEL(m_installationID));
    // The ID is fetched again while the label is empty or says "N/A", so an ID that becomes known
    // later is picked up at the next Present. A real ID, once shown, is not asked for again.
    if (!*shown || std::string(shown).find("N/A") != std::string::npos)
        gtk_label_set_text(GTK_LABEL(m_installationID), InstallationIDLine(m_source.installationID()).c_str());
    m_update.Refresh(m_source.updateOffered(), m_source.updateVersion());
    ApplyUpdateBox();
    gtk_window_present(GTK_WINDOW(m_window));
}

// Serves both callers in code and clicks on the list. A call from code first moves the list's
// selection, and the signal from that brings control back here with the row already selected; the
// second pass switches the page. This keeps the list and the stack in agreement.
void GtkStatusWindow::SelectPage(int page) {
    if (page < 0 || page > 2) return;
    GtkListBoxRow* row = gtk_list_box_get_row_at_index(GTK_LIST_BOX(m_tabs), page);
    if (gtk_list_box_get_selected_row(GTK_LIST_BOX(m_tabs)) != row) {
        gtk_list_box_select_row(GTK_LIST_BOX(m_tabs), row);  // comes back here through row-selected
        return;
    }
    const char* names[] = {"status", "support", "about"};
    gtk_stack_set_visible_child_name(GTK_STACK(m_stack), names[page]);
    const bool changed = page != m_page;
    m_page = page;
    // Logs load on arriving at the Support page, not when it is selected again while showing; the
    // Refresh button covers that case.
    if (page == 1 && changed) RefreshDiagLogs();
}

// Runs each second from the timer, when the timer starts and after the message rows are reloaded.
// It reads the source afresh each time, which is what makes the connected time count up.
void GtkStatusWindow::UpdateStatus() {
    const int64_t status = m_source.connectionStatus();
    const VeyraStatus current = m_source.currentStatus();
    const auto look = StatusLookFor(status, m_source.currentSettings(),
                                    ConnectedStatusText(current.connectTime, std::chrono::system_clock::now()));
    gtk_label_set_text(GTK_LABEL(m_statusText), look.text.c_str());
    const std::string colour = Rgba(look.colour);
    // The style is reloaded when the colour differs from the last one, not at every tick. Loading
    // replaces the provider's earlier rule, so old colours do not pile up.
    if (colour != m_statusColour) {
        m_statusColour = colour;
        const std::string css = "#connection-status { background-color: " + colour + "; }";
        gtk_css_provider_load_from_data(m_statusCss, css.c_str(), -1, nullptr);
    }
    // The visibility test reads the widget's own flag, not whether it is on screen, so the spinner
    // is stopped once even if another page is showing, and later ticks skip this block.
    if (status == eConnected && gtk_widget_get_visible(m_authenticating)) {
        gtk_spinner_stop(GTK_SPINNER(m_authSpinner));
        gtk_widget_hide(m_authenticating);
    }
    UpdateReconnectButton(m_source.connectedToAgent());
}

// The connection state is a parameter because the event handler already has it from the event,
// while the other callers ask the source. The remaining inputs are read here.
void GtkStatusWindow::UpdateReconnectButton(bool connected) {
    const auto look = ReconnectButtonFor(connected, m_source.currentlyDisabled(),
                                         m_source.currentSettings().Allows(eAllowUsersToReconnect));
    gtk_button_set_label(GTK_BUTTON(m_reconnect), look.title.c_str());
    gtk_widget_set_sensitive(m_reconnect, look.enabled);
    // Null removes the tooltip, so a hint from an earlier state does not linger on the button.
    gtk_widget_set_tooltip_text(m_reconnect, look.tooltip.empty() ? nullptr : look.tooltip.c_str());
}

// Rebuilds the table from nothing. Without a message list BuildStatusRows returns no value and the
// table stays empty, without even the extension's row. The status is refreshed at the end, so the
// rows and the coloured box are updated together.
void GtkStatusWindow::ReloadStatusMessages() {
    gtk_list_store_clear(m_messages);
    if (const auto rows = BuildStatusRows(m_source.currentStatus(), m_source.extension())) {
        for (const auto& row : *rows) {
            GtkTreeIter iter;
            gtk_list_store_append(m_messages, &iter);
            // Column and value pairs, closed by -1. The store copies both strings, so they need
            // not outlive this loop.
            gtk_list_store_set(m_messages, &iter, 0, ThemedIcon(MessageIconName(row.type)), 1, row.message.c_str(), -1);
        }
    }
    UpdateStatus();
}

// Copies the box's current Look to the widgets. It does not change the state, so it must be called
// after each step of m_update for the user to see it.
void GtkStatusWindow::ApplyUpdateBox() {
    const auto look = m_update.Look();
    gtk_widget_set_visible(m_updateBox, look.boxVisible);
    // The contents were skipped by the show_all in Build, so they are shown here. This must come
    // before the info label's visibility is set, because it would show that label again while a
    // download hides it.
    if (look.boxVisible) gtk_widget_show_all(gtk_bin_get_child(GTK_BIN(m_updateBox)));
    gtk_label_set_text(GTK_LABEL(m_updateInfo), look.infoText.c_str());
    gtk_widget_set_visible(m_updateInfo, look.infoVisible);
    gtk_widget_set_sensitive(m_updateButton, look.buttonEnabled);
    gtk_widget_set_visible(m_downloading, look.downloadingVisible);
    if (look.downloadingVisible) gtk_widget_show_all(m_downloading);
    gtk_label_set_text(GTK_LABEL(m_progressText), look.progressText.c_str());
    if (look.spinning)
        gtk_spinner_start(GTK_SPINNER(m_downloadSpinner));
    else
        gtk_spinner_stop(GTK_SPINNER(m_downloadSpinner));
}

// Carries one load's result to the main loop. The idle source owns it, and the weak pointer lets
// the window go away while a result is still waiting.
struct LoadedLogs {
    std::weak_ptr<GtkStatusWindow> window;
    DiagLogContent content;
};

void GtkStatusWindow::RefreshDiagLogs() {
    std::weak_ptr<GtkStatusWindow> weak = shared_from_this();
    // The callback passes the content on without locking the window. g_idle_add_full may be called
    // from any thread, so wherever the loader reports from, the window is locked and its widgets
    // are touched on the main loop.
    m_loader.Start(m_source.appDataDirectory(), [weak](DiagLogContent content) {
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            +[](gpointer data) -> gboolean {
                auto* loaded = static_cast<LoadedLogs*>(data);
                if (auto self = loaded->window.lock()) self->ShowDiagLogs(loaded->content);
                // Runs once. The destroy function at the end of the call then frees the carrier,
                // and GLib calls it as well if the source is removed before it ran, so the content
                // is not lost.
                return G_SOURCE_REMOVE;
            },
            new LoadedLogs{weak, std::move(content)}, +[](gpointer data) { delete static_cast<LoadedLogs*>(data); });
    });
}

void GtkStatusWindow::ShowDiagLogs(const DiagLogContent& content) {
    // Leaves before the buffer is cleared, so an unchanged log keeps its text, its scroll position
    // and the user's selection.
    if (content.kind == DiagLogContent::Kind::eUnchanged) return;
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(m_diagText));
    gtk_text_buffer_set_text(buffer, "", 0);
    GtkTextIter end;
    // Oversized logs are replaced by one message in the larger type; the notice and the blocks are
    // not looked at.
    if (content.kind == DiagLogContent::Kind::eTooLarge) {
        gtk_text_buffer_get_end_iter(buffer, &end);
        gtk_text_buffer_insert_with_tags_by_name(buffer, &end, kLargeLogMessage, -1, "large", nullptr);
        return;
    }
    if (!content.notice.empty()) {
        gtk_text_buffer_get_end_iter(buffer, &end);
        const std::string notice = content.notice + "\n\n";
        gtk_text_buffer_insert_with_tags_by_name(buffer, &end, notice.c_str(), -1, "notice", nullptr);
    }
    for (const auto& block : content.blocks) {
        gtk_text_buffer_get_end_iter(buffer, &end);
        gtk_text_buffer_insert_with_tags_by_name(buffer, &end, block.heading.c_str(), -1, "heading", nullptr);
        gtk_text_buffer_get_end_iter(buffer, &end);
        gtk_text_buffer_insert_with_tags_by_name(buffer, &end, block.body.c_str(), -1, "line", nullptr);
    }
    gtk_text_buffer_get_end_iter(buffer, &end);
    // Scrolls to the newest lines at the end. A mark is used because line heights of text just
    // inserted are worked out later, and a scroll by iterator could aim at the wrong place. The
    // mark has no name, and deleting it keeps refreshes from piling marks up in the buffer.
    GtkTextMark* mark = gtk_text_buffer_create_mark(buffer, nullptr, &end, FALSE);
    gtk_text_view_scroll_mark_onscreen(GTK_TEXT_VIEW(m_diagText), mark);
    gtk_text_buffer_delete_mark(buffer, mark);
}

// Selects the next match and scrolls to it. With matches at 10 and 50 for a five-letter word,
// typing selects 10 to 15, Enter searches from 15 and finds 50, and Enter again searches from 55,
// finds nothing and wraps to 10.
void GtkStatusWindow::Find(bool forward) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(m_diagText));
    const char* needle = gtk_entry_get_text(GTK_ENTRY(m_searchEntry));
    // An empty search text leaves the present selection alone.
    if (!*needle) return;
    GtkTextIter from, start, end;
    // The test does the work here: it sets "from" to the end of the selection, so the current
    // match is not found again. Without a selection the search starts at the top.
    if (forward && gtk_text_buffer_get_selection_bounds(buffer, &start, &from)) {
    } else {
        gtk_text_buffer_get_start_iter(buffer, &from);
    }
    const auto flags = static_cast<GtkTextSearchFlags>(GTK_TEXT_SEARCH_CASE_INSENSITIVE | GTK_TEXT_SEARCH_TEXT_ONLY);
    if (!gtk_text_iter_forward_search(&from, needle, flags, &start, &end, nullptr)) {
        gtk_text_buffer_get_start_iter(buffer, &from);
        // The second search covers the whole log, so failing here means there is no match, and the
        // earlier selection stays.
        if (!gtk_text_iter_forward_search(&from, needle, flags, &start, &end, nullptr)) return;
    }
    gtk_text_buffer_select_range(buffer, &start, &end);
    gtk_text_view_scroll_to_iter(GTK_TEXT_VIEW(m_diagText), &start, 0.1, FALSE, 0, 0);
}

void GtkStatusWindow::StartTimer() {
    // A second timer would overwrite the id of the first, which could then no longer be stopped.
    if (m_timer) return;
    // Updates at once, as the first tick is a full second away.
    UpdateStatus();
    m_timer = g_timeout_add(
        1000,
        +[](gpointer self) -> gboolean {
            static_cast<GtkStatusWindow*>(self)->UpdateStatus();
            return G_SOURCE_CONTINUE;
        },
        this);
}

void GtkStatusWindow::StopTimer() {
    // The id is cleared below, so a repeated call does not ask GLib to remove a source that no
    // longer exists.
    if (m_timer) g_source_remove(m_timer);
    m_timer = 0;
}

// Reads back from the widgets rather than from the source, so the "name=value" lines tell what the
// window really shows. The log, the box colour and the positions are included.
std::string GtkStatusWindow::Describe() {
    std::ostringstream out;
    out << "page=" << m_page << "\n";
    out << "status=" << gtk_label_get_text(GTK_LABEL(m_statusText)) << "\n";
    out << "statusColour=" << m_statusColour << "\n";
    out << "reconnect=" << gtk_button_get_label(GTK_BUTTON(m_reconnect))
        << (gtk_widget_get_sensitive(m_reconnect) ? " enabled" : " disabled") << "\n";
    gchar* tooltip = gtk_widget_get_tooltip_text(m_reconnect);
    out << "reconnectTooltip=" << (tooltip ? tooltip : "") << "\n";
    g_free(tooltip);
    out << "authenticating=" << (gtk_widget_get_visible(m_authenticating) ? 1 : 0) << "\n";
    GtkTreeIter iter;
    for (gboolean more = gtk_tree_model_get_iter_first(GTK_TREE_MODEL(m_messages), &iter); more;
         more = gtk_tree_model_iter_next(GTK_TREE_MODEL(m_messages), &iter)) {
        gchar *icon = nullptr, *text = nullptr;
        // The model hands out copies of both strings, freed below; a row without an icon is
        // written as "-".
        gtk_tree_model_get(GTK_TREE_MODEL(m_messages), &iter, 0, &icon, 1, &text, -1);
        out << "row=" << (icon ? icon : "-") << "|" << (text ? text : "") << "\n";
        g_free(icon);
        g_free(text);
    }
    // The label holds either the offer or, after a failure, the error text, so this line tells the
    // two apart.
    out << "update=" << (gtk_widget_get_visible(m_updateBox) ? gtk_label_get_text(GTK_LABEL(m_updateInfo)) : "hidden")
        << "\n";
    out << "version=" << gtk_label_get_text(GTK_LABEL(m_version)) << "\n";
    out << "installationID=" << gtk_label_get_text(GTK_LABEL(m_installationID)) << "\n";
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(m_diagText));
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* log = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    std::string logText = log;
    g_free(log);
    // Line breaks become "|" so that the whole log fits on one line of the output.
    for (auto& c : logText)
        if (c == '\n') c = '|';
    out << "log=" << logText << "\n";
    out << "logLoading=" << (m_loader.Running() ? 1 : 0) << "\n";
    // The sideways scrolling of the log: the lines' width, the width shown, and whether the bar shows.
    GtkAdjustment* sideways = gtk_scrolled_window_get_hadjustment(GTK_SCROLLED_WINDOW(m_diagScroller));
    GtkWidget* bar = gtk_scrolled_window_get_hscrollbar(GTK_SCROLLED_WINDOW(m_diagScroller));
    // The log can be scrolled sideways when the first number, the full width, is greater than the
    // second, the width shown.
    out << "logWidth=" << static_cast<long>(gtk_adjustment_get_upper(sideways)) << "\n";
    out << "logShownWidth=" << static_cast<long>(gtk_adjustment_get_page_size(sideways)) << "\n";
    out << "logScrollBar=" << (bar && gtk_widget_get_mapped(bar) ? 1 : 0) << "\n";
    out << "place.log=" << ScreenBox(m_diagScroller) << "\n";
    // Where the parts a user points at are on the screen.
    out << "place.statusBox=" << ScreenBox(m_statusBox) << "\n";
    const char* tabs[] = {"Status", "Support", "About"};
    for (int i = 0; i < 3; ++i)
        out << "place." << tabs[i] << "="
            << ScreenBox(GTK_WIDGET(gtk_list_box_get_row_at_index(GTK_LIST_BOX(m_tabs), i))) << "\n";
    out << "place.Refresh=" << ScreenBox(m_refresh) << "\n";
    return out.str();
}

}  // namespace

// Fills a source from the shared model wrapper. The callbacks ask it at the time of the call, so
// the window sees current values; the last four come from the caller.
StatusWindowSource ModelStatusWindowSource(std::function<VeyraStatus()> currentStatus,
                                           std::function<SettingsUsedByUI()> currentSettings,
                                           std::function<void()> reconnectOrEnable,
                                           std::function<void()> openDiagnosticsHelp) {
    // The lambdas capture the instance itself, not this local name, so they stay valid after the
    // return for as long as the instance lives.
    auto& m = VeyraModelWrapper::sharedInstance();
    StatusWindowSource source;
    source.connectionStatus = [&m] { return m.GetConnectionStatus(); };
    source.connectedToAgent = [&m] { return m.ConnectedToDaemon(); };
    source.currentlyDisabled = [&m] { return m.CurrentlyDisabled(); };
    source.updateOffered = [&m] { return m.ShouldShowUpdateUI(); };
    source.updateVersion = [&m] { return m.GetUpdateVerString(); };
    source.downloadUpdater = [&m] { m.DownloadUpdater(); };
    source.updaterErrorDescription = [&m] { return m.GetUpdaterErrorDescription(); };
    source.dottedVersion = [&m] { return m.GetDottedVersionStr(); };
    source.installationID = [&m] { return m.GetInstallationID(); };
    source.extension = [&m] {
        return ExtensionState{m.UserNeedsToAllowNetext(), m.getNetextLoadState(), m.getNetextLoadDesc()};
    };
    source.appDataDirectory = [&m] { return m.GetAppDataDir(); };
    source.currentStatus = std::move(currentStatus);
    source.currentSettings = std::move(currentSettings);
    source.reconnectOrEnable = std::move(reconnectOrEnable);
    source.openDiagnosticsHelp = std::move(openDiagnosticsHelp);
    return source;
}

// The same source for a given model. The callbacks that use the model share ownership of it, so it
// lives at least as long as they do. The data directory is fixed here, while the version still
// comes from the shared wrapper.
StatusWindowSource ModelStatusWindowSource(std::shared_ptr<VeyraModel> model, std::string appDataDirectory,
                                           std::function<VeyraStatus()> currentStatus,
                                           std::function<SettingsUsedByUI()> currentSettings,
                                           std::function<void()> reconnectOrEnable,
                                           std::function<void()> openDiagnosticsHelp) {
    StatusWindowSource source;
    source.connectionStatus = [model] { return model->GetConnectionStatus(); };
    source.connectedToAgent = [model] { return model->ConnectedToDaemon(); };
    source.currentlyDisabled = [model] { return model->CurrentlyDisabled(); };
    source.updateOffered = [model] { return model->ShouldShowUpdateUI(); };
    source.updateVersion = [model] { return model->GetUpdateVerString(); };
    source.downloadUpdater = [model] { model->DownloadUpdater(); };
    source.updaterErrorDescription = [model] { return model->GetUpdaterErrorDescription(); };
    source.dottedVersion = [] { return VeyraModelWrapper::sharedInstance().GetDottedVersionStr(); };
    source.installationID = [model] { return model->GetInstallationID(); };
    source.extension = [model] {
        return ExtensionState{model->UserNeedsToAllowNetext(), model->GetNetextLoadState(), model->GetNetextLoadDesc()};
    };
    source.appDataDirectory = [directory = std::move(appDataDirectory)] { return directory; };
    source.currentStatus = std::move(currentStatus);
    source.currentSettings = std::move(currentSettings);
    source.reconnectOrEnable = std::move(reconnectOrEnable);
    source.openDiagnosticsHelp = std::move(openDiagnosticsHelp);
    return source;
}

// Build is a separate step because shared_from_this does not work inside a constructor. The bus
// must not be null; the window uses it during this call and keeps no pointer to it.
std::shared_ptr<StatusWindow> StatusWindow::Create(StatusWindowSource source, std::shared_ptr<ModelEventBus> bus) {
    auto window = std::make_shared<GtkStatusWindow>(std::move(source));
    window->Build(*bus);
    return window;
}

}  // namespace veyra::status
