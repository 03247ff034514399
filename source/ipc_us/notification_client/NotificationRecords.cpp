/*
 * Turns a notification message's payload parts into sci records. Each reader passes ReadRecord a
 * starting record, a log name and a format; the record's Visit then runs one PartialReader over
 * its fields. After a failure the later fields keep their starting values, and the caller gets no
 * sign of the cut-short record beyond the trace log. MakeUserNotificationInfo fills such a record
 * from plain values, without a message.
 */
#include "ipc_us/notification_client/NotificationRecords.h"

#include <stdexcept>

#include "logging/TraceLog.h"

namespace veyra {

namespace {

// Reads fields in order until one fails; remembers the index and the reason of the failure.
struct PartialReader {
    zmqcpp::Message& message;
    int index = 0;
    bool failed = false;
    std::string reason;

    template <typename Field>
    void operator()(Field& field) {
        // Visit still offers the fields after a failed one; they must leave the message alone,
        // since its read position may no longer match them.
        if (failed) return;
        // Only std::runtime_error and types derived from it end the reading quietly; anything
        // else, such as std::bad_alloc, passes on to the reader's caller.
        try {
            sci::detail::FieldReader reader{message};
            reader(field);
            // Counted only after a successful read, so on failure it is the zero-based place of
            // the failed field: two fields read and a bad third give 2.
            ++index;
        } catch (const std::runtime_error& error) {
            failed = true;
            reason = error.what();
        }
    }
};

// The record from its parts; on a failed part the format is logged as ERROR under the record's name,
// with the failed part's index first when indexed.
template <typename Record>
Record ReadRecord(zmqcpp::Message& message, Record record, const char* name, const char* format, bool indexed) {
    PartialReader reader{message, 0, false, std::string()};
    record.Visit(reader);
    if (reader.failed && logging::TraceEnabled().load(std::memory_order_relaxed)) {
        // The format must match this choice: %d before %s when indexed, %s alone otherwise.
        if (indexed)
            logging::TraceLog(logging::eLogError, VEYRA_TRACE_FILE, __LINE__, name, format, reader.index,
                              reader.reason.c_str());
        else
            logging::TraceLog(logging::eLogError, VEYRA_TRACE_FILE, __LINE__, name, format, reader.reason.c_str());
    }
    return record;
}

}  // namespace

sci::StatusInfoJSON ReadStatusInfoJSON(zmqcpp::Message& message) {
    return ReadRecord(message, sci::StatusInfoJSON{}, "StatusInfoJSON", "Unable to pop status info: %s", false);
}

sci::SettingsUsedByUIJSON ReadSettingsUsedByUIJSON(zmqcpp::Message& message) {
    return ReadRecord(message, sci::SettingsUsedByUIJSON{}, "SettingsUsedByUIJSON", "Unable to pop status info: %s",
                      false);
}

sci::LatestVersionInfo ReadLatestVersionInfo(zmqcpp::Message& message) {
    sci::LatestVersionInfo empty;
    // A message that ends before this field then yields false, whatever the record's own default
    // is.
    empty.prompt = false;
    return ReadRecord(message, empty, "LatestVersionInfo", "Unable to pop arg %d from latest version info: %s", true);
}

sci::UserNotificationInfo ReadUserNotificationInfo(zmqcpp::Message& message) {
    return ReadRecord(message, sci::UserNotificationInfo{}, "UserNotificationInfo",
                      "Unable to pop arg %d from user notififcation info: %s", true);
}

sci::UpdaterErrorInfo ReadUpdaterErrorInfo(zmqcpp::Message& message) {
    return ReadRecord(message, sci::UpdaterErrorInfo{}, "UpdaterErrorInfo",
                      "Unable to pop err from updater error info: %s", false);
}

sci::LaunchInstallerForUpdateInfo ReadLaunchInstallerForUpdateInfo(zmqcpp::Message& message) {
    return ReadRecord(message, sci::LaunchInstallerForUpdateInfo{}, "LaunchInstallerForUpdateInfo",
                      "Unable to pop path from launch installer: %s", false);
}

sci::EnableTraceInfo ReadEnableTraceInfo(zmqcpp::Message& message) {
    return ReadRecord(message, sci::EnableTraceInfo{}, "EnableTraceInfo", "Unable to pop enable flag: %s", false);
}

sci::AuthInfo ReadAuthInfo(zmqcpp::Message& message) {
    return ReadRecord(message, sci::AuthInfo{}, "AuthInfo", "Unable to pop url: %s", false);
}

sci::SamlSessionPathInfo ReadSamlSessionPathInfo(zmqcpp::Message& message) {
    return ReadRecord(message, sci::SamlSessionPathInfo{}, "SamlSessionPathInfo",
                      "Unable to pop path from saml session: %s", false);
}

sci::DumpCookiesPathInfo ReadDumpCookiesPathInfo(zmqcpp::Message& message) {
    return ReadRecord(message, sci::DumpCookiesPathInfo{}, "DumpCookiesPathInfo",
                      "Unable to pop path from dump cookies: %s", false);
}

sci::UserNotificationInfo MakeUserNotificationInfo(const std::string& title, const std::string& message,
                                                   const std::string& url, int32_t kind) {
    sci::UserNotificationInfo info;
    info.title = title;
    info.message = message;
    // The kind travels in the record's flag field.
    info.flag = kind;
    info.url = url;
    return info;
}

}  // namespace veyra
