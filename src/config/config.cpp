/*
 * Loads the two documents in a forced order: the parking document's address is known only once the
 * service document has been decoded. Both pass through LoadDocument, which fetches the bytes with
 * LoadDataFromURI and decodes them with yaml::Unmarshal. The first failure ends the load and its
 * error goes back to the caller unchanged, so a half-filled Documents is not returned.
 */
#include "config/config.h"

#include "clog/clog.h"
#include "config/loader.h"
#include "config/yaml_codec.h"

namespace config {

const base::Error ErrInvalidServiceID = base::NewError("tellora: invalid service id");

namespace {

// Loads and decodes one document; the log lines name which one failed.
template <class T>
base::Result<T> LoadDocument(const base::Context& ctx, const clog::LogEntry& log, const std::string& url,
                             storage::Storager* store, const std::optional<storage::WatcherQueue>& changes,
                             const char* load_error, const char* unmarshal_error) {
  // LoadDataFromURI takes the optional queue by value, so each call gets its own copy and the same
  // changes can serve both documents.
  auto data = LoadDataFromURI(ctx, url, store, changes);
  if (!data) {
    log.Errorf(load_error, data.error());
    return base::Fail(data.error());
  }
  auto doc = yaml::Unmarshal<T>(*data);
  if (!doc) {
    log.Errorf(unmarshal_error, doc.error());
    return base::Fail(doc.error());
  }
  return doc;
}

}  // namespace

base::Result<Documents> Load(const base::Context& ctx, const std::string& config_url, storage::Storager* store,
                             const std::optional<storage::WatcherQueue>& changes) {
  auto log = clog::Entry(ctx).WithField("func", "config.Load");
  log.Info("started");
  const clog::Completed completed(log, clog::Level::Info);

  log.Info("service config load start");
  auto service = LoadDocument<Config>(ctx, log, config_url, store, changes, "load service config error: %s",
                                      "unmarshal service config error: %s");
  if (!service) return base::Fail(service.error());
  log.Info("service config load complete");
  // Empty text decodes without error to default values, so this test is what stops it. It runs
  // before the parking load, so a service without an id sets no watch on the parking key.
  if (service->ID.empty()) return base::Fail(ErrInvalidServiceID);

  log.Info("parking initialization start");
  auto parking = LoadDocument<Parking>(ctx, log, service->ParkingConfigURL, store, changes,
                                       "load parking config error: %s", "unmarshal parking config error: %s");
  if (!parking) return base::Fail(parking.error());
  log.Info("parking ininitialization complete");
  return Documents{std::move(*service), std::move(*parking)};
}

}  // namespace config
