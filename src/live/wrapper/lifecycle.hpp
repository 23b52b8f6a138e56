// Conversions between unix seconds and the monotonic clock.
#pragma once

#include <chrono>
#include <cstdint>

namespace live::wrapper::lifecycle {

using Instant = std::chrono::steady_clock::time_point;

// The monotonic instant of a unix second: now moved back by the seconds since
// `epoch`; now for an epoch that is now or in the future, or that lies further
// back than the clock can go.
Instant epoch_to_instant(std::int64_t epoch);

// The current unix second minus the whole seconds elapsed since `instant`
// (none for an instant in the future).
std::int64_t instant_to_epoch(Instant instant);

}  // namespace live::wrapper::lifecycle
