#pragma once
// Keeping the heap's resident size near what is in use.
#include <functional>

#include "base/context.h"
#include "base/duration.h"

namespace app {

// The malloc arenas threads share; glibc's default is eight per core.
inline constexpr int kHeapArenas = 2;
// Blocks from this size on get pages of their own, given back when freed.
inline constexpr int kHeapMapThreshold = 128 * 1024;
// How often the free pages go back.
inline constexpr base::Duration kHeapTrimPeriod = std::chrono::seconds(10);
// How often the cache's warm state is looked at.
inline constexpr base::Duration kWarmCheckPeriod = std::chrono::seconds(1);

// glibc gives each of up to eight threads per core an arena of its own, and
// what one arena frees no other reuses: memory freed on one thread and needed
// on another stays resident twice. It also raises the size from which blocks
// get pages of their own to the largest block freed so far, so that after the
// first cache warm-up its large buffers land in the arenas and split them up.
// Limits the arenas to kHeapArenas and fixes that size at kHeapMapThreshold,
// each unless its MALLOC_ variable is set. Call before any thread starts.
void ConfigureHeap();

// glibc keeps freed memory as part of the process: the cache rebuilt after a
// storage outage frees its old tables there, and the resident size would stay
// at its highest point for good. Until ctx ends, the free pages go back to the
// system every period and as soon as warm() turns true again; memory in use
// is not touched.
void TrimHeap(const base::Context& ctx, base::Duration period, const std::function<bool()>& warm);

}  // namespace app
