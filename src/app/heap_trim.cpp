/*
 * Limits malloc's arenas and mmap threshold unless the environment sets them, then hands free heap
 * back to the system periodically and after a cache warm-up.
 */
#include "app/heap_trim.h"

#include <malloc.h>

#include <cstdlib>

namespace app {

void ConfigureHeap() {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, kHeapArenas);
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) mallopt(M_MMAP_THRESHOLD, kHeapMapThreshold);
}

void TrimHeap(const base::Context& ctx, base::Duration period, const std::function<bool()>& warm) {
  bool was_warm = warm();
  auto next = base::Clock::now() + period;
  while (!ctx.WaitFor(kWarmCheckPeriod)) {
    const bool is_warm = warm();
    const bool warmed_up = is_warm && !was_warm;
    was_warm = is_warm;
    // A cold-to-warm change trims without waiting for next, and restarts the period.
    if (!warmed_up && base::Clock::now() < next) continue;
    malloc_trim(0);
    next = base::Clock::now() + period;
  }
}

}  // namespace app
