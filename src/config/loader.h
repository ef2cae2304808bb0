#pragma once
// Loading a document from a "file://" path or a "storage://" key, and the small
// options record that carries collaborators into the loader and the charge rules.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "queue/queue.h"
#include "storage/storage.h"

namespace config {
struct Parking;
}

namespace options {

struct Options {
  std::shared_ptr<config::Parking> Parking;
  std::shared_ptr<queue::Queuer> Queue;
  std::shared_ptr<storage::Storager> Storage;
  std::string ServiceURL;
  std::string EndpointURL;
  std::string ParkingURL;
  std::optional<storage::WatcherQueue> WatchChannel;  // send side
  base::Duration BillingTimeout{0};                   // deadline of one billing call; 0: the charge rules' default
};

using Setter = std::function<void(Options&)>;

Options Apply(const std::vector<Setter>& setters);

Setter WithParking(std::shared_ptr<config::Parking> parking);
Setter WithQueue(std::shared_ptr<queue::Queuer> queue);
Setter WithStorage(std::shared_ptr<storage::Storager> storage);
Setter WithServiceURL(std::string url);
Setter WithEndpointURL(std::string url);
Setter WithParkingURL(std::string url);
Setter WithWatchChannel(storage::WatcherQueue channel);
Setter WithBillingTimeout(base::Duration timeout);

}  // namespace options

namespace config {

// The bytes of the document at url. A "storage://" key is watched (as a
// prefix) into the options' watch channel before it is read.
base::Result<std::string> LoadDataFromURI(const base::Context& ctx, const std::string& url,
                                          const std::vector<options::Setter>& setters);

}  // namespace config
