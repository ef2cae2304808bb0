#pragma once
// Options of one storage write and the callbacks that set them.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "model/session.h"

namespace storage {

struct Options {
  std::shared_ptr<model::Card> Card;  // carried for callers; backends ignore it
  base::Duration TTL{0};              // 0: the written keys stay until deleted
  // Write only while the record's key is still at this revision (as read
  // with the record); absent: write whatever the key holds.
  std::optional<int64_t> Revision;
};

using Option = std::function<void(Options&)>;

// Starts from a zero record and applies the callbacks in order, so a later one
// overrides an earlier one.
Options GetOptions(const std::vector<Option>& options);

Option WithTTL(base::Duration ttl);
Option WithCard(std::shared_ptr<model::Card> card);
// Fences the write: it fails with ErrRevisionMismatch, writing nothing, when
// someone changed the record since it was read at revision.
Option WithRevision(int64_t revision);

extern const base::Error ErrRevisionMismatch;  // "storage: record changed since it was read"
// A write made but not yet acknowledged by the replicas it must reach: a
// failover may still lose it, so it is to be made again later.
extern const base::Error ErrNotReplicated;  // "storage: write not acknowledged by the replicas"

}  // namespace storage
