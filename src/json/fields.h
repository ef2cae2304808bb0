#pragma once
// The field tables that drive the JSON codec. Each record lists its fields once,
// in order, with the JSON key and how the key is written:
//
//   template <>
//   struct json::Fields<Photo> {
//     static constexpr auto list = std::make_tuple(
//         json::Field("date", &Photo::Date),
//         json::Field("number", &Photo::Number, json::kOmitEmpty));
//   };
//
// The encoder (encode.h) and the decoder (decode.h) walk that table;
// no record has an encoder or decoder of its own.
#include <concepts>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"

namespace json {

enum FieldFlag : unsigned {
  kAlways = 0,
  // Left out when empty: text of length 0, number 0, false, absent reference,
  // list or dictionary without elements. Times and nested records are never
  // empty (as in Go).
  kOmitEmpty = 1u << 0,
  // Written by Marshal but left out of display texts (ToString): passwords,
  // secret keys.
  kSecret = 1u << 1,
  // A nested record whose fields appear among the outer record's own fields,
  // without a level of nesting (Go's embedded struct). The key is unused.
  kInline = 1u << 2,
  // A list without elements is written as [] rather than null (Go's empty
  // but non-nil slice), for readers that want a list whatever it holds.
  kEmptyList = 1u << 3,
};

template <class C, class M>
struct FieldDef {
  using Class = C;
  using Member = M;
  std::string_view key;  // plain ASCII, needs no escaping
  M C::*member;
  unsigned flags;
};

template <class C, class M>
constexpr FieldDef<C, M> Field(std::string_view key, M C::*member, unsigned flags = kAlways) {
  return FieldDef<C, M>{key, member, flags};
}

// Specialised once per record with `static constexpr auto list = std::make_tuple(...)`.
template <class T>
struct Fields;

template <class T>
concept Record = requires { Fields<T>::list; };

// Values written and read as JSON text through their own text form (Go's
// TextMarshaler): UUID.
template <class T>
concept TextValue = requires(const T& v, std::string_view s) {
  { v.Text() } -> std::convertible_to<std::string>;
  { T::FromText(s) } -> std::same_as<base::Result<T>>;
};

}  // namespace json
