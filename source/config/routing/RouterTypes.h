/*
 * Every enumerator has its number written out, so adding or moving one leaves the other values as
 * they are; the two name functions take a plain int and so can also be handed a number that
 * matches no enumerator.
 */
#pragma once
// The routing decision, its reason, and the router's modes.

#include <cstdint>

#include "kcomm/RuleAction.h"  // the action word of the rule records

namespace veyra::config {

enum RouterAction : uint32_t {
    eActionUndecided = 0,
    eActionCapture = 1,
    eActionPassthru = 2,
    eActionDrop = 3,
};

// The value must fit the eight bits of the underlying type, so 255 is the highest.
enum RoutingReason : uint8_t {
    eReasonNone = 0,
    eReasonPassthruMode = 1,
    eReasonServiceInternal = 2,
    eReasonAlwaysTunnel = 3,
    eReasonServiceBypass = 4,
    eReasonPidBypass = 5,
    eReasonBypass = 6,
    eReasonLocalSegment = 7,
    eReasonMarkIp = 8,
    eReasonKnownProxy = 9,
    eReasonLocalOrPrivate = 10,
    eReasonInterceptMode = 11,
    eReasonQuicBlocked = 12,
    eReasonCaptured = 13,
    eReasonDefault = 14,
    eReasonHooked = 99,
};

enum DriverOpMode : int {
    eModeNotInitialized = 0,
    eModeNormal = 1,
    eModePassthru = 2,
    eModeBlock = 3,
};

// Zero is not a mode here, unlike in DriverOpMode.
enum DriverFailMode : int {
    eFailOpen = 1,
    eFailClose = 2,
};

enum InterceptMode : uint8_t {
    eInterceptFull = 0,
    eInterceptSelective = 1,
};

const char* DriverOpModeName(int mode) noexcept;
const char* DriverFailModeName(int mode) noexcept;

}  // namespace veyra::config
