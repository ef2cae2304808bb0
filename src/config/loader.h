#pragma once
// Loading a document from a "file://" path or a "storage://" key.
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "storage/storage.h"

namespace config {

extern const base::Error ErrInvalidStorageConnect;  // "helper: invalid storage connect"
extern const base::Error ErrWrongURLForLoadData;    // "helper: wrong url for load data"

// The bytes of the document at url. A "storage://" key is read from store
// (ErrInvalidStorageConnect without one), and watched as a prefix into
// changes before it is read.
base::Result<std::string> LoadDataFromURI(const base::Context& ctx, const std::string& url, storage::Storager* store,
                                          std::optional<storage::WatcherQueue> changes = std::nullopt);

}  // namespace config
