#pragma once
// An operator account of the parking's management tools. Every JSON
// key is always written; the display text leaves the password out.
#include <string>
#include <tuple>

#include "model/enums.h"
#include "model/json_fields.h"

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

template <>
struct json::Fields<User> {
  static constexpr auto list = std::make_tuple(
      Field("username", &User::Username), Field("password", &User::Password, kSecret),
      Field("description", &User::Description), Field("role", &User::Role),
      Field("change_password", &User::ChangePassword), Field("blocked", &User::Blocked));
};

}  // namespace model
