#pragma once
// The outcome of the latest lookup, as the connection manager reads it.

#include <cstdint>

namespace veyra {

enum TolkResult : int32_t {
    eTolkResultNone = 0,
    eTolkResultRequested = 1,
    eTolkResultInProgress = 2,
    eTolkResultCanceled = 3,
    eTolkNoNetwork = 4,
    eTolkResultCaptiveNetwork = 5,
    eTolkResultNoConnectList = 6,
    eTolkResultFailed = 7,
    eTolkResultPassive = 8,
    eTolkResultSuccess = 9,
    eTolkResultNoConsoleUser = 11,
    eTolkResultDefaultCustomerId = 12,
};

}  // namespace veyra
