// The workload of the power-cut sweep, shared by its sketch and its test.
#pragma once

#include <stdint.h>

namespace storage_sweep {
inline constexpr int32_t kMicrostepsFirst = 32, kMicrostepsSecond = 64;
inline constexpr int32_t kErrorLimit = 500;
inline constexpr float kSPid[3] = {1.25f, 0.5f, 0.125f};
inline constexpr float kPPid[3] = {2.5f, 0.25f, 0.0625f};
inline constexpr int32_t kCurrentMa = 1200, kFullSteps = 400;
inline constexpr int kFlushes = 6;  // more than a row of pages: the ring erases its other row
inline constexpr int64_t kAngleStep = 1000;  // flush k stores angle k * kAngleStep
}  // namespace storage_sweep
