#pragma once
// One process-wide timer thread for context deadlines and tickers. Callbacks run
// on that thread, outside its lock, so they must be short.
#include <cstdint>
#include <functional>

#include "base/context.h"

namespace base::detail {

// Schedules fn at when; the id (never 0) cancels it.
uint64_t ScheduleTimer(Clock::time_point when, std::function<void()> fn);
// Drops a pending timer; no effect once it fired or when id is 0.
void CancelTimer(uint64_t id);

}  // namespace base::detail
