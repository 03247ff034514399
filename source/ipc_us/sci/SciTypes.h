#pragma once
// The numbers of the service-control interface: command ids, notification types, reply error types,
// reply codes and the limits both ends keep; and the command handler interface.

#include <cstddef>
#include <cstdint>

#include "ipc_us/zmqcpp/ZmqCpp.h"

namespace veyra::sci {

enum CommandId : int32_t {
    eTraceMessage = 0,
    ePublishConnInfo = 1,
    eNotifierLogin = 2000,
    eLogMessage = 2001,
    eRequestForSettings = 2002,
    eDisableAccelMode = 2003,
    eReconnectTunnel = 2004,
    eUpdaterDownloaded = 2005,
    eIgnored2006 = 2006,
    eDisableService = 2008,
    eDisableZTNA = 2012,
    // The agent's two providers: their states, or their stop (taken only from root or while the
    // preference "UNE" is exactly "true").
    eProviderControl = 2020,
};

enum NotificationType : int32_t {
    eStatusJSON = 1,
    eSettingsUsedByUIJSON = 2,
    eQuitToNotifiers = 3,
    eLatestVersionInfo = 4,
    eNotifyUser = 5,
    eUpdaterError = 6,
    eLaunchInstallerForUpdate = 7,
    eEnableTrace = 8,
    eCrashNotifier = 9,
    eFlag10 = 10,
    eEmulateUpdateClick = 11,
    eAuthRequired = 12,
    eWebView2Status = 13,
    eEnableWebViewDevTools = 14,
    eSamlLogout = 15,
    eDumpCookies = 16,
};

enum ErrorType : int32_t {
    eSystemError = 0,  // the code is a system error number of the interface itself
    eUIError = 1,      // the code comes from a UI command handler
};

// Reply codes (system error numbers with eSystemError, the UI layer's with eUIError).
inline constexpr unsigned short kReplyOk = 0;
inline constexpr unsigned short kReplyUnknownCommand = 2;  // ENOENT
inline constexpr unsigned short kReplyInvalid = 22;        // EINVAL
inline constexpr unsigned short kReplyTooBig = 27;         // EFBIG
inline constexpr unsigned short kReplyBusy = 11;           // EAGAIN: the sender has too much work pending
inline constexpr unsigned short kReplyNoResources = 24;    // EMFILE: no publish socket can be made
inline constexpr unsigned short kReplyComponentGone = 5;   // eUIError
inline constexpr unsigned short kReplyBadArguments = 6;    // eUIError: unreadable, or not the sender's to ask

// Every inbound part of a request, and a request in total.
inline constexpr std::int64_t kMaxRequestPartSize = 4096;
inline constexpr std::size_t kMaxRequestSize = 1048576;
// Every part of a notification: subscribers set this as their maximum message size, and the agent
// never publishes a notification with a larger part.
inline constexpr std::int64_t kMaxNotificationPartSize = 1048576;
// On a publish socket: the subscriptions queued from each subscriber, and the notifications queued
// for it. (The reply server keeps bounds of its own: ReplyServerOptions.)
inline constexpr int kMaxQueuedPartsPerPeer = 64;
inline constexpr int kMaxQueuedNotificationsPerSubscriber = 1000;
// The send and receive time-outs of both ends.
inline constexpr int kSocketTimeoutMs = 1000;

class CommandDelegate {
public:
    virtual ~CommandDelegate() = default;
    // Reads the arguments (the id part has been read), sets code and type, appends results to the
    // response.
    virtual void HandleCommand(int32_t id, zmqcpp::Message& request, unsigned short& code, ErrorType& type,
                               zmqcpp::Message& response) = 0;
};

}  // namespace veyra::sci
