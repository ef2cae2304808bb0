#pragma once
// A job queued for a card. Its JSON keys are the field names and
// none is left out; the ID is written in the 36-character UUID form.
#include <cstdint>
#include <string>
#include <tuple>

#include "model/json_fields.h"
#include "model/uuid.h"

namespace model {

struct Task {
  UUID ID;
  int64_t Priority = 0;
  std::string Script;
  bool Permanent = false;
  bool Mandatory = false;

  std::string String() const;
  friend bool operator==(const Task&, const Task&) = default;
};

template <>
struct json::Fields<Task> {
  static constexpr auto list =
      std::make_tuple(Field("ID", &Task::ID), Field("Priority", &Task::Priority), Field("Script", &Task::Script),
                      Field("Permanent", &Task::Permanent), Field("Mandatory", &Task::Mandatory));
};

}  // namespace model
