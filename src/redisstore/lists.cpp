// Lists kept whole under one key (groups, zones, users) and the card task
// lists. A read-modify-write holds the list's storage lock from before the
// read until after the write, since the other services change the same lists.
#include "storage/lists.h"

#include <algorithm>

#include "clog/clog.h"
#include "redisstore/primitives.h"
#include "redisstore/record_keys.h"

namespace redisstore {

namespace {

const std::string kGroupsKey = RedisKey(storage::GroupsKey);
const std::string kZonesKey = RedisKey(storage::ZonesKey);
const std::string kUsersKey = RedisKey(storage::UsersKey);
const std::string kTasksPrefix = RedisKey(storage::TasksPrefix);

// List locks go by the converted key: "lock:store:groups". A card's task list
// lock is named by its key, the card ID unchanged.
const std::string kGroupsLock = RedisKey(storage::GroupsLockName);
const std::string kZonesLock = RedisKey(storage::ZonesLockName);
const std::string kUsersLock = RedisKey(storage::UsersLockName);

// A missing key is passed on as an error and not turned into an empty list. Callers that want an
// empty list instead must convert ErrDataNotFound themselves, as GetCardTasks does.
template <class T>
base::Result<T> decodeList(base::Result<std::string> value) {
  if (!value) return base::Fail(value.error());
  T list;
  if (auto err = json::Unmarshal(*value, list)) return base::Fail(err);
  return list;
}

}  // namespace

// Releases a storage lock when the scope ends, on each return path. It does not take the lock:
// create it only after lockPrefix has succeeded, otherwise the destructor would release a lock
// this call does not own.
class Backend::Held {
 public:
  Held(Backend& store, const base::Context& ctx, std::string name) : store_(store), ctx_(ctx), name_(std::move(name)) {}
  ~Held() { store_.unlockPrefix(ctx_, name_); }
  // A copy would release the same lock a second time, possibly after another holder had taken it.
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  Backend& store_;
  base::Context ctx_;
  std::string name_;
};

// Adds delta to the counter of one group and returns the new value: 5 with -1 gives 4. The whole
// group list is read and written back for it, so the lock must span both steps, or two services
// could start from the same 5 and lose a change. The sum is not clamped.
base::Result<int64_t> Backend::changeGroupCounter(const base::Context& ctx, model::GroupID id, int64_t delta) {
  if (auto err = lockPrefix(ctx, kGroupsLock)) return base::Fail(err);
  const Held held(*this, ctx, kGroupsLock);
  auto groups = GetGroups(ctx);
  if (!groups) return base::Fail(groups.error());
  auto it = std::ranges::find_if(*groups, [id](const model::Group& g) { return g.ID == id; });
  if (it == groups->end()) return base::Fail(storage::ErrDataNotFound);
  it->Counter.Value += delta;
  // UpdateGroups takes no lock of its own, which lets it run under the one held here. Returning
  // before it, as for an unknown ID, leaves the stored list untouched.
  if (auto err = UpdateGroups(ctx, *groups)) return base::Fail(err);
  return it->Counter.Value;
}

// Shared frame of adding and deleting tasks: lock, read, merge, write. merge receives the stored
// list, empty when the card has none yet, and returns the full replacement. It runs while the lock
// is held, so it should stay short, as the lock expires after LockTimeout.
template <class Merge>
base::Error Backend::changeCardTasks(const base::Context& ctx, const std::string& card_id, Merge merge) {
  const std::string key = tasksKey(card_id);
  if (auto err = lockPrefix(ctx, key)) return err;
  const Held held(*this, ctx, key);
  auto stored = GetCardTasks(ctx, card_id);
  if (!stored) return stored.error();
  std::vector<model::Task> merged = merge(std::move(*stored));
  // Created after the read and the merge, so that its time limit covers the write alone. Being
  // declared after held, it is also destroyed first, before the lock is released.
  const Request write = request(ctx);
  // An empty list is stored as null, as the other services write it.
  if (merged.empty()) return setWithTTL(write.ctx(), key, "null", base::Duration::zero());
  return setEncoded(write.ctx(), key, merged);
}

// Groups.

base::Result<std::vector<model::Group>> Backend::GetGroups(const base::Context& ctx) {
  return decodeList<std::vector<model::Group>>(get(ctx, kGroupsKey));
}

// Returns a copy of the group. Changing that copy has no effect on the store until it is passed to
// UpdateGroup.
base::Result<model::Group> Backend::GetGroup(const base::Context& ctx, model::GroupID id) {
  auto groups = GetGroups(ctx);
  if (!groups) return base::Fail(groups.error());
  auto it = std::ranges::find_if(*groups, [id](const model::Group& g) { return g.ID == id; });
  if (it == groups->end()) return base::Fail(storage::ErrDataNotFound);
  return *it;
}

// Replaces the whole list without taking the lock. A caller whose new list is based on an earlier
// read must hold kGroupsLock from that read on, as UpdateGroup and changeGroupCounter do.
base::Error Backend::UpdateGroups(const base::Context& ctx, const std::vector<model::Group>& groups) {
  const Request write = request(ctx);
  return setEncoded(write.ctx(), kGroupsKey, groups);
}

base::Error Backend::UpdateGroup(const base::Context& ctx, const model::Group& group) {
  if (auto err = lockPrefix(ctx, kGroupsLock)) return err;
  const Held held(*this, ctx, kGroupsLock);
  auto groups = GetGroups(ctx);
  if (!groups) return groups.error();
  for (auto& stored : *groups) {
    // Replaces only groups already in the list. With an unknown ID nothing is added: the list is
    // written back as it was read, and the call succeeds.
    if (stored.ID == group.ID) stored = group;
  }
  return UpdateGroups(ctx, *groups);
}

base::Result<int64_t> Backend::GroupCounterIncrement(const base::Context& ctx, model::GroupID id) {
  return changeGroupCounter(ctx, id, 1);
}

base::Result<int64_t> Backend::GroupCounterDecrement(const base::Context& ctx, model::GroupID id) {
  return changeGroupCounter(ctx, id, -1);
}

// Zones.

base::Result<std::vector<std::shared_ptr<model::TariffZone>>> Backend::GetZones(const base::Context& ctx) {
  return decodeList<std::vector<std::shared_ptr<model::TariffZone>>>(get(ctx, kZonesKey));
}

base::Error Backend::UpdateZones(const base::Context& ctx,
                                 const std::vector<std::shared_ptr<model::TariffZone>>& zones) {
  // Encoding first: an unencodable list must not even take the lock.
  auto json = json::Marshal(zones);
  if (!json) return json.error();
  // The list is not read here, yet the lock is needed: UpdateVirtualZoneFreePlaces may have read
  // the old list and would otherwise write it back over this one.
  if (auto err = lockPrefix(ctx, kZonesLock)) return err;
  const Held held(*this, ctx, kZonesLock);
  const Request write = request(ctx);
  return setWithTTL(write.ctx(), kZonesKey, *json, base::Duration::zero());
}

base::Result<std::shared_ptr<model::VirtualZone>> Backend::GetVirtualZone(const base::Context& ctx,
                                                                          const std::string& tariff_zone_id,
                                                                          const std::string& virtual_zone_id) {
  auto zones = GetZones(ctx);
  if (!zones) return base::Fail(zones.error());
  auto vz = storage::FindVirtualZone(*zones, tariff_zone_id, virtual_zone_id);
  // An unknown zone is ErrInvalidData here, but ErrDataNotFound in UpdateVirtualZoneFreePlaces, so
  // callers cannot test both for the same error.
  if (!vz) return base::Fail(storage::ErrInvalidData);
  return std::make_shared<model::VirtualZone>(*vz);
}

// Changes the free places of one virtual zone by rewriting the full zone list under its lock, and
// returns a copy of the changed zone. Empty IDs are refused before the lock is taken.
base::Result<std::shared_ptr<model::VirtualZone>> Backend::UpdateVirtualZoneFreePlaces(
    const base::Context& ctx, const std::string& tariff_zone_id, const std::string& virtual_zone_id,
    storage::PlacesOperation operation, int64_t value) {
  auto log = clog::Entry(ctx).WithField("func", "redishelper.updateTariffZoneFreePlaces");
  if (tariff_zone_id.empty() || virtual_zone_id.empty()) return base::Fail(storage::ErrInvalidData);
  if (auto err = lockPrefix(ctx, kZonesLock)) return base::Fail(err);
  const Held held(*this, ctx, kZonesLock);

  auto zones = GetZones(ctx);
  if (!zones) return base::Fail(zones.error());
  // vz refers to an element inside zones, not to a copy. Setting FreePlaces through it is what
  // changes the list encoded below.
  auto vz = storage::FindVirtualZone(*zones, tariff_zone_id, virtual_zone_id);
  if (!vz) return base::Fail(storage::ErrDataNotFound);
  const int64_t before = vz->FreePlaces;
  // An operation that FreePlacesAfter does not accept gives no value; the call then fails before
  // the write, and the lock is released by held.
  auto after = storage::FreePlacesAfter(*vz, operation, value);
  if (!after) return base::Fail(base::NewError(base::Format("invalid operation [%d]", int64_t{operation})));
  vz->FreePlaces = *after;
  const Request write = request(ctx);
  if (auto err = setEncoded(write.ctx(), kZonesKey, *zones)) return base::Fail(err);
  log.WithField("tariff_zone", tariff_zone_id)
      .WithField("virtual_zone", virtual_zone_id)
      .Tracef("update free places from [%d] to [%d]", before, vz->FreePlaces);
  return std::make_shared<model::VirtualZone>(*vz);
}

base::Result<std::shared_ptr<model::VirtualZone>> Backend::InitVirtualZoneFreePlaces(
    const base::Context& ctx, const std::string& tariff_zone_id, const std::string& virtual_zone_id) {
  // The init, increment and decrement calls differ in the operation alone; each passes 0 as the
  // value.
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
  return decodeList<std::vector<std::shared_ptr<model::User>>>(get(ctx, kUsersKey));
}

// Replaces the complete user list; users missing from the argument are gone afterwards. The lock
// orders this write against other holders, but it does not protect a list the caller read before
// the call.
base::Error Backend::UpdateUsers(const base::Context& ctx, const std::vector<std::shared_ptr<model::User>>& users) {
  if (auto err = lockPrefix(ctx, kUsersLock)) return err;
  const Held held(*this, ctx, kUsersLock);
  const Request write = request(ctx);
  return setEncoded(write.ctx(), kUsersKey, users);
}

// Card tasks.

base::Result<std::vector<model::Task>> Backend::GetCardTasks(const base::Context& ctx, const std::string& card_id) {
  auto tasks = decodeList<std::vector<model::Task>>(get(ctx, tasksKey(card_id)));
  // A card without a task key simply has no tasks, so this one error becomes an empty list, and
  // changeCardTasks can add the first task. Other errors are passed on, otherwise a failed read
  // would look like an empty list and be overwritten.
  if (!tasks && tasks.error() == storage::ErrDataNotFound) return std::vector<model::Task>{};
  return tasks;
}

// Maps each card to its tasks, using the key name left after the prefix. A list that cannot be
// decoded is logged and left out, so one bad record does not hide the other cards.
base::Result<std::map<std::string, std::vector<model::Task>>> Backend::GetTasks(const base::Context& ctx) {
  auto log = clog::Entry(ctx).WithField("func", "redishelper.GetTasks");
  auto stored = readPrefix(ctx, kTasksPrefix);
  if (!stored) return base::Fail(stored.error());
  std::map<std::string, std::vector<model::Task>> all;
  for (Stored& record : *stored) {
    std::vector<model::Task> tasks;
    if (auto err = json::Unmarshal(record.value, tasks)) {
      log.Errorf("unmarshal card [%s] task error: %s", record.key, err);
      continue;
    }
    all[std::move(record.name)] = std::move(tasks);
  }
  return all;
}

base::Error Backend::AddCardTask(const base::Context& ctx, const std::string& card_id,
                                 const std::vector<model::Task>& tasks) {
  // The lambda may capture tasks by reference because changeCardTasks calls it before returning
  // and does not keep it.
  return changeCardTasks(
      ctx, card_id, [&](std::vector<model::Task> stored) { return storage::TasksUnion(tasks, std::move(stored)); });
}

base::Error Backend::DeleteCardTask(const base::Context& ctx, const std::string& card_id,
                                    const std::vector<storage::TaskID>& task_ids) {
  // Removing the last task does not delete the key: changeCardTasks then stores "null" under it. A
  // card without a stored list gets such a key as well, since its missing list is read as empty.
  return changeCardTasks(ctx, card_id, [&](std::vector<model::Task> stored) {
    return storage::TasksRemoveUUID(task_ids, std::move(stored));
  });
}

}  // namespace redisstore
