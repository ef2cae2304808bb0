#pragma once
// The "cache" section of the service configuration.
#include <cstdint>
#include <memory>

#include "storage/storage.h"

namespace cache {

// The batch size New uses when the configuration says 0.
inline constexpr int64_t kDefaultBatchSize = 50;

struct Config {
  int64_t BatchSize = 0;                       // "batch_size": cards asked for per batch at warm-up
  bool NoCacheSessions = false;                // "no_cache_sessions": sessions are neither loaded nor watched
  bool DontRequestStorage = false;             // "dont_request_storage": a miss is not looked up in the storage
  std::shared_ptr<storage::Storager> Storage;  // set at assembly, not part of the document
};

}  // namespace cache
