/*
 * Decodes the agent's JSON documents into the records the interface uses, all or nothing. The
 * small helpers check one value each and throw DecodeError on a wrong type or a missing key; the
 * two Decode functions catch that, along with the parser's own exceptions, and return an empty
 * optional. ParseInternetDateTime reports failure by its return value instead, and the status
 * decoder passes that on. Unknown keys are ignored.
 */
#include "status_us/StatusModels.h"

#include <date/date.h>

#include <boost/json.hpp>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace veyra::status {

namespace {

struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A key whose value is null is treated like an absent one. The returned reference points into the
// parsed document, so it is valid only while that document lives.
const boost::json::value& Required(const boost::json::object& object, const char* key) {
    const auto* value = object.if_contains(key);
    if (!value || value->is_null()) throw DecodeError(std::string("missing ") + key);
    return *value;
}

// Returns null for both an absent key and a null value, so callers need only one test; a value of
// the wrong type is still refused by the helper that reads it.
const boost::json::value* Optional(const boost::json::object& object, const char* key) {
    const auto* value = object.if_contains(key);
    return value && !value->is_null() ? value : nullptr;
}

int64_t Integer(const boost::json::value& value) {
    if (value.is_int64()) return value.get_int64();
    if (value.is_uint64()) {
        // The check must come before the cast, which would turn a larger value into a negative
        // number.
        if (value.get_uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            throw DecodeError("out of range");
        return static_cast<int64_t>(value.get_uint64());
    }
    if (value.is_double()) {
        const double number = value.get_double();
        // An integral value in range (9.2e18 is the first double beyond the signed range).
        if (std::trunc(number) != number || !(number >= -9223372036854775808.0 && number < 9223372036854775808.0))
            throw DecodeError("not an integer");
        return static_cast<int64_t>(number);
    }
    throw DecodeError("not a number");
}

bool Boolean(const boost::json::value& value) {
    if (!value.is_bool()) throw DecodeError("not a boolean");
    return value.get_bool();
}

std::string Text(const boost::json::value& value) {
    if (!value.is_string()) throw DecodeError("not a text");
    return std::string(value.get_string().data(), value.get_string().size());
}

const boost::json::array& List(const boost::json::value& value) {
    if (!value.is_array()) throw DecodeError("not a list");
    return value.get_array();
}

// Reads exactly count decimal digits, with no sign or blank allowed. The length test comes first,
// so callers may pass a position past the end; value is meaningful only when the result is true.
bool Digits(const std::string& text, std::size_t at, std::size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> ParseInternetDateTime(const std::string& text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The size test must precede the direct indexing: 19 characters cover everything up to the
    // seconds, as in "2024-05-06T07:08:09", with the last digit at index 18.
    if (!Digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !Digits(text, 5, 2, month) ||
        text[7] != '-' || !Digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
        !Digits(text, 11, 2, hour) || text[13] != ':' || !Digits(text, 14, 2, minute) || text[16] != ':' ||
        !Digits(text, 17, 2, second))
        return std::nullopt;
    const date::year_month_day ymd{date::year(year), date::month(static_cast<unsigned>(month)),
                                   date::day(static_cast<unsigned>(day))};
    // ok() refuses dates such as 2023-02-29. Second 60 is let through for leap seconds and simply
    // adds up, so 23:59:60 becomes 00:00:00 of the next day.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    std::size_t at = 19;
    std::chrono::nanoseconds fraction{0};
    if (at < text.size() && text[at] == '.') {
        ++at;
        const std::size_t begin = at;
        int64_t scale = 1000000000;
        int64_t nanos = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            // Scale falls tenfold per digit: ".25" adds 2 * 100000000 and 5 * 10000000, giving
            // 250000000 ns. Digits after the ninth are consumed but have no effect.
            if (scale > 1) {
                scale /= 10;
                nanos += (text[at] - '0') * scale;
            }
            ++at;
        }
        // A point must be followed by at least one digit.
        if (at == begin) return std::nullopt;
        fraction = std::chrono::nanoseconds(nanos);
    }
    std::chrono::minutes offset{0};
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        int hours = 0, minutes = 0;
        if (!Digits(text, at + 1, 2, hours) || at + 3 >= text.size() || text[at + 3] != ':' ||
            !Digits(text, at + 4, 2, minutes) || hours > 23 || minutes > 59)
            return std::nullopt;
        // The offset is how far local time is ahead of UTC and is subtracted below: 12:00:00+02:00
        // becomes 10:00:00 UTC.
        offset = std::chrono::hours(hours) + std::chrono::minutes(minutes);
        if (text[at] == '-') offset = -offset;
        at += 6;
    } else {
        // A time without a zone is refused rather than taken as local or UTC.
        return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;
    const auto local =
        date::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) + std::chrono::seconds(second);
    const std::chrono::seconds utc = (local - offset).time_since_epoch();
    // The system clock counts nanoseconds in 64 bits (the years 1677 to 2262): a time outside that
    // range does not read as a time point.
    using Duration = std::chrono::system_clock::duration;
    // The comparison is made in whole seconds because converting to the clock's finer unit first
    // could overflow. The upper limit is rounded down and the lower one up, so every second that
    // passes converts exactly.
    if (utc > std::chrono::floor<std::chrono::seconds>(Duration::max()) ||
        utc < std::chrono::ceil<std::chrono::seconds>(Duration::min()))
        return std::nullopt;
    const Duration whole = std::chrono::duration_cast<Duration>(utc);
    // Near the upper limit the whole seconds may fit while the fraction no longer does;
    // subtracting it from the maximum tests this without overflowing.
    if (whole > Duration::max() - fraction) return std::nullopt;
    return std::chrono::system_clock::time_point(whole + std::chrono::duration_cast<Duration>(fraction));
}

// Any deviation yields an empty optional, so the caller decides what becomes of its earlier
// status.
std::optional<VeyraStatus> DecodeVeyraStatus(const std::string& document) {
    try {
        const boost::json::value root = boost::json::parse(document);
        if (!root.is_object()) return std::nullopt;
        const auto& object = root.get_object();
        VeyraStatus status;
        status.connectionStatus = Integer(Required(object, "cs"));
        const auto time = ParseInternetDateTime(Text(Required(object, "ct")));
        if (!time) return std::nullopt;
        status.connectTime = *time;
        status.acceleratedModeActive = Text(Required(object, "ama"));
        status.messagesArray.reset();
        // An absent or null list leaves messagesArray unset, whereas an empty list sets it to an
        // empty vector.
        if (const auto* list = Optional(object, "m")) {
            std::vector<StatusMessage> messages;
            for (const auto& element : List(*list)) {
                // One malformed entry rejects the whole document instead of being skipped.
                if (!element.is_object()) return std::nullopt;
                const auto& entry = element.get_object();
                messages.push_back(StatusMessage{Integer(Required(entry, "t")), Text(Required(entry, "m"))});
            }
            status.messagesArray = std::move(messages);
        }
        status.ZTNAActive = Text(Required(object, "ztna"));
        return status;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Follows the same all-or-nothing rule as DecodeVeyraStatus: only "dr" may be absent or null.
std::optional<SettingsUsedByUI> DecodeSettingsUsedByUI(const std::string& document) {
    try {
        const boost::json::value root = boost::json::parse(document);
        if (!root.is_object()) return std::nullopt;
        const auto& object = root.get_object();
        SettingsUsedByUI settings;
        // Cleared first so that the document's flags start at position 0 and nothing the record
        // held by default stays in front of them.
        settings.permissions.clear();
        for (const auto& flag : List(Required(object, "p"))) settings.permissions.push_back(Boolean(flag));
        // The three positions are always there; one the document lacks is no permission.
        if (settings.permissions.size() < 3) settings.permissions.resize(3, false);
        settings.failOpen = Boolean(Required(object, "f"));
        // Kept as text without checking that it is a date, so a malformed time does not fail the
        // decode here.
        settings.disabledExpirationTime = Text(Required(object, "dx"));
        settings.disableReasons.reset();
        if (const auto* list = Optional(object, "dr")) {
            std::vector<std::string> reasons;
            for (const auto& reason : List(*list)) reasons.push_back(Text(reason));
            settings.disableReasons = std::move(reasons);
        }
        settings.samlUseSystemBrowser = Boolean(Required(object, "s"));
        settings.autoSamlLoginUrl = Text(Required(object, "aslu"));
        return settings;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace veyra::status
