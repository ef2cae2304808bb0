/*
 * Converts between YAML text and C++ values, choosing the treatment of each value at compile time
 * from the shape of its type. Unmarshal parses the text into a node tree and Decode walks it
 * recursively, filling the result in place; Marshal sends a value through Encode into an emitter.
 * Records go through Fields<T>::list in both directions. Decoding reports failure as a
 * base::Error, where null means success, and Unmarshal turns the library's exceptions into the
 * same form.
 */
#pragma once
// Reading and writing the YAML configuration documents, driven by field tables
// like the JSON codec: a record's YAML table is its JSON table unless it has one
// of its own (yaml::Fields<T>). Unknown keys are ignored; durations are
// duration text ("15m"), a bare number is refused; a missing record section
// stays absent. Writing leaves out empty values.
#include <yaml-cpp/yaml.h>

#include <concepts>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/text.h"
#include "clog/clog.h"
#include "json/fields.h"

namespace config::yaml {

using json::FieldDef;
using json::kOmitEmpty;
using json::kSecret;
// Written even when empty (as null for an absent section).
inline constexpr unsigned kKeepEmpty = 1u << 8;

template <class T>
struct Fields {
  // The flags come along with the JSON entries, so a field marked kSecret there is left out of the
  // YAML as well.
  static constexpr auto list = json::Fields<T>::list;
};

template <class T>
concept Record = requires { Fields<T>::list; };

// Decoding stops at the first error; the text names the line and the value.
class DecodeError {
 public:
  static base::Error At(const YAML::Node& node, const std::string& what) {
    return base::NewError(base::Format("yaml: line %d: %s", node.Mark().line + 1, what));
  }
};

// Declared ahead because DecodeField and Decode call each other.
template <class T>
base::Error Decode(const YAML::Node& node, T& out);

template <class T>
base::Error DecodeScalarAs(const YAML::Node& node, T& out, std::string_view type) {
  if (!node.IsScalar()) return DecodeError::At(node, base::Format("cannot unmarshal %s into %s", "a collection", type));
  try {
    // The conversion throws when the text does not fit the type; the handler turns that into an
    // error that quotes the text.
    out = node.as<T>();
  } catch (const YAML::Exception&) {
    return DecodeError::At(node, base::Format("cannot unmarshal %q into %s", node.Scalar(), type));
  }
  return nullptr;
}

template <class C, class M>
base::Error DecodeField(const YAML::Node& node, const FieldDef<C, M>& field, C& out) {
  YAML::Node value = node[std::string(field.key)];
  // A missing key gives a node that tests false, so the member keeps its default and no error
  // arises.
  return value ? Decode(value, out.*(field.member)) : nullptr;
}

template <class T>
base::Error Decode(const YAML::Node& node, T& out) {
  // Stands before the type branches so that a key with nothing after it leaves a pointer null and
  // an optional absent, where the branches below would create a default value.
  if (node.IsNull()) return nullptr;  // an empty value leaves the zero value
  // The order of the branches matters: std::string also has push_back and bool is also an integral
  // type, so both must be taken before the list and integer branches.
  if constexpr (std::same_as<T, std::string>) {
    return DecodeScalarAs(node, out, "string");
  } else if constexpr (std::same_as<T, bool>) {
    return DecodeScalarAs(node, out, "bool");
  } else if constexpr (std::same_as<T, base::Duration>) {
    if (!node.IsScalar()) return DecodeError::At(node, "cannot unmarshal a collection into time.Duration");
    const std::string& text = node.Scalar();
    // Text made only of digits and signs has no unit and is refused, except "0". So "15" fails
    // here, while "15m" goes on to the parser.
    if (!text.empty() && text.find_first_not_of("0123456789+-") == std::string::npos && text != "0")
      return DecodeError::At(node, base::Format("cannot unmarshal !!int `%s` into time.Duration", text));
    auto d = base::ParseDuration(text);
    if (!d) return DecodeError::At(node, d.error()->Message());
    out = *d;
    return nullptr;
  } else if constexpr (std::same_as<T, clog::Level>) {
    if (!node.IsScalar()) return DecodeError::At(node, "cannot unmarshal a collection into a level");
    auto level = clog::ParseLevel(node.Scalar());
    if (!level) return DecodeError::At(node, level.error()->Message());
    out = *level;
    return nullptr;
  } else if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> raw{};
    // The number is not matched against the enumerators, so the result may be a value that none of
    // them names.
    if (base::Error err = DecodeScalarAs(node, raw, "int")) return err;
    out = static_cast<T>(raw);
    return nullptr;
  } else if constexpr (std::integral<T>) {
    return DecodeScalarAs(node, out, "int");
  } else if constexpr (requires { typename T::element_type; }) {  // shared_ptr
    // Built aside and stored only on success, so a failed decode leaves the pointer as it was.
    auto value = std::make_shared<typename T::element_type>();
    if (base::Error err = Decode(node, *value)) return err;
    out = std::move(value);
    return nullptr;
  } else if constexpr (requires {
                         out.has_value();
                         out.emplace();
                       }) {  // optional
    auto& value = out.emplace();
    return Decode(node, value);
  } else if constexpr (requires { out.push_back(std::declval<typename T::value_type>()); }) {
    if (!node.IsSequence()) return DecodeError::At(node, "cannot unmarshal a non-sequence into a list");
    out.clear();
    for (const auto& item : node) {
      // A fresh value for each item, so a key missing from one record does not inherit the value
      // of the record before it.
      typename T::value_type value{};
      if (base::Error err = Decode(item, value)) return err;
      out.push_back(std::move(value));
    }
    return nullptr;
  } else if constexpr (requires {
                         typename T::key_type;
                         typename T::mapped_type;
                       }) {
    if (!node.IsMap()) return DecodeError::At(node, "cannot unmarshal a non-mapping into a dictionary");
    out.clear();
    for (const auto& item : node) {
      typename T::key_type key{};
      typename T::mapped_type value{};
      if (base::Error err = Decode(item.first, key)) return err;
      if (base::Error err = Decode(item.second, value)) return err;
      // emplace does not overwrite: of two equal keys the first stays.
      out.emplace(std::move(key), std::move(value));
    }
    return nullptr;
  } else {
    static_assert(Record<T>, "no YAML table for this type");
    if (!node.IsMap()) return DecodeError::At(node, "cannot unmarshal a non-mapping into a record");
    base::Error err;
    // The fold over && decodes the fields in table order and stops at the first error. If the
    // second of three fails, the third is not touched and err holds the second's error.
    std::apply([&](const auto&... field) { (void)(((err = DecodeField(node, field, out)) == nullptr) && ...); },
               Fields<T>::list);
    return err;
  }
}

// Decides what writing leaves out: empty text and lists, zero numbers, false, null pointers and
// absent optionals. An optional that holds a zero value is not empty and is written.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::same_as<T, std::string>) {
    return v.empty();
  } else if constexpr (std::same_as<T, base::Duration>) {
    return v.count() == 0;
  } else if constexpr (std::is_enum_v<T> || std::integral<T>) {
    return v == T{};
  } else if constexpr (requires { typename T::element_type; }) {
    return v == nullptr;
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;  // nested records are always written
  }
}

template <class T>
void Encode(YAML::Emitter& out, const T& v);

template <class T>
void EncodeRecord(YAML::Emitter& out, const T& v) {
  out << YAML::BeginMap;
  std::apply(
      [&](const auto&... field) {
        (([&] {
           const auto& value = v.*(field.member);
           // The secret test comes first, so kKeepEmpty cannot bring a secret field back. The
           // return leaves only the lambda of this one field; the fold goes on with the next.
           if ((field.flags & kSecret) || (IsEmpty(value) && !(field.flags & kKeepEmpty))) return;
           out << YAML::Key << std::string(field.key) << YAML::Value;
           Encode(out, value);
         }()),
         ...);
      },
      Fields<T>::list);
  out << YAML::EndMap;
}

template <class T>
void Encode(YAML::Emitter& out, const T& v) {
  if constexpr (std::same_as<T, std::string> || std::same_as<T, bool>) {
    out << v;
  } else if constexpr (std::same_as<T, base::Duration>) {
    out << base::FormatDuration(v);
  } else if constexpr (std::same_as<T, clog::Level>) {
    out << clog::LevelName(v);
  } else if constexpr (std::is_enum_v<T>) {
    // The cast to 64 bits makes an enum stored in one byte come out as a number, not as a
    // character.
    out << static_cast<int64_t>(v);
  } else if constexpr (std::integral<T>) {
    out << v;
  } else if constexpr (requires { typename T::element_type; }) {
    if (v) {
      Encode(out, *v);
    } else {
      // Reached for a null list item or a kKeepEmpty field, for example; other null fields were
      // already skipped by EncodeRecord.
      out << YAML::Null;
    }
  } else if constexpr (requires { v.has_value(); }) {
    if (v) {
      Encode(out, *v);
    } else {
      out << YAML::Null;
    }
  } else if constexpr (requires {
                         typename T::key_type;
                         typename T::mapped_type;
                       }) {
    // Maps must be tested before sequences, because they have begin and size too and would match
    // that branch.
    out << YAML::BeginMap;
    for (const auto& [key, value] : v) {
      out << YAML::Key;
      Encode(out, key);
      out << YAML::Value;
      Encode(out, value);
    }
    out << YAML::EndMap;
  } else if constexpr (requires {
                         v.begin();
                         v.size();
                       }) {
    out << YAML::BeginSeq;
    for (const auto& item : v) Encode(out, item);
    out << YAML::EndSeq;
  } else {
    EncodeRecord(out, v);
  }
}

// Parses text and decodes its root; the document's errors come back as values.
template <class T>
base::Result<T> Unmarshal(const std::string& text) {
  // Empty text parses to a null root, which Decode accepts, so the caller gets this default value
  // and no error. Required fields must be checked by the caller.
  T out{};
  try {
    YAML::Node root = YAML::Load(text);
    if (base::Error err = Decode(root, out)) return base::Fail(err);
  } catch (const YAML::Exception& e) {
    return base::Fail(base::NewError(std::string("yaml: ") + e.what()));
  }
  return out;
}

template <class T>
std::string Marshal(const T& v) {
  YAML::Emitter out;
  Encode(out, v);
  // The emitter does not end its text with a newline, so one is added.
  return std::string(out.c_str()) + "\n";
}

}  // namespace config::yaml
