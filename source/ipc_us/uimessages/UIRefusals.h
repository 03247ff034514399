#pragma once
// Why the UI comm refused a command (reply code 6, error type 1): the text part the reply carries
// after the code and the type, so that the status application can tell its user. A reply without
// it (bad arguments, an older agent) gives no reason.

namespace veyra::ui {

inline constexpr const char* kRefusedNoLoginSession = "no login session";
inline constexpr const char* kRefusedByPolicy = "not allowed by policy";
inline constexpr const char* kRefusedForAnotherUser = "for another user";
inline constexpr const char* kRefusedUnknownSender = "unknown sender";

}  // namespace veyra::ui
