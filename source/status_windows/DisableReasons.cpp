/*
 * Counts and cuts text by grapheme clusters, and keeps the choice and detail from which the
 * disable reason is composed. A reason containing the marker needs a detail before it can be
 * submitted, and the marker is replaced by that detail in the result.
 */
#include "status_windows/DisableReasons.h"

#include <boost/locale/boundary.hpp>
#include <boost/locale/generator.hpp>

namespace veyra::status {
namespace {

// Built once and shared by both functions below; the boundary index needs a locale made by Boost's
// generator.
const std::locale& BoundaryLocale() {
    static const std::locale locale = [] {
        boost::locale::generator generator;
        return generator("en_US.UTF-8");
    }();
    return locale;
}

}  // namespace

std::string FirstGraphemes(const std::string& text, std::size_t limit) {
    namespace lb = boost::locale::boundary;
    lb::ssegment_index index(lb::character, text.begin(), text.end(), BoundaryLocale());
    std::size_t count = 0;
    for (auto it = index.begin(); it != index.end(); ++it) {
        // With a limit of 64, the copy ends where the 65th cluster starts; a text of exactly 64 is
        // returned whole.
        if (count == limit) return std::string(text.begin(), it->begin());
        ++count;
    }
    return text;
}

std::size_t GraphemeCount(const std::string& text) {
    namespace lb = boost::locale::boundary;
    lb::ssegment_index index(lb::character, text.begin(), text.end(), BoundaryLocale());
    std::size_t count = 0;
    for (auto it = index.begin(); it != index.end(); ++it) ++count;
    return count;
}

void DisableReasonsState::SetReasons(std::vector<std::string> reasons) {
    m_reasons = std::move(reasons);
    // The choice is kept by position, not by text, unless the new list is too short for it.
    if (m_selected >= static_cast<int>(m_reasons.size())) m_selected = -1;
}

void DisableReasonsState::Select(int index) {
    m_selected = index >= 0 && index < static_cast<int>(m_reasons.size()) ? index : -1;
}

bool DisableReasonsState::NeedsDetails() const {
    if (m_selected < 0) return false;
    return m_reasons[m_selected].find(kSpecifyMarker) != std::string::npos;
}

bool DisableReasonsState::SubmitEnabled() const {
    return m_selected != -1 && (!NeedsDetails() || !m_input.Value().empty());
}

// Needs a chosen reason, which SubmitEnabled checks. "Other (please specify)" with the detail
// "testing" gives "Other - testing".
std::string DisableReasonsState::ComposeReason() const {
    const std::string& reason = m_reasons[m_selected];
    if (!NeedsDetails()) return reason;
    return reason.substr(0, reason.find(kSpecifyMarker)) + kDetailJoiner + m_input.Value();
}

void DisableReasonsState::Reset() {
    m_selected = -1;
    m_input.SetValue("");
}

}  // namespace veyra::status
