#include "app/heap_trim.h"

#include <malloc.h>

namespace app {

void TrimHeapEvery(const base::Context& ctx, base::Duration period) {
  while (!ctx.WaitFor(period)) malloc_trim(0);
}

}  // namespace app
