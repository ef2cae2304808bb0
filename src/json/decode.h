#pragma once
// Generic JSON decoding on simdjson On-Demand, driven by the same field tables
// as the encoder (fields.h). Go's rules: unknown keys are ignored, a
// missing key leaves its field as it was (zero in a fresh record), null leaves
// plain values as they were and clears references, lists and dictionaries,
// numbers must fit the field's width, raw values keep their input text.
//
// This header pulls in simdjson; include it only where records are read.
//
// simdjson switches its development checks on in every translation unit built
// without optimisation, and they change the layout of its iterators: one unit
// at -O0 and another at -O2 would then share an On-Demand document with two
// layouts. Fix the setting for all (the json target also exports it).
#ifndef SIMDJSON_DEVELOPMENT_CHECKS
#define SIMDJSON_DEVELOPMENT_CHECKS 0
#endif
#include <simdjson.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/time.h"
#include "json/encode.h"
#include "json/fields.h"
#include "json/raw.h"

namespace json {

// Records nest three or four levels; input nested deeper than this is refused
// whole with ErrTooDeep before anything is read, wherever the nesting sits
// (a record, a raw value, a key nobody reads).
inline constexpr size_t kMaxDepth = 64;
extern const base::Error ErrTooDeep;  // "json: nested deeper than 64 levels"

namespace detail {

namespace od = simdjson::ondemand;

// The first failure: what went wrong and where (".payments[0].amount"); the
// path grows while the failure unwinds.
struct DecodeState {
  std::string error;   // the failure's text, or empty for a type mismatch:
  std::string kind;    // what the input held ("string", "number 300")
  std::string target;  // and the type it did not fit ("int64")
  std::string path;
  bool syntax = false;     // simdjson refused the input itself
  bool root_null = false;  // the whole document is null
};

// Go's kinds of JSON values as its error texts name them.
std::string_view KindName(od::json_type type);
bool FailText(DecodeState& st, std::string text);
bool FailCode(DecodeState& st, simdjson::error_code code);
bool FailKind(DecodeState& st, od::json_type type, std::string_view target);
bool FailNumber(DecodeState& st, std::string_view token, std::string_view target);
// Reads a JSON string token (quotes included) as Go does, where simdjson
// refuses it: a lone surrogate escape becomes U+FFFD.
bool UnquoteLenient(std::string_view token, std::string& out);
// text without JSON white space (space, tab, line feed, carriage return) at both ends.
std::string_view TrimJSONSpace(std::string_view text);
// Checks a raw value read from the input (On-Demand skips what it does not read
// without checking it); on failure the error is Go's scanner text.
bool CheckRaw(DecodeState& st, std::string_view raw);
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Starts a document over a padded copy of text, on this thread's parser. Input
// that is not valid UTF-8 is read with each bad byte replaced by U+FFFD, as Go
// reads strings.
base::Error Begin(std::string_view text, od::document& doc);
base::Error Finish(std::string_view text, od::document& doc, const DecodeState& st, bool ok);

template <class T>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_same_v<T, int8_t>)
    return "int8";
  else if constexpr (std::is_same_v<T, int16_t>)
    return "int16";
  else if constexpr (std::is_same_v<T, int32_t>)
    return "int32";
  else if constexpr (std::is_same_v<T, int64_t>)
    return "int64";
  else if constexpr (std::is_same_v<T, uint8_t>)
    return "uint8";
  else if constexpr (std::is_same_v<T, uint16_t>)
    return "uint16";
  else if constexpr (std::is_same_v<T, uint32_t>)
    return "uint32";
  else if constexpr (std::is_same_v<T, uint64_t>)
    return "uint64";
  else if constexpr (std::is_same_v<T, std::string>)
    return "string";
  else if constexpr (std::is_same_v<T, base::Time>)
    return "time.Time";
  else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>)
    return "time.Duration";
  else if constexpr (IsVector<T>::value)
    return "slice";
  else if constexpr (IsMap<T>::value)
    return "map";
  else if constexpr (Record<T>)
    return "struct";
  else
    return "value";
}

template <class V, class T>
bool Decode(DecodeState& st, V& src, T& out);

// The input text of a scalar (value::raw_json_token is a plain string_view,
// document::raw_json_token a result); it may carry trailing white space.
template <class V>
bool RawToken(DecodeState& st, V& src, std::string_view& token) {
  auto result = src.raw_json_token();
  if constexpr (std::is_same_v<decltype(result), std::string_view>) {
    token = result;
  } else if (auto e = std::move(result).get(token)) {
    return FailCode(st, e);
  }
  return true;
}

template <class T>
bool DecodeInteger(DecodeState& st, std::string_view token, auto&& get, T& out) {
  using Wide = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
  Wide wide;
  if (get().get(wide) != simdjson::SUCCESS) return FailNumber(st, token, TypeName<T>());
  if (wide < static_cast<Wide>(std::numeric_limits<T>::min()) ||
      wide > static_cast<Wide>(std::numeric_limits<T>::max())) {
    return FailNumber(st, token, TypeName<T>());
  }
  out = static_cast<T>(wide);
  return true;
}

// Reads the key of a dictionary entry into the map's key type.
template <class K>
bool DecodeKey(DecodeState& st, std::string_view text, K& key) {
  if constexpr (std::is_same_v<K, std::string>) {
    key.assign(text);
    return true;
  } else if constexpr (kIsInteger<K>) {
    using Wide = std::conditional_t<std::is_signed_v<K>, int64_t, uint64_t>;
    Wide wide{};
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), wide);
    if (ec != std::errc() || ptr != text.data() + text.size() || text.empty() || text[0] == '+' ||
        wide < static_cast<Wide>(std::numeric_limits<K>::min()) ||
        wide > static_cast<Wide>(std::numeric_limits<K>::max())) {
      return FailNumber(st, text, TypeName<K>());
    }
    key = static_cast<K>(wide);
    return true;
  } else if constexpr (TextValue<K>) {
    auto parsed = K::FromText(text);
    if (!parsed) return FailText(st, parsed.error()->Message());
    key = std::move(*parsed);
    return true;
  } else {
    static_assert(kIsInteger<K>, "map keys must be text, integers or text values");
  }
}

template <class C, class M>
bool MatchField(DecodeState& st, std::string_view key, bool fold, od::value& value, C& record,
                const FieldDef<C, M>& field, bool& found);

// Decodes value into the field of record named key (exactly, or ignoring ASCII
// case when fold), looking through inline records too.
template <class T>
bool DecodeField(DecodeState& st, std::string_view key, bool fold, od::value& value, T& record, bool& found) {
  return std::apply(
      [&](const auto&... field) {
        bool ok = true;
        ((ok = found ? ok : MatchField(st, key, fold, value, record, field, found)), ...);
        return ok;
      },
      Fields<T>::list);
}

template <class C, class M>
bool MatchField(DecodeState& st, std::string_view key, bool fold, od::value& value, C& record,
                const FieldDef<C, M>& field, bool& found) {
  M& member = record.*(field.member);
  if constexpr (Record<M>) {
    if (field.flags & kInline) return DecodeField(st, key, fold, value, member, found);
  }
  if (fold ? !EqualFoldASCII(field.key, key) : field.key != key) return true;
  found = true;
  if (Decode(st, value, member)) return true;
  st.path.insert(0, "." + std::string(field.key));
  return false;
}

// Keys are short: an inline loop beats a call to memcmp.
inline bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The keys of a record's table, for records without inline fields.
template <class T>
constexpr bool kHasInline =
    std::apply([](const auto&... field) { return ((field.flags & kInline) || ...); }, Fields<T>::list);

template <class T>
constexpr auto kKeys = std::apply(
    [](const auto&... field) { return std::array<std::string_view, sizeof...(field)>{field.key...}; }, Fields<T>::list);

template <class T, size_t... I>
bool DecodeAt(DecodeState& st, size_t index, od::value& value, T& record, std::index_sequence<I...>) {
  bool ok = true;
  ((index == I ? (ok =
                      [&] {
                        const auto& field = std::get<I>(Fields<T>::list);
                        if (Decode(st, value, record.*(field.member))) return true;
                        st.path.insert(0, "." + std::string(field.key));
                        return false;
                      }())
               : false) ||
   ...);
  return ok;
}

template <class V, class T>
bool DecodeRecord(DecodeState& st, V& src, T& out) {
  od::object object;
  if (auto e = src.get_object().get(object)) return FailCode(st, e);
  [[maybe_unused]] size_t next = 0;  // keys usually come in table order: look there first
  for (auto entry : object) {
    od::field field;
    if (auto e = std::move(entry).get(field)) return FailCode(st, e);
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return FailCode(st, e);
    if constexpr (!kHasInline<T>) {
      constexpr auto& keys = kKeys<T>;
      constexpr size_t n = keys.size();
      size_t index = n;
      for (size_t i = 0, at = next; i < n; ++i, at = at + 1 == n ? 0 : at + 1) {
        if (SameKey(keys[at], key)) {
          index = at;
          break;
        }
      }
      if (index != n) {
        next = index + 1 == n ? 0 : index + 1;
        if (!DecodeAt(st, index, field.value(), out, std::make_index_sequence<n>{})) return false;
        continue;
      }
    }
    bool found = false;
    if constexpr (kHasInline<T>) {
      if (!DecodeField(st, key, /*fold=*/false, field.value(), out, found)) return false;
    }
    // Go also accepts a key that differs only in case.
    if (!found && !DecodeField(st, key, /*fold=*/true, field.value(), out, found)) return false;
  }
  return true;
}

template <class V, class T>
bool Decode(DecodeState& st, V& src, T& out) {
  od::json_type type;
  if (auto e = src.type().get(type)) return FailCode(st, e);
  if (type == od::json_type::null) {
    bool is_null = false;
    if (auto e = src.is_null().get(is_null)) return FailCode(st, e);
    // A null document is not consumed by is_null: Finish checks it by text.
    if constexpr (std::is_same_v<V, od::document>) st.root_null = true;
    if constexpr (std::is_same_v<T, RawJSON>) {
      out.text = "null";
    } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
      out.reset();
    } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
      out.clear();
    }
    return true;  // plain values keep what they had
  }

  if constexpr (std::is_same_v<T, bool>) {
    if (type != od::json_type::boolean) return FailKind(st, type, "bool");
    if (auto e = src.get_bool().get(out)) return FailCode(st, e);
    return true;
  } else if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> code{};
    if (!Decode(st, src, code)) return false;
    out = static_cast<T>(code);
    return true;
  } else if constexpr (kIsInteger<T> || std::is_same_v<T, std::chrono::nanoseconds>) {
    using Int = std::conditional_t<kIsInteger<T>, T, int64_t>;
    if (type != od::json_type::number) return FailKind(st, type, TypeName<T>());
    std::string_view token;
    if (!RawToken(st, src, token)) return false;
    Int value{};
    bool ok;
    if constexpr (std::is_signed_v<Int>) {
      ok = DecodeInteger(
          st, TrimJSONSpace(token), [&] { return src.get_int64(); }, value);
    } else {
      ok = DecodeInteger(
          st, TrimJSONSpace(token), [&] { return src.get_uint64(); }, value);
    }
    if (!ok) return false;
    out = T(value);
    return true;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, base::Time> || TextValue<T>) {
    if (type != od::json_type::string) return FailKind(st, type, TypeName<T>());
    std::string_view token;
    if (!RawToken(st, src, token)) return false;
    std::string_view text;
    std::string lenient;
    if (src.get_string().get(text) != simdjson::SUCCESS) {
      if (!UnquoteLenient(TrimJSONSpace(token), lenient)) return FailText(st, "invalid string " + std::string(token));
      text = lenient;
    }
    if constexpr (std::is_same_v<T, std::string>) {
      out.assign(text);
    } else if constexpr (std::is_same_v<T, base::Time>) {
      auto parsed = base::Time::ParseRFC3339(text);
      if (!parsed) return FailText(st, parsed.error()->Message());
      out = *parsed;
    } else {
      auto parsed = T::FromText(text);
      if (!parsed) return FailText(st, parsed.error()->Message());
      out = std::move(*parsed);
    }
    return true;
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    std::string_view raw;
    if constexpr (std::is_same_v<V, od::document>) {
      if (auto e = src.raw_json().get(raw)) return FailCode(st, e);
    } else if (type == od::json_type::object) {
      od::object object;
      if (auto e = src.get_object().get(object)) return FailCode(st, e);
      if (auto e = object.raw_json().get(raw)) return FailCode(st, e);
    } else if (type == od::json_type::array) {
      od::array array;
      if (auto e = src.get_array().get(array)) return FailCode(st, e);
      if (auto e = array.raw_json().get(raw)) return FailCode(st, e);
    } else {
      if (!RawToken(st, src, raw)) return false;
    }
    raw = TrimJSONSpace(raw);
    if (!CheckRaw(st, raw)) return false;
    out.text.assign(raw);
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (!out) out.emplace();
    return Decode(st, src, *out);
  } else if constexpr (IsSharedPtr<T>::value) {
    // A fresh object: the old one may be shared with others.
    auto fresh = std::make_shared<std::remove_const_t<typename T::element_type>>();
    if (!Decode(st, src, *fresh)) return false;
    out = std::move(fresh);
    return true;
  } else if constexpr (IsVector<T>::value) {
    if (type != od::json_type::array) return FailKind(st, type, TypeName<T>());
    od::array array;
    if (auto e = src.get_array().get(array)) return FailCode(st, e);
    out.clear();
    size_t index = 0;
    for (auto element : array) {
      if (auto e = element.error()) return FailCode(st, e);
      od::value value = element.value_unsafe();
      out.emplace_back();
      if (!Decode(st, value, out.back())) {
        st.path.insert(0, "[" + std::to_string(index) + "]");
        return false;
      }
      ++index;
    }
    return true;
  } else if constexpr (IsMap<T>::value) {
    if (type != od::json_type::object) return FailKind(st, type, TypeName<T>());
    od::object object;
    if (auto e = src.get_object().get(object)) return FailCode(st, e);
    for (auto entry : object) {
      od::field field;
      if (auto e = std::move(entry).get(field)) return FailCode(st, e);
      std::string_view key_text;
      if (auto e = field.unescaped_key().get(key_text)) return FailCode(st, e);
      typename T::key_type key{};
      if (!DecodeKey(st, key_text, key)) return false;
      typename T::mapped_type value{};
      if (!Decode(st, field.value(), value)) {
        st.path.insert(0, "[" + std::string(key_text) + "]");
        return false;
      }
      out.insert_or_assign(std::move(key), std::move(value));
    }
    return true;
  } else if constexpr (Record<T>) {
    if (type != od::json_type::object) return FailKind(st, type, TypeName<T>());
    return DecodeRecord(st, src, out);
  } else {
    static_assert(Record<T>, "no JSON decoding for this type: give it a json::Fields table");
  }
}

}  // namespace detail

// Reads text into out, keeping what out holds where the text says nothing
// (Go's json.Unmarshal into an existing value).
template <class T>
base::Error Unmarshal(std::string_view text, T& out) {
  detail::od::document doc;
  if (base::Error err = detail::Begin(text, doc)) return err;
  detail::DecodeState st;
  bool ok = detail::Decode(st, doc, out);
  return detail::Finish(text, doc, st, ok);
}

// Reads text into a fresh value.
template <class T>
base::Result<T> Unmarshal(std::string_view text) {
  T out{};
  if (base::Error err = Unmarshal(text, out)) return base::Fail(err);
  return out;
}

// Reads text into a fresh value held by a shared pointer, as stored records
// are handed out.
template <class T>
base::Result<std::shared_ptr<T>> UnmarshalShared(std::string_view text) {
  auto out = std::make_shared<T>();
  if (base::Error err = Unmarshal(text, *out)) return base::Fail(err);
  return out;
}

}  // namespace json
