#pragma once
// The disable-reasons sheet (GTK 3): the warning, a reason picker, a detail field while the chosen
// reason asks for one, and Cancel / Submit. Submit sends the disable command with the composed reason.
// The window is kept when closed, so a later request shows the same choice again.

#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace veyra::status {

class DisableReasonsSheet {
public:
    // `sendDisable` receives the reason text (the program passes the model's disable command).
    static std::shared_ptr<DisableReasonsSheet> Create(std::function<void(const std::string& reason)> sendDisable);
    virtual ~DisableReasonsSheet() = default;

    // Takes the current reasons and shows the window in front.
    virtual void Show(const std::vector<std::string>& reasons) = 0;
    virtual GtkWidget* Widget() = 0;
    // For tests: choose a reason, type a detail, press a button ("Submit" or "Cancel").
    virtual void Choose(int index) = 0;
    virtual void TypeDetail(const std::string& text) = 0;
    virtual void Press(const std::string& button) = 0;
    // "name=value" lines of what the sheet shows.
    virtual std::string Describe() = 0;
};

}  // namespace veyra::status
