// The service registry: our record under "/services/runtime/" + ID on a lease
// of the service TTL, kept alive by a worker that rewrites it when the lease
// is lost, and the lookups of the other services' records.
#include <chrono>

#include "clog/clog.h"
#include "etcdstore/etcdstore.h"
#include "etcdstore/primitives.h"
#include "storage/services.h"

namespace etcdstore {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kRestorePause = 60s;

}  // namespace

base::Error Backend::RegisterService(const base::Context& ctx, std::shared_ptr<model::Service> service) {
  auto log = clog::Entry(ctx).WithField("func", "etcdhelper.RegisterService");
  log.Trace("start register service");
  if (!service) return storage::ErrDataNotFound;
  {
    std::unique_lock lock(mu_);
    service_ = std::move(service);
  }
  tasks_.Spawn(ctx, [this](const base::Context& task_ctx) { workerServiceUpdater(task_ctx); });
  activateService(ctx);
  return nullptr;
}

void Backend::activateService(const base::Context& ctx) {
  {
    std::unique_lock lock(mu_);
    service_->State = model::ServiceState::Active;
  }
  chUpdate_.Send(ctx, true);
}

base::Error Backend::UpdateService(const base::Context& ctx, std::shared_ptr<model::Service> service) {
  auto log = clog::Entry(ctx).WithField("func", "etcdhelper.UpdateService");
  log.Trace("started");
  {
    std::unique_lock lock(mu_);
    service_ = std::move(service);
  }
  chUpdate_.Send(ctx, true);
  log.Trace("completed");
  return nullptr;
}

base::Result<Backend::KeepAlive> Backend::updateService(const base::Context& ctx) {
  auto log = clog::Entry(ctx).WithField("func", "etcdhelper.updateService");
  log.Trace("start update service");
  auto con = connect(ctx);
  if (!con) return base::Fail(con.error());

  // The record is copied out under the lock; the calls to etcd go without it.
  base::Result<std::string> json;
  std::string key;
  {
    std::shared_lock lock(mu_);
    json = encode(*service_);
    key = storage::ServiceKey(service_->ID);
  }
  if (!json) {
    log.Errorf("marshal error: %s", json.error());
    return base::Fail(json.error());
  }
  // Never written without a lease: the record must go with us. (Keeping a
  // lease that was never granted alive only fails later, with "requested
  // lease not found", once etcd answers again.)
  auto lease = grantLease(ctx, **con, config_.TTL);
  if (!lease) {
    log.Errorf("get lease error: %s", lease.error());
    return base::Fail(lease.error());
  }
  // Each write renews only its own lease; the caller stops the previous one.
  auto [keep_ctx, stop] = base::WithCancel(ctx);
  auto renewals = (*con)->KeepAlive(keep_ctx, *lease);
  if (!renewals) {
    stop();
    log.Errorf("get lease error: %s", renewals.error());
    return base::Fail(renewals.error());
  }
  auto put = (*con)->Put(ctx, key, *json, *lease);
  if (!put) {
    stop();
    log.Errorf("update service error: %s", put.error());
    return base::Fail(put.error());
  }
  log.Trace("update service complete");
  return KeepAlive{*renewals, stop};
}

void Backend::workerServiceUpdater(const base::Context& ctx) {
  auto log = clog::Entry(ctx).WithField("func", "etcdhelper.workerServiceUpdater");
  std::optional<KeepAlive> keep;
  // Swaps in a fresh keep-alive and stops the one it replaces.
  auto adopt = [&](KeepAlive next) {
    if (keep) keep->stop();
    keep = std::move(next);
    record_.Written();
  };
  auto drop = [&] {
    if (keep) keep->stop();
    keep.reset();
  };

  if (auto first = updateService(ctx)) {
    adopt(*first);
  } else {
    log.Errorf("update service error: %s", first.error());
  }

  bool restore = false;
  while (true) {
    while (restore) {
      log.Trace("start restore service keepalive");
      auto next = updateService(ctx);
      if (next) {
        adopt(*next);
        restore = false;
        log.Trace("restore service keepalive complete");
        break;
      }
      log.Errorf("service update error: %s", next.error());
      if (pauseRestore(ctx)) break;
    }

    base::Select select;
    select.OnRecv<bool>(chUpdate_, [&](std::optional<bool>) {
      auto next = updateService(ctx);
      // A failed rewrite leaves the stored record on its current lease,
      // which stays renewed and watched.
      if (next) {
        adopt(*next);
      } else {
        log.Errorf("update service error: %s", next.error());
      }
    });
    if (keep) {
      select.OnRecv<etcd::LeaseKeepAliveResponse>(keep->renewals,
                                                  [&](std::optional<etcd::LeaseKeepAliveResponse> renewal) {
                                                    if (renewal) return;
                                                    record_.RenewalFailed();
                                                    log.Error("service keepalive error");
                                                    drop();
                                                    auto next = updateService(ctx);
                                                    if (next) {
                                                      adopt(*next);
                                                    } else {
                                                      log.Errorf("service update on keepalive error: %s", next.error());
                                                      restore = true;
                                                    }
                                                  });
    }
    if (!select.Wait(ctx)) break;
  }
  drop();
  log.Warning("exit on context cancel");
}

bool Backend::pauseRestore(const base::Context& ctx) {
  std::shared_ptr<etcd::Client> client;
  {
    std::shared_lock lock(mu_);
    if (connection_) client = connection_->con;
  }
  auto [pause, cancel] = base::WithTimeout(ctx, kRestorePause);
  // When etcd is out of reach, the pause ends as soon as it can be reached
  // again, so that the record is back with it; any other failure waits out
  // the whole pause.
  if (client && !client->Connected()) {
    client->AwaitConnected(pause);
  } else {
    pause.Wait();
  }
  cancel();
  return ctx.IsDone();
}

bool Backend::ServiceRecordWritten() const { return record_.IsWritten(); }

int64_t Backend::ServiceKeepAliveFailures() const { return record_.Failures(); }

base::Result<std::shared_ptr<model::Service>> Backend::GetService(const base::Context& ctx, const std::string& id) {
  auto value = Get(ctx, storage::ServiceKey(id));
  if (!value) return base::Fail(value.error());
  auto service = json::UnmarshalShared<model::Service>(*value);
  if (!service) {
    clog::Entry(ctx)
        .WithField("func", "etcdhelper.GetServiceState")
        .Errorf("unmarshal service error: %s", service.error());
  }
  return service;
}

base::Result<std::vector<std::shared_ptr<model::Service>>> Backend::GetServices(const base::Context& ctx) {
  auto log = clog::Entry(ctx).WithField("func", "etcdhelper.GetServices");
  auto kvs = readPrefix(ctx, std::string(storage::ServicesRuntimePrefix));
  if (!kvs) return base::Fail(kvs.error());
  std::vector<std::shared_ptr<model::Service>> services;
  for (const auto& kv : *kvs) {
    auto service = json::UnmarshalShared<model::Service>(kv.value);
    if (!service) {
      log.Errorf("unmarshal service error: %s", service.error());
      continue;
    }
    services.push_back(*service);
  }
  if (services.empty()) return base::Fail(storage::ErrDataNotFound);
  return services;
}

base::Result<std::vector<std::shared_ptr<model::Service>>> Backend::GetServicesByType(const base::Context& ctx,
                                                                                      model::ServiceType type) {
  return storage::ServicesOfType(GetServices(ctx), type);
}

base::Result<std::vector<std::shared_ptr<model::Service>>> Backend::GetActiveServices(const base::Context& ctx,
                                                                                      model::ServiceType type) {
  return storage::ActiveServices(GetServicesByType(ctx, type));
}

base::Result<std::shared_ptr<model::Service>> Backend::GetActiveService(const base::Context& ctx,
                                                                        model::ServiceType type) {
  return storage::PickService(GetActiveServices(ctx, type));
}

}  // namespace etcdstore
