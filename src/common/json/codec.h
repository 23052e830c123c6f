// Table-driven readers and writers for stored types.
//
// A stored type is described once by a specialisation of Describe<T>:
//
//   template <> struct json::Describe<AppLockSettings> {
//     static constexpr std::string_view name = "struct AppLockSettings";
//     static constexpr auto fields = std::make_tuple(
//         json::field("enabled", &AppLockSettings::enabled),
//         json::field("password_hash", &AppLockSettings::password_hash, json::omit_empty));
//   };
//
// The key table order is the write order and the order of the array form.
// Missing keys take T{}'s values, or, when Describe has `static T make_default()`,
// the values of one default made for that object (so generated ids and times
// are made once per object and only when a key is missing).
//
// Include this header only from the .cpp files that define stored types.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json/reader.h"
#include "common/json/stored.h"
#include "common/json/value.h"
#include "common/json/writer.h"
#include "common/json/written_size.h"
#include "common/result.h"
#include "common/secret.h"
#include "common/text_map.h"

// Defines those hooks from Describe<T>; use in the type's namespace.
#define QUILLMAR_JSON_DEFINE(T)                                                \
  ::quillmar::Status json_read(::quillmar::json::Reader& reader, T& out) {     \
    return ::quillmar::json::read_struct<T>(reader, out);                      \
  }                                                                            \
  ::quillmar::Status json_read(::quillmar::json::Value& value, T& out) {       \
    return ::quillmar::json::read_struct_tree<T>(value, out);                  \
  }                                                                            \
  ::quillmar::Status json_read(const ::quillmar::json::Value& value, T& out) { \
    return ::quillmar::json::read_struct_tree<T>(value, out);                  \
  }                                                                            \
  void json_write(std::string& out, const T& value) {                          \
    ::quillmar::json::write_struct<T>(out, value);                             \
  }                                                                            \
  void json_write(::quillmar::json::SizeCounter& out, const T& value) {        \
    ::quillmar::json::write_struct<T>(out, value);                             \
  }                                                                            \
  ::quillmar::json::Value json_tree(const T& value) {                          \
    return ::quillmar::json::struct_tree<T>(value);                            \
  }                                                                            \
  void json_wipe(T& value) noexcept { ::quillmar::json::wipe_struct<T>(value); }

// Defines them (and the hooks) from Describe<T>; use in the type's namespace.
#define QUILLMAR_JSON_DEFINE_STORED_TYPE(T)                                                     \
  QUILLMAR_JSON_DEFINE(T)                                                                       \
  std::size_t T::match_json_key(std::string_view key) {                                         \
    return ::quillmar::json::match_key<T>(key);                                                 \
  }                                                                                             \
  ::quillmar::Result<T> T::from_json_text(::quillmar::json::Reader& reader) {                   \
    return ::quillmar::json::read_one<T>(reader);                                               \
  }                                                                                             \
  ::quillmar::Result<T> T::from_json_bytes(::quillmar::json::Reader& reader) {                  \
    return ::quillmar::json::read_one<T>(reader);                                               \
  }                                                                                             \
  ::quillmar::Result<T> T::from_json_value(::quillmar::json::Value&& value) {                   \
    ::quillmar::json::Value owned = std::move(value);                                           \
    return ::quillmar::json::read_one<T>(owned);                                                \
  }                                                                                             \
  ::quillmar::Result<T> T::from_command_arg(const ::quillmar::json::Value& value) {             \
    return ::quillmar::json::read_one<T>(value);                                                \
  }                                                                                             \
  void T::write_json(std::string& out) const { ::quillmar::json::write_struct<T>(out, *this); } \
  ::quillmar::json::Value T::to_json_value() const {                                            \
    return ::quillmar::json::struct_tree<T>(*this);                                             \
  }

// Defines the list readers declared by QUILLMAR_JSON_LIST_TYPE, and the hooks.
#define QUILLMAR_JSON_DEFINE_LIST_TYPE(T, NAME)                                          \
  QUILLMAR_JSON_DEFINE(T)                                                                \
  std::size_t T::match_json_key(std::string_view key) {                                  \
    return ::quillmar::json::match_key<T>(key);                                          \
  }                                                                                      \
  ::quillmar::Result<std::vector<T>> T::NAME##_text(::quillmar::json::Reader& reader) {  \
    return ::quillmar::json::read_one<std::vector<T>>(reader);                           \
  }                                                                                      \
  ::quillmar::Result<std::vector<T>> T::NAME##_bytes(::quillmar::json::Reader& reader) { \
    return ::quillmar::json::read_one<std::vector<T>>(reader);                           \
  }                                                                                      \
  ::quillmar::Result<std::vector<T>> T::NAME##_value(::quillmar::json::Value&& value) {  \
    ::quillmar::json::Value owned = std::move(value);                                    \
    return ::quillmar::json::read_one<std::vector<T>>(owned);                            \
  }

namespace quillmar::json {

template <class T>
struct Describe;

// ---------------------------------------------------------------------------
// Value kinds. Each codec reads from the pull reader, from an owned tree
// (Value&, may be moved from) and from a borrowed tree (const Value&), and
// writes compact text and trees.

template <class V, class = void>
struct Codec {
  // Stored types: through their hooks, found by argument-dependent lookup.
  static Status read(Reader& r, V& out) { return json_read(r, out); }
  static Status read(Value& v, V& out) { return json_read(v, out); }
  static Status read(const Value& v, V& out) { return json_read(v, out); }
  template <class Out>
  static void write(Out& out, const V& v) {
    json_write(out, v);
  }
  static Value tree(const V& v) { return json_tree(v); }
};

template <>
struct Codec<bool> {
  static Status read(Reader& r, bool& out) {
    auto v = r.read_bool();
    if (!v) return Err{std::move(v).error()};
    out = *v;
    return {};
  }
  static Status read(const Value& v, bool& out) {
    if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
    out = v.get<bool>();
    return {};
  }
  template <class Out>
  static void write(Out& out, bool v) {
    write_bool(out, v);
  }
  static Value tree(bool v) { return Value(v); }
};

template <class I>
struct IntegerName;
template <>
struct IntegerName<std::uint16_t> {
  static constexpr std::string_view text = "u16";
};
template <>
struct IntegerName<std::uint32_t> {
  static constexpr std::string_view text = "u32";
};
template <>
struct IntegerName<std::int32_t> {
  static constexpr std::string_view text = "i32";
};
template <>
struct IntegerName<std::uint64_t> {
  static constexpr std::string_view text = "u64";
};
template <>
struct IntegerName<std::int64_t> {
  static constexpr std::string_view text = "i64";
};

template <class I>
struct IntegerCodec {
  static constexpr std::string_view expected = IntegerName<I>::text;

  // Range check of an integer met as unsigned or signed; the error text is
  // the invalid-value form.
  static Result<I, std::string> fit(const Number& n) {
    if (n.kind == Number::Kind::kUnsigned) {
      if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
        return static_cast<I>(n.u);
    } else if (n.kind == Number::Kind::kSigned) {
      if constexpr (std::is_signed_v<I>) {
        if (n.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min()))
          return static_cast<I>(n.i);
      }
    }
    return fail(fmt::format("invalid value: {}, expected {}", describe_number(n), expected));
  }

  static Status read(Reader& r, I& out) {
    if (r.peek() != Token::kNumber) return fail(r.invalid_type(expected));
    auto n = r.read_number();
    if (!n) return Err{std::move(n).error()};
    if (n->kind == Number::Kind::kFloat) {
      return fail(r.error_here(
          fmt::format("invalid type: {}, expected {}", describe_number(*n), expected)));
    }
    auto v = fit(*n);
    if (!v) return fail(r.error_here(v.error()));
    out = *v;
    return {};
  }
  static Status read(const Value& v, I& out) {
    Number n;
    switch (v.type()) {
      case Value::value_t::number_unsigned:
        n.kind = Number::Kind::kUnsigned;
        n.u = v.get<std::uint64_t>();
        break;
      case Value::value_t::number_integer:
        n.i = v.get<std::int64_t>();
        if (n.i >= 0) {
          n.kind = Number::Kind::kUnsigned;
          n.u = static_cast<std::uint64_t>(n.i);
        } else {
          n.kind = Number::Kind::kSigned;
        }
        break;
      default:
        return fail(invalid_type(v, expected));
    }
    auto fitted = fit(n);
    if (!fitted) return Err{std::move(fitted).error()};
    out = *fitted;
    return {};
  }
  template <class Out>
  static void write(Out& out, I v) {
    if constexpr (std::is_signed_v<I>) {
      write_int(out, v);
    } else {
      write_uint(out, v);
    }
  }
  static Value tree(I v) {
    if (v >= 0) return Value(static_cast<std::uint64_t>(v));
    return Value(static_cast<std::int64_t>(v));
  }
};

template <>
struct Codec<std::uint16_t> : IntegerCodec<std::uint16_t> {};
template <>
struct Codec<std::uint32_t> : IntegerCodec<std::uint32_t> {};
template <>
struct Codec<std::int32_t> : IntegerCodec<std::int32_t> {};
template <>
struct Codec<std::uint64_t> : IntegerCodec<std::uint64_t> {};
template <>
struct Codec<std::int64_t> : IntegerCodec<std::int64_t> {};

template <>
struct Codec<std::string> {
  static Status read(Reader& r, std::string& out) { return r.read_string(out); }
  static Status read(Value& v, std::string& out) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    out = std::move(v.get_ref<std::string&>());
    return {};
  }
  static Status read(const Value& v, std::string& out) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    out = v.get_ref<const std::string&>();
    return {};
  }
  template <class Out>
  static void write(Out& out, const std::string& v) {
    write_string(out, v);
  }
  static Value tree(const std::string& v) { return Value(v); }
};

template <class X>
struct Codec<std::optional<X>> {
  static Status read(Reader& r, std::optional<X>& out) {
    if (r.peek() == Token::kNull) {
      if (auto s = r.read_null(); !s) return s;
      out.reset();
      return {};
    }
    X x{};
    if (auto s = Codec<X>::read(r, x); !s) return s;
    out = std::move(x);
    return {};
  }
  template <class V>
  static Status read(V& v, std::optional<X>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    X x{};
    if (auto s = Codec<X>::read(v, x); !s) return s;
    out = std::move(x);
    return {};
  }
  template <class Out>
  static void write(Out& out, const std::optional<X>& v) {
    if (v) {
      Codec<X>::write(out, *v);
    } else {
      out += "null";
    }
  }
  static Value tree(const std::optional<X>& v) { return v ? Codec<X>::tree(*v) : Value(nullptr); }
};

template <class M>
struct Wiper;

// Appends `x` to a list being read. Elements moved from keep their short
// texts in their own bytes, so a full list grows into a block of its own
// and the block it leaves is wiped before it goes.
template <class X>
void push_back_wiped(std::vector<X>& list, X&& x) {
  if (list.size() == list.capacity()) {
    std::vector<X> bigger;
    bigger.reserve(list.capacity() < 4 ? 4 : list.capacity() * 2);
    for (X& e : list) bigger.push_back(std::move(e));
    Wiper<std::vector<X>>::wipe(list);
    list = std::move(bigger);
  }
  list.push_back(std::move(x));
}

template <class X>
struct Codec<std::vector<X>> {
  // What a list that fails read so far is the document's text too.
  static Status failed(Status s, std::vector<X>& list, X& x) {
    Wiper<X>::wipe(x);
    Wiper<std::vector<X>>::wipe(list);
    return s;
  }
  static Status read(Reader& r, std::vector<X>& out) {
    if (r.peek() != Token::kArray) return fail(r.invalid_type("a sequence"));
    if (auto s = r.begin_array(); !s) return s;
    std::vector<X> list;
    for (;;) {
      X x{};
      auto more = r.next_element();
      if (!more) return failed(Err{std::move(more).error()}, list, x);
      if (!*more) break;
      if (auto s = Codec<X>::read(r, x); !s) return failed(std::move(s), list, x);
      push_back_wiped(list, std::move(x));
    }
    out = std::move(list);
    return {};
  }
  template <class V>
  static Status read(V& v, std::vector<X>& out) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    std::vector<X> list;
    list.reserve(v.size());
    for (auto& element : v) {
      X x{};
      if (auto s = Codec<X>::read(element, x); !s) return failed(std::move(s), list, x);
      list.push_back(std::move(x));
    }
    out = std::move(list);
    return {};
  }
  template <class Out>
  static void write(Out& out, const std::vector<X>& v) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      Codec<X>::write(out, v[i]);
    }
    out.push_back(']');
  }
  static Value tree(const std::vector<X>& v) {
    Value array = Value::array();
    for (const auto& x : v) array.push_back(Codec<X>::tree(x));
    return array;
  }
};

// Maps keyed by text: a repeated key replaces the earlier value, never an error.
// What this system writes comes in key order, so large maps (field stamps, a
// record's fields) are read by appending rather than searching for each key.
template <class Map, class X>
struct TextMapCodec {
  static Status read(Reader& r, Map& out) {
    if (r.peek() != Token::kObject) return fail(r.invalid_type("a map"));
    if (auto s = r.begin_object(); !s) return s;
    Map map;
    std::string key;
    for (;;) {
      auto more = r.next_key(key);
      if (!more) return Err{std::move(more).error()};
      if (!*more) break;
      X x{};
      if (auto s = Codec<X>::read(r, x); !s) return s;
      if (map.empty() || map.rbegin()->first < key) {
        map.emplace_hint(map.end(), key, std::move(x));
      } else {
        map.insert_or_assign(key, std::move(x));
      }
    }
    out = std::move(map);
    return {};
  }
  template <class V>
  static Status read(V& v, Map& out) {
    if (!v.is_object()) return fail(invalid_type(v, "a map"));
    Map map;
    for (auto it = v.begin(); it != v.end(); ++it) {
      X x{};
      if (auto s = Codec<X>::read(it.value(), x); !s) return s;
      map.emplace_hint(map.end(), it.key(), std::move(x));
    }
    out = std::move(map);
    return {};
  }
  template <class Out>
  static void write(Out& out, const Map& v) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, x] : v) {
      if (!first) out.push_back(',');
      first = false;
      write_string(out, key);
      out.push_back(':');
      Codec<X>::write(out, x);
    }
    out.push_back('}');
  }
  static Value tree(const Map& v) {
    Value object = Value::object();
    for (const auto& [key, x] : v) object[key] = Codec<X>::tree(x);
    return object;
  }
};

template <class X>
struct Codec<std::map<std::string, X>> : TextMapCodec<std::map<std::string, X>, X> {};

// The small per-record maps: the same text as std::map's, in the same order.
template <class X>
struct Codec<TextFlatMap<X>> : TextMapCodec<TextFlatMap<X>, X> {};

// A raw JSON value kept as it is.
template <>
struct Codec<Value> {
  static Status read(Reader& r, Value& out) {
    auto v = parse_value(r);
    if (!v) return Err{std::move(v).error()};
    out = std::move(*v);
    return {};
  }
  static Status read(Value& v, Value& out) {
    out = std::move(v);
    return {};
  }
  static Status read(const Value& v, Value& out) {
    out = v;
    return {};
  }
  template <class Out>
  static void write(Out& out, const Value& v) {
    write_value(out, v);
  }
  static Value tree(const Value& v) { return v; }
};

// ---------------------------------------------------------------------------
// Key tables.

template <class T, class M, class C = Codec<M>>
struct Field {
  using type = T;
  using member_type = M;
  using codec = C;
  std::string_view key;
  M T::*member;
  // Leaves the key out of both writers when it returns true.
  bool (*omit)(const M&) = nullptr;
  // A missing required key fails with "missing field `<key>`" (service
  // messages and command argument records); stored types have none.
  bool required = false;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member, bool (*omit)(const M&) = nullptr) {
  return {key, member, omit, false};
}
template <class C, class T, class M>
constexpr Field<T, M, C> field_with(std::string_view key, M T::*member,
                                    bool (*omit)(const M&) = nullptr) {
  return {key, member, omit, false};
}
template <class T, class M>
constexpr Field<T, M> required(std::string_view key, M T::*member) {
  return {key, member, nullptr, true};
}

// Omission rules.
template <class M>
bool never_written(const M&) {
  return true;
}
template <class M>
bool omit_empty(const M& v) {
  return v.empty();
}
template <class M>
bool omit_zero(const M& v) {
  return v == M{};
}
template <class M>
bool omit_absent(const M& v) {
  return !v.has_value();
}

namespace detail {

template <class T>
using Fields = std::decay_t<decltype(Describe<T>::fields)>;
template <class T>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<Fields<T>>;

template <class T, std::size_t... I>
constexpr auto key_array(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::get<I>(Describe<T>::fields).key...};
}
template <class T>
inline constexpr auto kKeys = key_array<T>(std::make_index_sequence<kFieldCount<T>>{});

template <class T>
concept HasMakeDefault = requires {
  { Describe<T>::make_default() } -> std::same_as<T>;
};

// Calls f(field) for the field at a run-time index.
template <class T, class F, std::size_t... I>
Status visit_field(std::size_t index, F& f, std::index_sequence<I...>) {
  Status result;
  (void)((index == I ? (result = f(std::get<I>(Describe<T>::fields)), true) : false) || ...);
  return result;
}
template <class T, class F>
Status visit_field(std::size_t index, F&& f) {
  return visit_field<T>(index, f, std::make_index_sequence<kFieldCount<T>>{});
}

template <class T, class Seen>
void fill_missing(T& value, const Seen& seen) {
  if constexpr (HasMakeDefault<T>) {
    bool any_missing = false;
    for (bool s : seen) any_missing |= !s;
    if (!any_missing) return;
    T defaults = Describe<T>::make_default();
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          ((seen[i] ? void() : void(value.*f.member = std::move(defaults.*f.member)), ++i), ...);
        },
        Describe<T>::fields);
  } else {
    (void)value;
    (void)seen;
  }
}

// The table position of the first required key not seen.
template <class T, class Seen>
std::optional<std::size_t> first_missing_required_index(const Seen& seen) {
  std::optional<std::size_t> missing;
  std::size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        ((!missing && f.required && !seen[i] ? void(missing = i) : void(), ++i), ...);
      },
      Describe<T>::fields);
  return missing;
}

template <class T, class Seen>
std::optional<std::string_view> first_missing_required(const Seen& seen) {
  if (auto index = first_missing_required_index<T>(seen)) return kKeys<T>[*index];
  return std::nullopt;
}

}  // namespace detail

template <class T>
std::size_t match_key(std::string_view key) {
  const auto& keys = detail::kKeys<T>;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return i;
  }
  return keys.size();
}

// The same, trying first the key the writer puts at `expected`: keys mostly
// come in the table's order.
template <class T>
std::size_t match_key(std::string_view key, std::size_t expected) {
  const auto& keys = detail::kKeys<T>;
  if (expected < keys.size() && keys[expected] == key) return expected;
  return match_key<T>(key);
}

template <class T>
Status read_struct(Reader& r, T& out) {
  using D = Describe<T>;
  constexpr std::size_t n = detail::kFieldCount<T>;
  const Token token = r.peek();
  if (token != Token::kObject && token != Token::kArray) return fail(r.invalid_type(D::name));
  T value{};
  std::array<bool, n> seen{};
  if (token == Token::kObject) {
    if (auto s = r.begin_object(); !s) return s;
    std::string key;
    std::size_t expected = 0;
    for (;;) {
      auto more = r.next_key(key);
      if (!more) return Err{std::move(more).error()};
      if (!*more) break;
      const std::size_t index = match_key<T>(key, expected);
      if (index == n) {
        if (auto s = r.skip_value(); !s) return s;
        continue;
      }
      expected = index + 1;
      if (seen[index]) {
        return fail(r.error_here(fmt::format("duplicate field `{}`", detail::kKeys<T>[index])));
      }
      seen[index] = true;
      auto read = [&](const auto& f) {
        return std::decay_t<decltype(f)>::codec::read(r, value.*f.member);
      };
      if (auto s = detail::visit_field<T>(index, read); !s) return s;
    }
    if (auto missing = detail::first_missing_required<T>(seen)) {
      return fail(r.error_here(fmt::format("missing field `{}`", *missing)));
    }
  } else {
    if (auto s = r.begin_array(); !s) return s;
    std::size_t index = 0;
    for (; index < n; ++index) {
      auto more = r.next_element();
      if (!more) return Err{std::move(more).error()};
      if (!*more) break;
      seen[index] = true;
      auto read = [&](const auto& f) {
        return std::decay_t<decltype(f)>::codec::read(r, value.*f.member);
      };
      if (auto s = detail::visit_field<T>(index, read); !s) return s;
    }
    // A short array names the position of the first required key it lacks,
    // which lies past optional keys it also lacks.
    if (index == n) {
      if (auto s = r.end_array_after(n); !s) return s;
    } else if (auto missing = detail::first_missing_required_index<T>(seen)) {
      return fail(r.error_here(
          fmt::format("invalid length {}, expected {} with {} elements", *missing, D::name, n)));
    }
  }
  detail::fill_missing(value, seen);
  out = std::move(value);
  return {};
}

// V is Value (owned: texts are moved out) or const Value (borrowed: copied).
template <class T, class V>
Status read_struct_tree(V& v, T& out) {
  using D = Describe<T>;
  constexpr std::size_t n = detail::kFieldCount<T>;
  T value{};
  std::array<bool, n> seen{};
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::size_t index = match_key<T>(it.key());
      if (index == n) continue;
      seen[index] = true;
      auto read = [&](const auto& f) {
        return std::decay_t<decltype(f)>::codec::read(it.value(), value.*f.member);
      };
      if (auto s = detail::visit_field<T>(index, read); !s) return s;
    }
    if (auto missing = detail::first_missing_required<T>(seen)) {
      return fail(fmt::format("missing field `{}`", *missing));
    }
  } else if (v.is_array()) {
    if (v.size() > n) {
      return fail(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    }
    for (std::size_t index = 0; index < v.size(); ++index) {
      seen[index] = true;
      auto read = [&](const auto& f) {
        return std::decay_t<decltype(f)>::codec::read(v[index], value.*f.member);
      };
      if (auto s = detail::visit_field<T>(index, read); !s) return s;
    }
    if (auto missing = detail::first_missing_required_index<T>(seen)) {
      return fail(
          fmt::format("invalid length {}, expected {} with {} elements", *missing, D::name, n));
    }
  } else {
    return fail(invalid_type(v, D::name));
  }
  detail::fill_missing(value, seen);
  out = std::move(value);
  return {};
}

// Out is the text or a SizeCounter (written_size.h) for the size pass.
template <class T, class Out>
void write_struct(Out& out, const T& value) {
  out.push_back('{');
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          const auto& member = value.*field.member;
          if (field.omit && field.omit(member)) return;
          if (!first) out.push_back(',');
          first = false;
          // Keys are plain snake_case and need no escaping.
          out.push_back('"');
          out.append(field.key);
          out += "\":";
          std::decay_t<decltype(field)>::codec::write(out, member);
        };
        (one(f), ...);
      },
      Describe<T>::fields);
  out.push_back('}');
}

template <class T>
Value struct_tree(const T& value) {
  Value object = Value::object();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          const auto& member = value.*field.member;
          if (field.omit && field.omit(member)) return;
          object[std::string(field.key)] = std::decay_t<decltype(field)>::codec::tree(member);
        };
        (one(f), ...);
      },
      Describe<T>::fields);
  return object;
}

// One record from a borrowed tree, for types read only there (command
// argument records), which need no element hooks.
template <class T>
Result<T> read_record(const Value& value) {
  T out{};
  if (auto s = read_struct_tree<T>(value, out); !s) return Err{std::move(s).error()};
  return out;
}

template <class T, class Input>
Result<T> read_one(Input& input) {
  T value{};
  if (auto s = Codec<T>::read(input, value); !s) {
    // What was read before the failure is the input's text too.
    Wiper<T>::wipe(value);
    return Err{std::move(s).error()};
  }
  return value;
}

// ---------------------------------------------------------------------------
// Wiping: zeroes every text a stored value holds (a short string's in-object
// buffer included) and empties it, so nothing it held is left in memory it
// hands back. Walks the key tables, so a new member is covered when it is
// described.

template <class M>
struct Wiper {
  static void wipe(M& m) noexcept {
    // Plain values (numbers, flags, kinds) own no memory a text could be
    // left in; stored types go through their hook, found by
    // argument-dependent lookup.
    if constexpr (!std::is_trivially_copyable_v<M>) json_wipe(m);
  }
};

template <>
struct Wiper<std::string> {
  static void wipe(std::string& m) noexcept { ::quillmar::wipe(m); }
};

template <class A>
struct Wiper<BasicSecretString<A>> {
  static void wipe(BasicSecretString<A>& m) noexcept { m.clear(); }
};

template <>
struct Wiper<Value> {
  static void wipe(Value& m) noexcept { ::quillmar::wipe(m); }
};

template <class X>
struct Wiper<std::optional<X>> {
  static void wipe(std::optional<X>& m) noexcept {
    if (m) Wiper<X>::wipe(*m);
    m.reset();
  }
};

template <class X, class A>
struct Wiper<std::vector<X, A>> {
  static void wipe(std::vector<X, A>& m) noexcept {
    for (auto& x : m) Wiper<X>::wipe(x);
    m.clear();
    // Slots past the end can still hold what erased elements left there.
    secure_zero(m.data(), m.capacity() * sizeof(X));
  }
};

template <class X>
struct Wiper<std::map<std::string, X>> {
  static void wipe(std::map<std::string, X>& m) noexcept {
    // Keys are reachable for writing only once taken out of the map.
    while (!m.empty()) {
      auto node = m.extract(m.begin());
      ::quillmar::wipe(node.key());
      Wiper<X>::wipe(node.mapped());
    }
  }
};

template <class X>
struct Wiper<TextFlatMap<X>> {
  static void wipe(TextFlatMap<X>& m) noexcept {
    // The entries sit in one block the allocator zeroes when it is released;
    // what the texts own beyond it is zeroed here.
    auto entries = m.extract_sequence();
    for (auto& [key, x] : entries) {
      ::quillmar::wipe(key);
      Wiper<X>::wipe(x);
    }
  }
};

template <class T>
void wipe_struct(T& value) noexcept {
  std::apply(
      [&](const auto&... f) {
        (Wiper<typename std::decay_t<decltype(f)>::member_type>::wipe(value.*f.member), ...);
      },
      Describe<T>::fields);
}

}  // namespace quillmar::json
