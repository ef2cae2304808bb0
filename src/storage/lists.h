#pragma once
// The in-memory changes every backend makes to the shared lists between
// reading and writing them back.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/task.h"
#include "model/zone.h"
#include "storage/storage.h"

namespace storage {

// The new tasks in the order given, then the stored ones whose ID is not
// among theirs, in stored order.
std::vector<model::Task> TasksUnion(const std::vector<model::Task>& added, std::vector<model::Task> stored);
// The stored tasks whose ID is not among ids, in stored order.
std::vector<model::Task> TasksRemoveUUID(const std::vector<TaskID>& ids, std::vector<model::Task> stored);

// The first virtual zone of that ID inside a tariff zone of that ID, or null.
model::VirtualZone* FindVirtualZone(std::vector<std::shared_ptr<model::TariffZone>>& zones,
                                    const std::string& tariff_zone_id, const std::string& virtual_zone_id);

// The zone's free places after operation (value is read by PlacesSet only);
// none for a code outside the four known. No bounds are applied.
std::optional<int64_t> FreePlacesAfter(const model::VirtualZone& zone, PlacesOperation operation, int64_t value);

}  // namespace storage
