/*
 * Builds a GTK window around a DisableReasonsState and keeps the two in step. User input arrives
 * through the "changed" signals, is stored in the state, and Refresh then derives from the state
 * whether the detail field shows and Submit is enabled. Changes the code makes to the widgets
 * raise the same signals, so they are wrapped in m_updating, which makes the handlers return at
 * once. Submit and Cancel both end in Reset, which clears the state and hides the window.
 */
#include "status_windows/DisableReasonsSheet.h"

#include <gtk/gtk.h>

#include <sstream>

#include "status_windows/DisableReasons.h"

namespace veyra::status {
namespace {

class GtkDisableReasonsSheet final : public DisableReasonsSheet {
public:
    explicit GtkDisableReasonsSheet(std::function<void(const std::string&)> sendDisable)
        : m_sendDisable(std::move(sendDisable)) {
        Build();
    }
    // GTK holds a reference to a toplevel window until it is destroyed. Destroying it also takes
    // down the child widgets, whose signal handlers carry a raw pointer to this object.
    ~GtkDisableReasonsSheet() override { gtk_widget_destroy(m_window); }

    void Show(const std::vector<std::string>& reasons) override {
        m_state.SetReasons(reasons);
        // Emptying the picker can raise "changed" with index -1, which would wipe the kept choice
        // through Select. The choice is put back from the state, which SetReasons has already
        // checked against the new list.
        m_updating = true;
        gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(m_picker));
        for (const auto& reason : reasons) gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(m_picker), reason.c_str());
        gtk_combo_box_set_active(GTK_COMBO_BOX(m_picker), m_state.Selected());
        m_updating = false;
        Refresh();
        gtk_window_present(GTK_WINDOW(m_window));
    }
    GtkWidget* Widget() override { return m_window; }
    // Leaves m_updating unset on purpose, as does TypeDetail, so that the handlers run as they do
    // for a user's input.
    void Choose(int index) override { gtk_combo_box_set_active(GTK_COMBO_BOX(m_picker), index); }
    void TypeDetail(const std::string& text) override { gtk_entry_set_text(GTK_ENTRY(m_detail), text.c_str()); }
    void Press(const std::string& button) override {
        // Text other than "Submit" presses Cancel.
        gtk_button_clicked(GTK_BUTTON(button == "Submit" ? m_submit : m_cancel));
    }
    std::string Describe() override {
        std::ostringstream out;
        out << "selected=" << m_state.Selected() << "\n";
        out << "detailShown=" << (gtk_widget_get_visible(m_detail) ? 1 : 0) << "\n";
        out << "detail=" << m_state.Input().Value() << "\n";
        out << "submit=" << (gtk_widget_get_sensitive(m_submit) ? "enabled" : "disabled") << "\n";
        out << "visible=" << (gtk_widget_get_visible(m_window) ? 1 : 0) << "\n";
        return out.str();
    }

private:
    void Build() {
        m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(m_window), "Disable Veyr Agent");
        gtk_window_set_default_size(GTK_WINDOW(m_window), 520, 200);
        // Hides the window instead of destroying it. Unlike Cancel this does not call Reset, so
        // the choice and the detail are still there at the next Show.
        g_signal_connect(m_window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
        GtkWidget* stack = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
        gtk_container_set_border_width(GTK_CONTAINER(stack), 16);
        GtkWidget* warning = gtk_label_new(kDisableWarning);
        gtk_label_set_xalign(GTK_LABEL(warning), 0);
        gtk_box_pack_start(GTK_BOX(stack), warning, FALSE, FALSE, 0);
        GtkWidget* pickerRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
        gtk_box_pack_start(GTK_BOX(pickerRow), gtk_label_new(kReasonPickerLabel), FALSE, FALSE, 0);
        m_picker = gtk_combo_box_text_new();
        g_signal_connect(m_picker, "changed", G_CALLBACK(+[](GtkComboBox* box, gpointer data) {
                             auto* self = static_cast<GtkDisableReasonsSheet*>(data);
                             if (self->m_updating) return;
                             self->m_state.Select(gtk_combo_box_get_active(box));
                             self->Refresh();
                         }),
                         this);
        gtk_box_pack_start(GTK_BOX(pickerRow), m_picker, TRUE, TRUE, 0);
        gtk_box_pack_start(GTK_BOX(stack), pickerRow, FALSE, FALSE, 0);
        m_detail = gtk_entry_new();
        gtk_entry_set_placeholder_text(GTK_ENTRY(m_detail), m_state.Input().Placeholder().c_str());
        gtk_widget_set_margin_start(m_detail, 156);
        g_signal_connect(m_detail, "changed", G_CALLBACK(+[](GtkEditable*, gpointer data) {
                             static_cast<GtkDisableReasonsSheet*>(data)->DetailChanged();
                         }),
                         this);
        gtk_box_pack_start(GTK_BOX(stack), m_detail, FALSE, FALSE, 0);
        // Keeps the gtk_widget_show_all below from revealing the field before a reason asks for
        // it; from then on Refresh alone sets its visibility.
        gtk_widget_set_no_show_all(m_detail, TRUE);
        GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
        m_cancel = gtk_button_new_with_label("Cancel");
        m_submit = gtk_button_new_with_label("Submit");
        g_signal_connect(
            m_cancel, "clicked",
            G_CALLBACK(+[](GtkButton*, gpointer data) { static_cast<GtkDisableReasonsSheet*>(data)->Reset(); }), this);
        g_signal_connect(m_submit, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                             auto* self = static_cast<GtkDisableReasonsSheet*>(data);
                             // gtk_button_clicked emits the signal on an insensitive button too,
                             // so the state is asked again; ComposeReason must not run without a
                             // choice.
                             if (!self->m_state.SubmitEnabled()) return;
                             // Composed and sent before Reset, which clears the choice and detail
                             // the text is made from.
                             self->m_sendDisable(self->m_state.ComposeReason());
                             self->Reset();
                         }),
                         this);
        gtk_box_pack_end(GTK_BOX(buttons), m_submit, FALSE, FALSE, 0);
        gtk_box_pack_end(GTK_BOX(buttons), m_cancel, FALSE, FALSE, 0);
        gtk_box_pack_end(GTK_BOX(stack), buttons, FALSE, FALSE, 0);
        gtk_container_add(GTK_CONTAINER(m_window), stack);
        gtk_widget_show_all(stack);
    }

    void DetailChanged() {
        if (m_updating) return;
        const char* typed = gtk_entry_get_text(GTK_ENTRY(m_detail));
        m_state.Input().SetValue(typed);
        if (m_state.Input().Value() != typed) {  // cut to the limit: the field never holds more
            // Writing the cut text back raises "changed" again; the flag stops that nested call.
            // After a paste of 70 characters, state and field both hold the first 64.
            m_updating = true;
            gtk_entry_set_text(GTK_ENTRY(m_detail), m_state.Input().Value().c_str());
            // Position -1 is the end of the text, so typing goes on there after the cut.
            gtk_editable_set_position(GTK_EDITABLE(m_detail), -1);
            m_updating = false;
        }
        Refresh();
    }

    void Refresh() {
        // Hiding the field does not empty it: a detail typed for one reason is still there when
        // the user switches away and back.
        gtk_widget_set_visible(m_detail, m_state.NeedsDetails());
        gtk_widget_set_sensitive(m_submit, m_state.SubmitEnabled());
    }

    // The handlers are muted while the widgets are cleared, so the state has to be reset directly,
    // and one Refresh at the end brings the detail field and Submit in line with it.
    void Reset() {
        m_state.Reset();
        m_updating = true;
        gtk_combo_box_set_active(GTK_COMBO_BOX(m_picker), -1);
        gtk_entry_set_text(GTK_ENTRY(m_detail), "");
        m_updating = false;
        Refresh();
        gtk_widget_hide(m_window);
    }

    std::function<void(const std::string&)> m_sendDisable;
    DisableReasonsState m_state;
    bool m_updating = false;
    GtkWidget* m_window = nullptr;
    GtkWidget* m_picker = nullptr;
    GtkWidget* m_detail = nullptr;
    GtkWidget* m_cancel = nullptr;
    GtkWidget* m_submit = nullptr;
};

}  // namespace

// The window is built in the constructor, so GTK must be initialised before this call.
std::shared_ptr<DisableReasonsSheet> DisableReasonsSheet::Create(std::function<void(const std::string&)> sendDisable) {
    return std::make_shared<GtkDisableReasonsSheet>(std::move(sendDisable));
}

}  // namespace veyra::status
