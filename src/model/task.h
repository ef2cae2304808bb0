#pragma once
// A job queued for a card. Its JSON keys are the field names and
// none is left out; the ID is written in the 36-character UUID form.
#include <cstdint>
#include <string>
#include <tuple>

#include "json/fields.h"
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

}  // namespace model

template <>
struct json::Fields<model::Task> {
  static constexpr auto list = std::make_tuple(
      Field("ID", &model::Task::ID), Field("Priority", &model::Task::Priority), Field("Script", &model::Task::Script),
      Field("Permanent", &model::Task::Permanent), Field("Mandatory", &model::Task::Mandatory));
};
