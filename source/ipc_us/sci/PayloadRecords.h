#pragma once
// The payload records of the notifications: each appends its type and then its fields, in wire order,
// to a message that already holds the publish key, and is read back field by field by the status
// application after it has read key and type.

#include <cstdint>
#include <string>

#include "ipc_us/sci/SciTypes.h"
#include "ipc_us/zmqcpp/ZmqCpp.h"

namespace veyra::sci {

struct StatusInfoJSON {
    static constexpr NotificationType kType = eStatusJSON;
    std::string json;
    template <typename V>
    void Visit(V& v) {
        v(json);
    }
};

struct SettingsUsedByUIJSON {
    static constexpr NotificationType kType = eSettingsUsedByUIJSON;
    std::string json;
    template <typename V>
    void Visit(V& v) {
        v(json);
    }
};

struct LatestVersionInfo {
    static constexpr NotificationType kType = eLatestVersionInfo;
    std::string version;
    std::string url;
    bool prompt = true;
    template <typename V>
    void Visit(V& v) {
        v(version);
        v(url);
        v(prompt);
    }
};

// Held as title, message, flag, URL; sent as title, message, URL, flag.
struct UserNotificationInfo {
    static constexpr NotificationType kType = eNotifyUser;
    std::string title;
    std::string message;
    int32_t flag = 0;
    std::string url;
    template <typename V>
    void Visit(V& v) {
        v(title);
        v(message);
        v(url);
        v(flag);
    }
};

struct UpdaterErrorInfo {
    static constexpr NotificationType kType = eUpdaterError;
    int32_t error = 0;
    template <typename V>
    void Visit(V& v) {
        v(error);
    }
};

struct LaunchInstallerForUpdateInfo {
    static constexpr NotificationType kType = eLaunchInstallerForUpdate;
    std::string path;
    template <typename V>
    void Visit(V& v) {
        v(path);
    }
};

struct EnableTraceInfo {
    static constexpr NotificationType kType = eEnableTrace;
    bool enable = false;
    template <typename V>
    void Visit(V& v) {
        v(enable);
    }
};

struct Flag10Info {
    static constexpr NotificationType kType = eFlag10;
    uint8_t flag = 0;
    template <typename V>
    void Visit(V& v) {
        v(flag);
    }
};

struct AuthInfo {
    static constexpr NotificationType kType = eAuthRequired;
    bool skipCertValidation = false;
    template <typename V>
    void Visit(V& v) {
        v(skipCertValidation);
    }
};

struct WebView2StatusInfo {
    static constexpr NotificationType kType = eWebView2Status;
    uint8_t ds = 0;
    uint8_t s = 0;
    std::string err;
    uint8_t is = 0;
    uint8_t s2 = 0;
    std::string err2;
    template <typename V>
    void Visit(V& v) {
        v(ds);
        v(s);
        v(err);
        v(is);
        v(s2);
        v(err2);
    }
};

struct SamlSessionPathInfo {
    static constexpr NotificationType kType = eSamlLogout;
    std::string path;
    template <typename V>
    void Visit(V& v) {
        v(path);
    }
};

struct DumpCookiesPathInfo {
    static constexpr NotificationType kType = eDumpCookies;
    std::string path;
    template <typename V>
    void Visit(V& v) {
        v(path);
    }
};

// The notifications without payload (types 3, 9, 11 and 14).
template <NotificationType Type>
struct EmptyRecord {
    static constexpr NotificationType kType = Type;
    template <typename V>
    void Visit(V&) {}
};
using QuitToNotifiersInfo = EmptyRecord<eQuitToNotifiers>;
using CrashNotifierInfo = EmptyRecord<eCrashNotifier>;
using EmulateUpdateClickInfo = EmptyRecord<eEmulateUpdateClick>;
using EnableWebViewDevToolsInfo = EmptyRecord<eEnableWebViewDevTools>;

namespace detail {
struct FieldWriter {
    zmqcpp::Message& message;
    void operator()(const std::string& text) { message.Add(text); }
    void operator()(bool flag) { message.Add<uint8_t>(flag ? 1 : 0); }
    void operator()(uint8_t value) { message.Add<uint8_t>(value); }
    void operator()(int32_t value) { message.Add<int32_t>(value); }
};
struct FieldReader {
    zmqcpp::Message& message;
    void operator()(std::string& text) { text = message.GetString(); }
    void operator()(bool& flag) { flag = message.Get<uint8_t>() != 0; }
    void operator()(uint8_t& value) { value = message.Get<uint8_t>(); }
    void operator()(int32_t& value) { value = message.Get<int32_t>(); }
};
}  // namespace detail

// Appends the record's 32-bit type and its fields.
template <typename Record>
zmqcpp::Message& Encode(zmqcpp::Message& message, Record record) {
    message.Add<int32_t>(Record::kType);
    detail::FieldWriter writer{message};
    record.Visit(writer);
    return message;
}

// Reads the record's fields (the type has been read); std::runtime_error when a field is missing or
// of the wrong size.
template <typename Record>
Record Decode(zmqcpp::Message& message) {
    Record record;
    detail::FieldReader reader{message};
    record.Visit(reader);
    return record;
}

}  // namespace veyra::sci
