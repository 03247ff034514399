/*
 * Decides whether an announced version is newer by splitting both texts at the dots, converting
 * three fields of each to numbers and letting the first differing pair decide. The running version
 * is parsed first, so it is the one named when both are unreadable. For equal versions or a newer
 * running one the caller's message stays untouched, so it tells an unreadable version from a plain
 * "no" only if it was empty before the call.
 */
#include "ipc_us/notification_client/NotifierUtils.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "logging/TraceLog.h"

namespace veyra {

namespace {

// An optional sign and one or more decimal digits, within 32 bits; "-" negates in 32 bits.
std::optional<uint32_t> ConvertField(std::string_view field) {
    bool negative = false;
    if (!field.empty() && (field[0] == '+' || field[0] == '-')) {
        negative = field[0] == '-';
        field.remove_prefix(1);
    }
    // Rejects a lone sign as well as an empty field, such as the middle one of "1..3".
    if (field.empty()) return std::nullopt;
    uint64_t value = 0;
    for (const char c : field) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Checking after each digit keeps the 64-bit value from overflowing: it is at most
        // 4294967295 before the next multiplication by ten.
        if (value > UINT32_MAX) return std::nullopt;
    }
    const auto number = static_cast<uint32_t>(value);
    return negative ? static_cast<uint32_t>(0u - number) : number;
}

// The first three fields of a dotted version; nothing when there are fewer or one does not convert.
std::optional<std::array<uint32_t, 3>> ParseVersion(const std::string& text) {
    std::vector<std::string_view> fields;
    std::string_view rest(text);
    for (;;) {
        const auto dot = rest.find('.');
        fields.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (fields.size() < 3) return std::nullopt;
    std::array<uint32_t, 3> numbers{};
    // Later fields are not even converted: "1.2.3.x" reads as 1, 2, 3.
    for (std::size_t i = 0; i < 3; ++i) {
        const auto number = ConvertField(fields[i]);
        if (!number) return std::nullopt;
        numbers[i] = *number;
    }
    return numbers;
}

}  // namespace

bool NewerVersionAvailable(const std::string& current, const std::string& latest, std::string& message) {
    const auto own = ParseVersion(current);
    if (!own) {
        message = "Invalid current version: " + current;
        return false;
    }
    const auto announced = ParseVersion(latest);
    if (!announced) {
        message = "Invalid latest version: " + latest;
        return false;
    }
    // Numbers, not text, are compared: 2.10.0 against 2.9.5 is settled by 10 > 9 in the second
    // field.
    for (std::size_t i = 0; i < 3; ++i) {
        if ((*own)[i] > (*announced)[i]) {
            const std::string text = "Version error - current(" + current + ") newer than latest(" + latest + ")";
            VEYRA_TRACE(logging::eLogNotice, "%s", text.c_str());
            return false;
        }
        if ((*own)[i] < (*announced)[i]) {
            message = "A newer version is available. Current version: " + current + "     New version: " + latest;
            return true;
        }
    }
    return false;
}

}  // namespace veyra
