#include "config/config.h"

#include "clog/clog.h"
#include "connect/queue.h"
#include "connect/storage.h"

namespace config {

std::string Version = "UNKNOWN";
std::string Commit = "UNKNOWN";

const base::Error ErrInvalidServiceID = base::NewError("tellora: invalid service id");

namespace {

// Loads and decodes one document; the log lines name which one failed.
template <class T>
base::Result<std::shared_ptr<T>> LoadDocument(const base::Context& ctx, const clog::LogEntry& log, const Options& o,
                                              const std::string& url, const char* load_error,
                                              const char* unmarshal_error) {
  auto data = LoadDataFromURI(ctx, url, {options::WithStorage(o.Store), options::WithWatchChannel(o.ChConfigUpdate)});
  if (!data) {
    log.Errorf(load_error, data.error());
    return base::Fail(data.error());
  }
  auto doc = yaml::Unmarshal<T>(*data);
  if (!doc) {
    log.Errorf(unmarshal_error, doc.error());
    return base::Fail(doc.error());
  }
  return std::make_shared<T>(std::move(*doc));
}

}  // namespace

base::Error Options::Load(const base::Context& ctx) {
  auto log = clog::Entry(ctx).WithField("func", "config.Load");
  log.Info("started");
  struct Completed {
    const clog::LogEntry& log;
    ~Completed() { log.Info("completed"); }
  } completed{log};

  Service = std::make_shared<model::Service>();
  Service->Name = "tellora";
  Service->Version = Version;
  Service->Commit = Commit;
  Service->Start = base::Time::Now();
  Service->Type = model::ServiceType::Gateway;
  Service->AdvertiseAddress = CLI->AdvertiseAddress;
  Service->ConfigURL = CLI->ConfigURL;

  log.Info("service config load start");
  auto service_config = LoadDocument<config::Config>(ctx, log, *this, CLI->ConfigURL, "load service config error: %s",
                                                     "unmarshal service config error: %s");
  if (!service_config) return service_config.error();
  Config = *service_config;
  log.Info("service config load complete");

  if (Config->ID.empty()) return ErrInvalidServiceID;
  Service->ID = Config->ID;
  Service->Device = Config->Device;
  Device = Config->Device;

  log.Info("parking initialization start");
  auto parking = LoadDocument<config::Parking>(ctx, log, *this, Config->ParkingConfigURL,
                                               "load parking config error: %s", "unmarshal parking config error: %s");
  if (!parking) return parking.error();
  Parking = *parking;
  log.Info("parking ininitialization complete");
  return nullptr;
}

base::Result<std::pair<base::Context, std::shared_ptr<Options>>> New(const base::Context& ctx, const CLI& cli) {
  auto o = std::make_shared<Options>();
  o->CLI = std::make_shared<config::CLI>(cli);
  auto log = clog::Entry(ctx).WithField("func", "config.New");

  log.Info("storage init");
  auto store = storage::NewStorage(ctx, cli.StorageURL);
  if (!store) return base::Fail(store.error());
  o->Store = *store;
  log.Info("storage init complete");

  if (base::Error err = o->Load(ctx)) return base::Fail(err);

  log.Info("logger init");
  auto [service_ctx, entry] = clog::New(ctx, o->Config->Logger ? &*o->Config->Logger : nullptr);
  log = entry.WithField("func", "config.New");
  log.Info("logger init complete");

  log.Infof("service config: %s", ToYAML(*o->Config));
  log.Infof("parking config: %s", ToYAML(*o->Parking));

  log.Info("queue init");
  auto q = queue::NewQueue(service_ctx, o->Parking->Queue);
  if (!q) return base::Fail(q.error());
  o->Queue = *q;
  log.Info("queue init complete");

  log.Info("cache initialization start");
  cache::Config cache_config;
  if (o->Config->Cache) {
    cache_config = *o->Config->Cache;
  } else {
    log.Info("create default cache config");
  }
  cache_config.Storage = o->Store;
  auto c = cache::New(service_ctx, cache_config);
  if (!c) return base::Fail(c.error());
  o->Cache = *c;
  log.Info("cache initialization complete");

  log.Info("database initialization start");
  database::Options journal;
  if (o->Config->Journal.MapSize > 0) journal.MapSize = static_cast<size_t>(o->Config->Journal.MapSize);
  auto db = database::New(service_ctx, cli.Path, journal);
  if (!db) return base::Fail(db.error());
  o->DB = *db;
  log.Info("database initialization complete");

  return std::make_pair(service_ctx, o);
}

}  // namespace config
