#pragma once
// Start-up assembly: every long-lived component, built once in a fixed order
// from the command line and the two configuration documents.
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "cache/cache.h"
#include "config/cli.h"
#include "config/loader.h"
#include "config/parking.h"
#include "config/service_config.h"
#include "database/journal.h"
#include "model/service.h"
#include "queue/queue.h"
#include "storage/storage.h"

namespace config {

// The build's version and commit; "UNKNOWN" until the entry point sets them.
extern std::string Version;
extern std::string Commit;

extern const base::Error ErrInvalidServiceID;  // "tellora: invalid service id"

struct Options {
  std::shared_ptr<model::Service> Service;
  std::shared_ptr<config::CLI> CLI;
  int64_t Device = 0;
  std::shared_ptr<config::Config> Config;
  std::shared_ptr<config::Parking> Parking;
  std::shared_ptr<cache::Cache> Cache;
  std::shared_ptr<storage::Storager> Store;
  std::shared_ptr<queue::Queuer> Queue;
  std::shared_ptr<database::DB> DB;
  storage::WatcherQueue ChConfigUpdate{1};

  // Fills Service, Config, Device and Parking.
  base::Error Load(const base::Context& ctx);
};

// Builds everything; returns the context carrying the configured logger.
base::Result<std::pair<base::Context, std::shared_ptr<Options>>> New(const base::Context& ctx, const CLI& cli);

}  // namespace config
