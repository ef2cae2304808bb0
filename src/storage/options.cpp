/*
 * Collects the settings of a write by running small callbacks over one Options record.
 */
#include "storage/options.h"

namespace storage {

Options GetOptions(const std::vector<Option>& options) {
  Options result;
  for (const auto& option : options) {
    // Calling an empty std::function would throw, so empty options are skipped.
    if (option) option(result);
  }
  return result;
}

Option WithTTL(base::Duration ttl) {
  return [ttl](Options& o) { o.TTL = ttl; };
}

Option WithCard(std::shared_ptr<model::Card> card) {
  // Copies the pointer instead of moving it, so the option can be applied repeatedly.
  return [card = std::move(card)](Options& o) { o.Card = card; };
}

Option WithRevision(int64_t revision) {
  return [revision](Options& o) { o.Revision = revision; };
}

const base::Error ErrRevisionMismatch = base::NewError("storage: record changed since it was read");
const base::Error ErrNotReplicated = base::NewError("storage: write not acknowledged by the replicas");

}  // namespace storage
