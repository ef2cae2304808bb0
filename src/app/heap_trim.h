#pragma once
// Giving the heap's free pages back to the system.
#include "base/context.h"
#include "base/duration.h"

namespace app {

// How often the free pages go back.
inline constexpr base::Duration kHeapTrimPeriod = std::chrono::minutes(1);

// glibc keeps what a thread's arena frees as part of the process: the cache
// rebuilt after a storage outage frees its old tables there, and the resident
// size would stay at its highest point for good. Until ctx ends, every period
// the free pages go back to the system; memory in use is not touched.
void TrimHeapEvery(const base::Context& ctx, base::Duration period);

}  // namespace app
