#pragma once
// For tests only: forget the cached machine UUID, system version and own executable path so that
// the next calls ask the installed machine-information source again. References returned by
// GetMachineUUID before the reset become invalid.

namespace veyra::util {
void ResetSystemInfoCachesForTest();
}  // namespace veyra::util
