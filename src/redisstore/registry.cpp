// The service registry: our record under "services:runtime:" + ID with the
// expiry ServiceTTL, renewed by a worker a second before it runs out, and the
// lookups of the other services' records. A record that vanished is not
// written again by the renewal: only an update signal rewrites it.
#include <chrono>

#include "clog/clog.h"
#include "redisstore/primitives.h"
#include "storage/services.h"

namespace redisstore {

using namespace std::chrono_literals;

namespace {

const std::string kServicesPrefix = RedisKey(storage::ServicesRuntimePrefix);

using storage::Services;

}  // namespace

base::Error Backend::RegisterService(const base::Context& ctx, std::shared_ptr<model::Service> service) {
  auto log = clog::Entry(ctx).WithField("func", "redishelper.RegisterService");
  log.Trace("started");
  clog::Completed completed(log, clog::Level::Trace);
  if (!service) return storage::ErrDataNotFound;
  {
    std::lock_guard lock(mu_);
    service_ = std::move(service);
  }
  tasks_.Spawn(ctx, [this](const base::Context& task_ctx) { workerServiceUpdater(task_ctx); });
  activateService(ctx);
  return nullptr;
}

void Backend::activateService(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    service_->State = model::ServiceState::Active;
  }
  // Sent without mu_: the worker needs it to write the record.
  chUpdate_.Send(ctx, true);
}

base::Error Backend::updateService(const base::Context& ctx) {
  if (auto err = connect(ctx)) return err;
  base::Result<std::string> json;
  std::string key;
  {
    std::lock_guard lock(mu_);
    json = json::Marshal(*service_);
    key = kServicesPrefix + service_->ID;
  }
  if (!json) return json.error();
  if (auto err = setWithTTL(ctx, key, *json, config_.ServiceTTL)) return err;
  record_.Written();
  return nullptr;
}

bool Backend::prolongService(const base::Context& ctx) {
  std::string key;
  {
    std::lock_guard lock(mu_);
    if (!client_) return false;
    key = kServicesPrefix + service_->ID;
  }
  const auto ttl = std::chrono::duration_cast<std::chrono::milliseconds>(config_.ServiceTTL);
  // The answer changes nothing here (a vanished record stays so until the
  // next update signal); it only tells whether the record is still there.
  auto reply = client().Do(ctx, {"PEXPIRE", key, std::to_string(ttl.count())});
  if (reply && reply->type == Reply::Type::Integer && reply->integer == 1) {
    record_.Written();
  } else {
    record_.RenewalFailed();
  }
  return true;
}

bool Backend::ServiceRecordWritten() const { return record_.IsWritten(); }

int64_t Backend::ServiceKeepAliveFailures() const { return record_.Failures(); }

void Backend::workerServiceUpdater(const base::Context& ctx) {
  auto log = clog::Entry(ctx).WithField("func", "redishelper.workerServiceUpdater");
  if (auto err = updateService(ctx)) log.Errorf("update service error: %s", err);
  // A TTL of a second or less still renews, as often as a tenth of a second.
  const base::Duration period = std::max<base::Duration>(config_.ServiceTTL - 1s, 100ms);
  while (true) {
    base::Select select;
    select.OnRecv(chUpdate_, [&](std::optional<bool>) {
      if (auto err = updateService(ctx)) log.Errorf("service update on timer error: %s", err);
    });
    select.OnTimeout(period, [&] {
      if (prolongService(ctx)) log.Trace("prolong service expiration");
    });
    if (!select.Wait(ctx)) {
      log.Warning("exit due context cancel");
      return;
    }
  }
}

base::Result<std::shared_ptr<model::Service>> Backend::GetService(const base::Context& ctx, const std::string& id) {
  auto value = get(ctx, kServicesPrefix + id);
  if (!value) return base::Fail(value.error());
  return json::UnmarshalShared<model::Service>(*value);
}

base::Result<std::vector<std::string>> Backend::GetServicesKeys(const base::Context& ctx) {
  return keys(ctx, kServicesPrefix);
}

base::Result<Services> Backend::GetServices(const base::Context& ctx) {
  auto stored = readPrefix(ctx, kServicesPrefix);
  if (!stored) return base::Fail(stored.error());
  Services services;
  for (const Stored& record : *stored) {
    auto service = json::UnmarshalShared<model::Service>(record.value);
    if (!service) return base::Fail(service.error());
    services.push_back(std::move(*service));
  }
  if (services.empty()) return base::Fail(storage::ErrDataNotFound);
  return services;
}

base::Result<Services> Backend::GetServicesByType(const base::Context& ctx, model::ServiceType type) {
  return storage::ServicesOfType(GetServices(ctx), type);
}

base::Result<Services> Backend::GetActiveServices(const base::Context& ctx, model::ServiceType type) {
  return storage::ActiveServices(GetServicesByType(ctx, type));
}

base::Result<std::shared_ptr<model::Service>> Backend::GetActiveService(const base::Context& ctx,
                                                                        model::ServiceType type) {
  return storage::PickService(GetActiveServices(ctx, type));
}

}  // namespace redisstore
