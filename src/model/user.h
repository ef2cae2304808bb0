#pragma once
// An operator account of the parking's management tools. Every JSON
// key is always written; the display text leaves the password out.
#include <string>
#include <tuple>

#include "json/fields.h"
#include "model/enums.h"

namespace model {

struct User {
  std::string Username;
  std::string Password;  // the credential as the user-management side stores it
  std::string Description;
  model::Role Role = model::Role::Unknown;
  bool ChangePassword = false;  // the user must change the password
  bool Blocked = false;

  std::string String() const;
  friend bool operator==(const User&, const User&) = default;
};

}  // namespace model

template <>
struct json::Fields<model::User> {
  static constexpr auto list =
      std::make_tuple(Field("username", &model::User::Username), Field("password", &model::User::Password, kSecret),
                      Field("description", &model::User::Description), Field("role", &model::User::Role),
                      Field("change_password", &model::User::ChangePassword), Field("blocked", &model::User::Blocked));
};
