#pragma once
// The logic of the disable-reasons sheet: the reasons offered, the chosen one, the detail text kept
// within 64 user-perceived characters, and the reason text sent with the disable command.

#include <cstddef>
#include <string>
#include <vector>

namespace veyra::status {

inline constexpr const char* kSpecifyMarker = " (please specify)";
inline constexpr const char* kDetailJoiner = " - ";
inline constexpr const char* kDisableWarning = "Disabling Veyr Agent may result in exposure to online threats.";
inline constexpr const char* kReasonPickerLabel = "Please provide a reason:";

// Number of grapheme clusters of a UTF-8 text.
std::size_t GraphemeCount(const std::string& text);
// The first `limit` grapheme clusters of a UTF-8 text.
std::string FirstGraphemes(const std::string& text, std::size_t limit);

class TextLimiter {
public:
    static constexpr std::size_t kLimit = 64;
    // Stores the text cut to the limit.
    void SetValue(const std::string& text) { m_value = FirstGraphemes(text, kLimit); }
    const std::string& Value() const { return m_value; }
    std::string Placeholder() const { return "Enter details (limit " + std::to_string(kLimit) + " characters)"; }

private:
    std::string m_value;
};

class DisableReasonsState {
public:
    // A new list of reasons; the choice and detail stay (a later request shows the same sheet).
    void SetReasons(std::vector<std::string> reasons);
    void Select(int index);
    int Selected() const { return m_selected; }
    TextLimiter& Input() { return m_input; }
    const TextLimiter& Input() const { return m_input; }

    bool NeedsDetails() const;
    bool SubmitEnabled() const;
    // The reason text the disable command carries.
    std::string ComposeReason() const;
    // Back to nothing chosen and no detail.
    void Reset();

private:
    std::vector<std::string> m_reasons;
    int m_selected = -1;
    TextLimiter m_input;
};

}  // namespace veyra::status
