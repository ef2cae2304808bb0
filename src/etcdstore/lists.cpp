// Lists kept whole under one key (groups, zones, users) and the card task
// lists. A read-modify-write holds the list's storage lock from before the
// read until after the write, since the other services change the same lists.
#include "storage/lists.h"

#include <algorithm>

#include "clog/clog.h"
#include "etcdstore/etcdstore.h"
#include "etcdstore/primitives.h"

namespace etcdstore {

namespace {

// Releases a storage lock when the scope ends; the release's result is not used.
template <class Unlock>
struct Release {
  // Called once, from the destructor. The lambdas passed in capture the caller's ctx and lock name
  // by reference, so a Release has to be declared after both: locals are destroyed in reverse
  // order, which keeps the name alive until the unlock has run.
  Unlock unlock;
  ~Release() { unlock(); }
};
// Lets callers write Release{lambda} and have the type deduced, since a lambda's type has no name
// to spell out.
template <class Unlock>
Release(Unlock) -> Release<Unlock>;

}  // namespace

// Groups.

base::Result<std::vector<model::Group>> Backend::GetGroups(const base::Context& ctx) {
  // Reads through Get and decodes here, rather than through the get template, because the trace
  // line needs the raw text. That line is written only once the text has decoded.
  auto log = clog::Entry(ctx).WithField("func", "etcdhelper.GetGroups");
  auto value = Get(ctx, std::string(storage::GroupsKey));
  if (!value) return base::Fail(value.error());
  std::vector<model::Group> groups;
  if (auto err = decode(*value, groups)) return base::Fail(err);
  log.Tracef("get groups [%s]", *value);
  return groups;
}

// Decodes the whole list and searches it by ID. A missing group gives ErrDataNotFound, while a
// failed read or decode gives its own error.
base::Result<model::Group> Backend::GetGroup(const base::Context& ctx, model::GroupID id) {
  std::vector<model::Group> groups;
  if (auto err = get(ctx, std::string(storage::GroupsKey), groups)) return base::Fail(err);
  auto it = std::ranges::find_if(groups, [id](const model::Group& g) { return g.ID == id; });
  if (it == groups.end()) return base::Fail(storage::ErrDataNotFound);
  return *it;
}

// Encodes and writes the whole list without taking the groups lock, so UpdateGroup and
// changeGroupCounter can call it while they hold that lock. A list that can't be encoded returns
// before anything is written.
base::Error Backend::updateGroups(const base::Context& ctx, const std::vector<model::Group>& groups) {
  auto log = clog::Entry(ctx).WithField("func", "etcdhelper.updateGroups");
  auto json = encode(groups);
  if (!json) return json.error();
  base::Error err = setWithTTL(ctx, std::string(storage::GroupsKey), *json, base::Duration::zero());
  log.Tracef("update groups with [%s]", *json);
  return err;
}

base::Error Backend::UpdateGroups(const base::Context& ctx, const std::vector<model::Group>& groups) {
  return updateGroups(ctx, groups);
}

// Replaces one group inside the stored list: lock, read all, swap the entry, write all back.
base::Error Backend::UpdateGroup(const base::Context& ctx, const model::Group& group) {
  const std::string lock(storage::GroupsLockName);
  if (auto err = lockPrefix(ctx, lock)) return err;
  // Built only after the lock was obtained, so a failed lockPrefix never leads to an unlock. From
  // here on each return releases the lock, and only after the returned expression, including the
  // final write, has been evaluated.
  Release release{[&] { unlockPrefix(ctx, lock); }};
  auto groups = GetGroups(ctx);
  if (!groups) return groups.error();
  // Each entry with the same ID is overwritten in place, keeping the list's order. An ID that
  // matches no entry adds nothing, and the list is written back as it was read.
  for (auto& stored : *groups) {
    if (stored.ID == group.ID) stored = group;
  }
  return updateGroups(ctx, *groups);
}

// Adds delta to one group's counter under the lock shared by the whole list, so changes to
// different groups also wait for one another. With a stored value of 7 and delta -1, the list is
// written with 6 and 6 is returned.
base::Result<int64_t> Backend::changeGroupCounter(const base::Context& ctx, model::GroupID id, int64_t delta) {
  const std::string lock(storage::GroupsLockName);
  if (auto err = lockPrefix(ctx, lock)) return base::Fail(err);
  Release release{[&] { unlockPrefix(ctx, lock); }};
  auto groups = GetGroups(ctx);
  if (!groups) return base::Fail(groups.error());
  auto it = std::ranges::find_if(*groups, [id](const model::Group& g) { return g.ID == id; });
  if (it == groups->end()) return base::Fail(storage::ErrDataNotFound);
  it->Counter.Value += delta;
  // The new value is handed out only after the write succeeded; on an error the caller gets no
  // number.
  if (auto err = updateGroups(ctx, *groups)) return base::Fail(err);
  return it->Counter.Value;
}

base::Result<int64_t> Backend::GroupCounterIncrement(const base::Context& ctx, model::GroupID id) {
  return changeGroupCounter(ctx, id, 1);
}

base::Result<int64_t> Backend::GroupCounterDecrement(const base::Context& ctx, model::GroupID id) {
  return changeGroupCounter(ctx, id, -1);
}

// Zones.

base::Result<std::vector<std::shared_ptr<model::TariffZone>>> Backend::GetZones(const base::Context& ctx) {
  auto log = clog::Entry(ctx).WithField("func", "etcdhelper.GetZones");
  auto value = Get(ctx, std::string(storage::ZonesKey));
  if (!value) return base::Fail(value.error());
  std::vector<std::shared_ptr<model::TariffZone>> zones;
  if (auto err = decode(*value, zones)) return base::Fail(err);
  log.Tracef("get zones [%s]", *value);
  return zones;
}

// Takes no lock itself: UpdateZones and UpdateVirtualZoneFreePlaces call it while holding the
// zones lock.
base::Error Backend::writeZones(const base::Context& ctx,
                                const std::vector<std::shared_ptr<model::TariffZone>>& zones) {
  auto log = clog::Entry(ctx).WithField("func", "etcdhelper.InitZones");
  auto json = encode(zones);
  if (!json) return json.error();
  base::Error err = setWithTTL(ctx, std::string(storage::ZonesKey), *json, base::Duration::zero());
  log.Tracef("init zones with [%s]", *json);
  return err;
}

base::Error Backend::UpdateZones(const base::Context& ctx,
                                 const std::vector<std::shared_ptr<model::TariffZone>>& zones) {
  // Encoding first: an unencodable list must not even take the lock.
  auto json = encode(zones);
  if (!json) return json.error();
  const std::string lock(storage::ZonesLockName);
  if (auto err = lockPrefix(ctx, lock)) return err;
  Release release{[&] { unlockPrefix(ctx, lock); }};
  return writeZones(ctx, zones);
}

base::Result<std::shared_ptr<model::VirtualZone>> Backend::GetVirtualZone(const base::Context& ctx,
                                                                          const std::string& tariff_zone_id,
                                                                          const std::string& virtual_zone_id) {
  auto zones = GetZones(ctx);
  if (!zones) return base::Fail(zones.error());
  auto vz = storage::FindVirtualZone(*zones, tariff_zone_id, virtual_zone_id);
  if (!vz) return base::Fail(storage::ErrDataNotFound);
  // Returns a copy, so the caller's object is separate from the decoded list.
  return std::make_shared<model::VirtualZone>(*vz);
}

// Changes one virtual zone's free places by rewriting the whole zones list under its lock. The
// init, increment and decrement methods all go through here and differ only in the operation they
// pass.
base::Result<std::shared_ptr<model::VirtualZone>> Backend::UpdateVirtualZoneFreePlaces(
    const base::Context& ctx, const std::string& tariff_zone_id, const std::string& virtual_zone_id,
    storage::PlacesOperation operation, int64_t value) {
  auto log = clog::Entry(ctx).WithField("func", "etcdhelper.UpdateVirtualZoneFreePlaces");
  // Empty IDs are rejected before the lock is taken, so such a call costs no round trip to etcd.
  if (tariff_zone_id.empty() || virtual_zone_id.empty()) return base::Fail(storage::ErrInvalidData);
  const std::string lock(storage::ZonesLockName);
  if (auto err = lockPrefix(ctx, lock)) return base::Fail(err);
  Release release{[&] { unlockPrefix(ctx, lock); }};

  auto zones = GetZones(ctx);
  if (!zones) return base::Fail(zones.error());
  auto vz = storage::FindVirtualZone(*zones, tariff_zone_id, virtual_zone_id);
  if (!vz) return base::Fail(storage::ErrDataNotFound);
  // Kept for the trace line, because the field is overwritten below.
  const int64_t before = vz->FreePlaces;
  auto after = storage::FreePlacesAfter(*vz, operation, value);
  // No result means the operation can't be applied to this zone; the call ends with ErrInvalidData
  // and the stored list stays untouched.
  if (!after) return base::Fail(storage::ErrInvalidData);
  // The assignment has to land in the element held by zones, since that list is what writeZones
  // encodes next.
  vz->FreePlaces = *after;
  if (auto err = writeZones(ctx, *zones)) return base::Fail(err);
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
  std::vector<std::shared_ptr<model::User>> users;
  if (auto err = get(ctx, std::string(storage::UsersKey), users)) return base::Fail(err);
  return users;
}

// Replaces the whole list without reading the old one. Encoding comes before the lock, so a
// failure there leaves both lock and key alone.
base::Error Backend::UpdateUsers(const base::Context& ctx, const std::vector<std::shared_ptr<model::User>>& users) {
  auto json = encode(users);
  if (!json) return json.error();
  const std::string lock(storage::UsersLockName);
  if (auto err = lockPrefix(ctx, lock)) return err;
  Release release{[&] { unlockPrefix(ctx, lock); }};
  return setWithTTL(ctx, std::string(storage::UsersKey), *json, base::Duration::zero());
}

// Card tasks.

base::Result<std::vector<model::Task>> Backend::GetCardTasks(const base::Context& ctx, const std::string& card_id) {
  std::vector<model::Task> tasks;
  base::Error err = get(ctx, storage::TasksKey(card_id), tasks);
  // A card with no key simply has no tasks. Turning this into an empty list also lets
  // changeCardTasks add the first task to a new card.
  if (err == storage::ErrDataNotFound) return std::vector<model::Task>{};
  if (err) return base::Fail(err);
  return tasks;
}

// Reads the tasks of all cards in one prefix read, taking no card's lock, and maps card ID to
// tasks.
base::Result<std::map<std::string, std::vector<model::Task>>> Backend::GetTasks(const base::Context& ctx) {
  auto log = clog::Entry(ctx).WithField("func", "etcdhelper.GetTasks");
  auto kvs = readPrefix(ctx, std::string(storage::TasksPrefix));
  if (!kvs) return base::Fail(kvs.error());
  std::map<std::string, std::vector<model::Task>> all;
  for (const auto& kv : *kvs) {
    std::vector<model::Task> tasks;
    if (auto err = decode(kv.value, tasks)) {
      // One undecodable record is logged under its full key and left out, so it doesn't hide the
      // other cards' tasks.
      log.Errorf("unmarshal card [%s] task error: %s", kv.key, err);
      continue;
    }
    // Cutting off the prefix leaves the part of the key that identifies the card.
    all[kv.key.substr(storage::TasksPrefix.size())] = std::move(tasks);
  }
  return all;
}

// The shared read-modify-write for card tasks: merge receives the stored list and returns the one
// to store. The lock name is built from the card ID. Being a template defined in this source file,
// it can be used only by callers here.
template <class Merge>
base::Error Backend::changeCardTasks(const base::Context& ctx, const std::string& card_id, Merge merge) {
  const std::string lock = storage::TasksLockName(card_id);
  if (auto err = lockPrefix(ctx, lock)) return err;
  Release release{[&] { unlockPrefix(ctx, lock); }};
  auto stored = GetCardTasks(ctx, card_id);
  if (!stored) return stored.error();
  std::vector<model::Task> merged = merge(std::move(*stored));
  // An empty list is stored as null, as the other services write it.
  std::string json = "null";
  // Removing a card's last task therefore keeps the key, with null as its value, instead of
  // deleting it.
  if (!merged.empty()) {
    auto encoded = encode(merged);
    if (!encoded) return encoded.error();
    json = std::move(*encoded);
  }
  // Set gets a context with the request deadline. req is declared after release, so it is
  // cancelled first, and the unlock then runs on the caller's ctx, which that cancellation doesn't
  // touch.
  auto req = request(ctx);
  return Set(req.ctx(), storage::TasksKey(card_id), json);
}

base::Error Backend::AddCardTask(const base::Context& ctx, const std::string& card_id,
                                 const std::vector<model::Task>& tasks) {
  return changeCardTasks(
      ctx, card_id, [&](std::vector<model::Task> stored) { return storage::TasksUnion(tasks, std::move(stored)); });
}

base::Error Backend::DeleteCardTask(const base::Context& ctx, const std::string& card_id,
                                    const std::vector<storage::TaskID>& task_ids) {
  return changeCardTasks(ctx, card_id, [&](std::vector<model::Task> stored) {
    return storage::TasksRemoveUUID(task_ids, std::move(stored));
  });
}

}  // namespace etcdstore
