#pragma once
// Options of one storage write and the callbacks that set them.
#include <functional>
#include <memory>
#include <vector>

#include "base/duration.h"
#include "model/session.h"

namespace storage {

struct Options {
  std::shared_ptr<model::Card> Card;  // carried for callers; backends ignore it
  base::Duration TTL{0};              // 0: the written keys stay until deleted
};

using Option = std::function<void(Options&)>;

// Starts from a zero record and applies the callbacks in order, so a later one
// overrides an earlier one.
Options GetOptions(const std::vector<Option>& options);

Option WithTTL(base::Duration ttl);
Option WithCard(std::shared_ptr<model::Card> card);

}  // namespace storage
