#pragma once
// Generic JSON encoding driven by the field tables (fields.h): Marshal for
// storage and queue values, ToString for display texts.
#include <algorithm>
#include <chrono>
#include <concepts>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "json/fields.h"
#include "json/raw.h"
#include "json/writer.h"

namespace json {

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
inline constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
void Encode(Writer& w, const T& v);

// Go's omitempty.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (kIsInteger<T> || std::is_enum_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, RawJSON> || IsVector<T>::value ||
                       IsMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    return v.count() == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsSharedPtr<T>::value) {
    return v == nullptr;
  } else {
    return false;  // times, records and text values are never empty
  }
}

template <class C, class M>
void EncodeField(Writer& w, const C& record, const FieldDef<C, M>& field, bool& first);

template <class T>
void EncodeFields(Writer& w, const T& record, bool& first) {
  std::apply([&](const auto&... field) { (EncodeField(w, record, field, first), ...); }, Fields<T>::list);
}

template <class C, class M>
void EncodeField(Writer& w, const C& record, const FieldDef<C, M>& field, bool& first) {
  const M& value = record.*(field.member);
  if constexpr (Record<M>) {
    if (field.flags & kInline) {
      EncodeFields(w, value, first);
      return;
    }
  }
  if ((field.flags & kSecret) && w.HideSecrets()) return;
  if ((field.flags & kOmitEmpty) && IsEmpty(value)) return;
  w.Key(field.key, first);
  first = false;
  if constexpr (IsVector<M>::value) {
    if ((field.flags & kEmptyList) && value.empty()) {
      w.Out() += "[]";
      return;
    }
  }
  Encode(w, value);
}

// A map key as Go writes it: text keys as they are, integer keys in decimal.
template <class K>
std::string KeyText(const K& key) {
  if constexpr (std::is_convertible_v<const K&, std::string_view>) {
    return std::string(key);
  } else if constexpr (kIsInteger<K>) {
    return std::to_string(key);
  } else if constexpr (TextValue<K>) {
    return key.Text();
  } else {
    static_assert(kIsInteger<K>, "map keys must be text, integers or text values");
  }
}

template <class T>
void Encode(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_enum_v<T>) {
    Encode(w, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (kIsInteger<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (kIsInteger<T>) {
    w.Uint(v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    w.Raw(v.text);
  } else if constexpr (std::is_same_v<T, base::Time>) {
    w.Time(v);
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    w.Int(v.count());  // Go's time.Duration is a number of nanoseconds
  } else if constexpr (TextValue<T>) {
    w.String(v.Text());
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
    if (v) {
      Encode(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (IsVector<T>::value) {
    // An empty list is what Go holds as a nil slice: null.
    if (v.empty()) {
      w.Null();
      return;
    }
    w.Out() += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) w.Out() += ',';
      first = false;
      Encode(w, item);
    }
    w.Out() += ']';
  } else if constexpr (IsMap<T>::value) {
    if (v.empty()) {
      w.Null();
      return;
    }
    using Key = typename T::key_type;
    w.Out() += '{';
    bool first = true;
    auto write_entry = [&](std::string_view key, const auto& value) {
      if (!first) w.Out() += ',';
      first = false;
      w.String(key);
      w.Out() += ':';
      Encode(w, value);
    };
    if constexpr (std::is_same_v<Key, std::string>) {
      // std::map<std::string, ...> is already in ascending byte order.
      for (const auto& [key, value] : v) write_entry(key, value);
    } else {
      // Go sorts the keys by their text.
      std::vector<std::pair<std::string, const typename T::mapped_type*>> entries;
      entries.reserve(v.size());
      for (const auto& [key, value] : v) entries.emplace_back(KeyText(key), &value);
      std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [key, value] : entries) write_entry(key, *value);
    }
    w.Out() += '}';
  } else if constexpr (Record<T>) {
    w.Out() += '{';
    bool first = true;
    EncodeFields(w, v, first);
    w.Out() += '}';
  } else {
    static_assert(Record<T>, "no JSON encoding for this type: give it a json::Fields table");
  }
}

}  // namespace detail

// The JSON text of v: a record, a list or a dictionary of records, or a plain
// value. Fails when a time or a raw value cannot be written.
template <class T>
base::Result<std::string> Marshal(const T& v) {
  Writer w;
  w.Out().reserve(256);
  detail::Encode(w, v);
  if (w.Failed()) return base::Fail(w.Error());
  return w.Take();
}

// The display text of a record: its JSON text without secret fields, or
// "Encode to string error:" and the encoder's error text.
template <class T>
std::string ToString(const T& v) {
  Writer w(/*hide_secrets=*/true);
  w.Out().reserve(256);
  detail::Encode(w, v);
  if (w.Failed()) return "Encode to string error:" + w.Error()->Message();
  return w.Take();
}

}  // namespace json
