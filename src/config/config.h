#pragma once
// The two configuration documents, loaded in order: the service's own, then
// the parking's it names.
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "config/cli.h"
#include "config/parking.h"
#include "config/service_config.h"
#include "storage/storage.h"

namespace config {

extern const base::Error ErrInvalidServiceID;  // "tellora: invalid service id"

struct Documents {
  Config service;
  Parking parking;
};

// Loads the service configuration from config_url and the parking document
// it names. A document kept in store is watched into changes, so that the
// service can stop when it changes; store may be null when both are files.
base::Result<Documents> Load(const base::Context& ctx, const std::string& config_url, storage::Storager* store,
                             const std::optional<storage::WatcherQueue>& changes = std::nullopt);

}  // namespace config
