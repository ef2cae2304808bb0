/*
 * Edits task lists and looks up or computes zone values purely in memory; saving the result is
 * left to the caller.
 */
#include "storage/lists.h"

#include <algorithm>

namespace storage {

namespace {
bool containsID(const std::vector<TaskID>& ids, const TaskID& id) { return std::ranges::find(ids, id) != ids.end(); }
}  // namespace

std::vector<model::Task> TasksUnion(const std::vector<model::Task>& added, std::vector<model::Task> stored) {
  std::vector<TaskID> ids;
  ids.reserve(added.size());
  for (const auto& task : added) ids.push_back(task.ID);
  // With added B, C and stored A, B the result is B, C, A: the new B replaces the stored one.
  // Duplicates within added are kept.
  std::vector<model::Task> merged = added;
  for (auto& task : stored) {
    if (!containsID(ids, task.ID)) merged.push_back(std::move(task));
  }
  return merged;
}

std::vector<model::Task> TasksRemoveUUID(const std::vector<TaskID>& ids, std::vector<model::Task> stored) {
  std::erase_if(stored, [&](const model::Task& task) { return containsID(ids, task.ID); });
  return stored;
}

model::VirtualZone* FindVirtualZone(std::vector<std::shared_ptr<model::TariffZone>>& zones,
                                    const std::string& tariff_zone_id, const std::string& virtual_zone_id) {
  for (auto& zone : zones) {
    if (!zone || zone->ID != tariff_zone_id) continue;
    for (auto& vz : zone->VirtualZones) {
      // Points into the zone's own vector, so the pointer is good only until that vector changes
      // or the zone is destroyed.
      if (vz.ID == virtual_zone_id) return &vz;
    }
  }
  return nullptr;
}

std::optional<int64_t> FreePlacesAfter(const model::VirtualZone& zone, PlacesOperation operation, int64_t value) {
  switch (operation) {
    // Init makes every place free, whatever the count was before.
    case PlacesInit: return zone.TotalPlaces;
    case PlacesIncrement: return zone.FreePlaces + 1;
    case PlacesDecrement: return zone.FreePlaces - 1;
    case PlacesSet: return value;
  }
  return std::nullopt;
}

}  // namespace storage
