// Lists kept whole under one key (groups, zones, users) and the card task
// lists. A read-modify-write holds the list's storage lock from before the
// read until after the write, since the other services change the same lists.
#include <algorithm>

#include "clog/clog.h"
#include "redisstore/primitives.h"
#include "redisstore/record_keys.h"
#include "storage/lists.h"

namespace redisstore {

namespace {

const std::string kGroupsKey = RedisKey(storage::GroupsKey);
const std::string kZonesKey = RedisKey(storage::ZonesKey);
const std::string kUsersKey = RedisKey(storage::UsersKey);
const std::string kTasksPrefix = RedisKey(storage::TasksPrefix);

// List locks go by the converted key: "lock:store:groups".
const std::string kGroupsLock = RedisKey(storage::GroupsLockName);
const std::string kZonesLock = RedisKey(storage::ZonesLockName);
const std::string kUsersLock = RedisKey(storage::UsersLockName);
std::string tasksLock(const std::string& card_id) { return kTasksPrefix + card_id; }

// Holds a storage lock taken by the caller; releases it when the scope ends,
// without looking at the release's result.
class Held {
 public:
  Held(Backend& store, const base::Context& ctx, std::string name)
      : store_(store), ctx_(ctx), name_(std::move(name)) {}
  ~Held() { store_.UnLockPrefix(ctx_, name_); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  Backend& store_;
  base::Context ctx_;
  std::string name_;
};

// A whole list written without expiry under the request deadline.
base::Error writeList(Backend& store, const base::Context& ctx, const std::string& key, const std::string& json) {
  auto [write_ctx, cancel] = base::WithTimeout(ctx, store.GetConfig().RequestTimeout);
  base::Error err = store.Set(write_ctx, key, json);
  cancel();
  return err;
}

template <class T>
base::Error writeEncoded(Backend& store, const base::Context& ctx, const std::string& key, const T& list) {
  auto json = json::Marshal(list);
  if (!json) return json.error();
  return writeList(store, ctx, key, *json);
}

template <class T>
base::Result<T> readList(Backend& store, const base::Context& ctx, const std::string& key) {
  auto value = store.Get(ctx, key);
  if (!value) return base::Fail(value.error());
  T list;
  if (auto err = json::Unmarshal(*value, list)) return base::Fail(err);
  return list;
}

base::Result<int64_t> changeGroupCounter(Backend& store, const base::Context& ctx, model::GroupID id, int64_t delta) {
  if (auto err = store.LockPrefix(ctx, kGroupsLock)) return base::Fail(err);
  Held held(store, ctx, kGroupsLock);
  auto groups = store.GetGroups(ctx);
  if (!groups) return base::Fail(groups.error());
  auto it = std::ranges::find_if(*groups, [id](const model::Group& g) { return g.ID == id; });
  if (it == groups->end()) return base::Fail(storage::ErrDataNotFound);
  it->Counter.Value += delta;
  if (auto err = store.UpdateGroups(ctx, *groups)) return base::Fail(err);
  return it->Counter.Value;
}

template <class Merge>
base::Error changeCardTasks(Backend& store, const base::Context& ctx, const std::string& card_id, Merge merge) {
  const std::string lock = tasksLock(card_id);
  if (auto err = store.LockPrefix(ctx, lock)) return err;
  Held held(store, ctx, lock);
  auto stored = store.GetCardTasks(ctx, card_id);
  if (!stored) return stored.error();
  // An empty list is stored as null, as the other services write it.
  std::vector<model::Task> merged = merge(std::move(*stored));
  if (merged.empty()) return writeList(store, ctx, kTasksPrefix + card_id, "null");
  return writeEncoded(store, ctx, kTasksPrefix + card_id, merged);
}

}  // namespace

// Groups.

base::Result<std::vector<model::Group>> Backend::GetGroups(const base::Context& ctx) {
  return readList<std::vector<model::Group>>(*this, ctx, kGroupsKey);
}

base::Result<model::Group> Backend::GetGroup(const base::Context& ctx, model::GroupID id) {
  auto groups = GetGroups(ctx);
  if (!groups) return base::Fail(groups.error());
  auto it = std::ranges::find_if(*groups, [id](const model::Group& g) { return g.ID == id; });
  if (it == groups->end()) return base::Fail(storage::ErrDataNotFound);
  return *it;
}

base::Error Backend::UpdateGroups(const base::Context& ctx, const std::vector<model::Group>& groups) {
  return writeEncoded(*this, ctx, kGroupsKey, groups);
}

base::Error Backend::UpdateGroup(const base::Context& ctx, const model::Group& group) {
  if (auto err = lockPrefix(ctx, kGroupsLock)) return err;
  Held held(*this, ctx, kGroupsLock);
  auto groups = GetGroups(ctx);
  if (!groups) return groups.error();
  for (auto& stored : *groups) {
    if (stored.ID == group.ID) stored = group;
  }
  return UpdateGroups(ctx, *groups);
}

base::Result<int64_t> Backend::GroupCounterIncrement(const base::Context& ctx, model::GroupID id) {
  return changeGroupCounter(*this, ctx, id, 1);
}

base::Result<int64_t> Backend::GroupCounterDecrement(const base::Context& ctx, model::GroupID id) {
  return changeGroupCounter(*this, ctx, id, -1);
}

// Zones.

base::Result<std::vector<std::shared_ptr<model::TariffZone>>> Backend::GetZones(const base::Context& ctx) {
  return readList<std::vector<std::shared_ptr<model::TariffZone>>>(*this, ctx, kZonesKey);
}

base::Error Backend::UpdateZones(const base::Context& ctx,
                                 const std::vector<std::shared_ptr<model::TariffZone>>& zones) {
  // Encoding first: an unencodable list must not even take the lock.
  auto json = json::Marshal(zones);
  if (!json) return json.error();
  if (auto err = lockPrefix(ctx, kZonesLock)) return err;
  Held held(*this, ctx, kZonesLock);
  return writeList(*this, ctx, kZonesKey, *json);
}

base::Result<std::shared_ptr<model::VirtualZone>> Backend::GetVirtualZone(const base::Context& ctx,
                                                                          const std::string& tariff_zone_id,
                                                                          const std::string& virtual_zone_id) {
  auto zones = GetZones(ctx);
  if (!zones) return base::Fail(zones.error());
  auto vz = storage::FindVirtualZone(*zones, tariff_zone_id, virtual_zone_id);
  if (!vz) return base::Fail(storage::ErrInvalidData);
  return std::make_shared<model::VirtualZone>(*vz);
}

base::Result<std::shared_ptr<model::VirtualZone>> Backend::UpdateVirtualZoneFreePlaces(
    const base::Context& ctx, const std::string& tariff_zone_id, const std::string& virtual_zone_id,
    storage::PlacesOperation operation, int64_t value) {
  auto log = clog::Entry(ctx).WithField("func", "redishelper.updateTariffZoneFreePlaces");
  if (tariff_zone_id.empty() || virtual_zone_id.empty()) return base::Fail(storage::ErrInvalidData);
  if (auto err = lockPrefix(ctx, kZonesLock)) return base::Fail(err);
  Held held(*this, ctx, kZonesLock);

  auto zones = GetZones(ctx);
  if (!zones) return base::Fail(zones.error());
  auto vz = storage::FindVirtualZone(*zones, tariff_zone_id, virtual_zone_id);
  if (!vz) return base::Fail(storage::ErrDataNotFound);
  const int64_t before = vz->FreePlaces;
  auto after = storage::FreePlacesAfter(*vz, operation, value);
  if (!after) return base::Fail(base::NewError(base::Format("invalid operation [%d]", int64_t{operation})));
  vz->FreePlaces = *after;
  if (auto err = writeEncoded(*this, ctx, kZonesKey, *zones)) return base::Fail(err);
  log.WithField("tariff_zone", tariff_zone_id)
      .WithField("virtual_zone", virtual_zone_id)
      .Tracef("update free places from [%d] to [%d]", before, vz->FreePlaces);
  return std::make_shared<model::VirtualZone>(*vz);
}

base::Result<std::shared_ptr<model::VirtualZone>> Backend::InitVirtualZoneFreePlaces(
    const base::Context& ctx, const std::string& tariff_zone_id, const std::string& virtual_zone_id) {
  return UpdateVirtualZoneFreePlaces(ctx, tariff_zone_id, virtual_zone_id, storage::PlacesInit, 0);
}

base::Result<std::shared_ptr<model::VirtualZone>> Backend::VirtualZoneFreePlacesIncrement(
    const base::Context& ctx, const std::string& tariff_zone_id, const std::string& virtual_zone_id) {
  return UpdateVirtualZoneFreePlaces(ctx, tariff_zone_id, virtual_zone_id, storage::PlacesIncrement, 0);
}

base::Result<std::shared_ptr<model::VirtualZone>> Backend::VirtualZoneFreePlacesDecrement(
    const base::Context& ctx, const std::string& tariff_zone_id, const std::string& virtual_zone_id) {
  return UpdateVirtualZoneFreePlaces(ctx, tariff_zone_id, virtual_zone_id, storage::PlacesDecrement, 0);
}

// Users.

base::Result<std::vector<std::shared_ptr<model::User>>> Backend::GetUsers(const base::Context& ctx) {
  return readList<std::vector<std::shared_ptr<model::User>>>(*this, ctx, kUsersKey);
}

base::Error Backend::UpdateUsers(const base::Context& ctx, const std::vector<std::shared_ptr<model::User>>& users) {
  if (auto err = lockPrefix(ctx, kUsersLock)) return err;
  Held held(*this, ctx, kUsersLock);
  return writeEncoded(*this, ctx, kUsersKey, users);
}

// Card tasks.

base::Result<std::vector<model::Task>> Backend::GetCardTasks(const base::Context& ctx, const std::string& card_id) {
  auto tasks = readList<std::vector<model::Task>>(*this, ctx, kTasksPrefix + card_id);
  if (!tasks && tasks.error() == storage::ErrDataNotFound) return std::vector<model::Task>{};
  return tasks;
}

base::Result<std::map<std::string, std::vector<model::Task>>> Backend::GetTasks(const base::Context& ctx) {
  auto log = clog::Entry(ctx).WithField("func", "redishelper.GetTasks");
  auto cards = keys(ctx, kTasksPrefix);
  if (!cards) return base::Fail(cards.error());
  std::vector<std::string> full_keys;
  full_keys.reserve(cards->size());
  for (const auto& card : *cards) full_keys.push_back(kTasksPrefix + card);
  auto values = mget(ctx, full_keys);
  if (!values) return base::Fail(values.error());
  std::map<std::string, std::vector<model::Task>> all;
  for (size_t i = 0; i < values->size(); ++i) {
    if (!(*values)[i]) continue;  // gone since the listing
    std::vector<model::Task> tasks;
    if (auto err = json::Unmarshal(*(*values)[i], tasks)) {
      log.Errorf("unmarshal card [%s] task error: %s", full_keys[i], err);
      continue;
    }
    all[(*cards)[i]] = std::move(tasks);
  }
  return all;
}

base::Error Backend::AddCardTask(const base::Context& ctx, const std::string& card_id,
                                 const std::vector<model::Task>& tasks) {
  return changeCardTasks(*this, ctx, card_id,
                         [&](std::vector<model::Task> stored) { return storage::TasksUnion(tasks, std::move(stored)); });
}

base::Error Backend::DeleteCardTask(const base::Context& ctx, const std::string& card_id,
                                    const std::vector<storage::TaskID>& task_ids) {
  return changeCardTasks(*this, ctx, card_id, [&](std::vector<model::Task> stored) {
    return storage::TasksRemoveUUID(task_ids, std::move(stored));
  });
}

}  // namespace redisstore
