// The uniform answer of every command: a value becomes its compact JSON, a
// failure text the JSON string the page's call is rejected with.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json/value.h"
#include "common/json/writer.h"
#include "common/json/written_size.h"
#include "common/result.h"
#include "common/secret.h"
#include "platform/desktop_shell.h"

namespace quillmar {

// The JSON null answer of commands that answer nothing.
struct NullAnswer {};

// Already written compact JSON, handed through unchanged.
struct JsonText {
  std::string text;
};

// Compact JSON of an answer value. Absent optionals and non-finite numbers
// are written as null.
inline void write_answer(std::string& out, NullAnswer) { out += "null"; }
inline void write_answer(std::string& out, const JsonText& value) { out += value.text; }
inline void write_answer(std::string& out, bool value) { json::write_bool(out, value); }
inline void write_answer(std::string& out, std::string_view value) {
  json::write_string(out, value);
}
inline void write_answer(std::string& out, const std::string& value) {
  json::write_string(out, value);
}
inline void write_answer(std::string& out, const char* value) { json::write_string(out, value); }
inline void write_answer(std::string& out, double value) {
  if (std::isfinite(value)) {
    json::write_float(out, value);
  } else {
    out += "null";
  }
}
template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
void write_answer(std::string& out, I value) {
  if constexpr (std::is_signed_v<I>) {
    json::write_int(out, static_cast<std::int64_t>(value));
  } else {
    json::write_uint(out, static_cast<std::uint64_t>(value));
  }
}
void write_answer(std::string& out, const json::Value& value);
namespace answer_detail {
struct any_writer {};
struct own_writer : any_writer {};
// A type's own compact writer first, else its element hook.
template <class T>
auto write_stored(std::string& out, const T& value, own_writer)
    -> decltype(value.write_json(out), void()) {
  value.write_json(out);
}
template <class T>
auto write_stored(std::string& out, const T& value, any_writer)
    -> decltype(json_write(out, value), void()) {
  json_write(out, value);
}
}  // namespace answer_detail

// Stored types: through their own writer.
template <class T>
auto write_answer(std::string& out, const T& value)
    -> decltype(answer_detail::write_stored(out, value, answer_detail::own_writer{}), void()) {
  answer_detail::write_stored(out, value, answer_detail::own_writer{});
}
template <class T>
void write_answer(std::string& out, const std::optional<T>& value) {
  if (value) {
    write_answer(out, *value);
  } else {
    out += "null";
  }
}
template <class T>
void write_answer(std::string& out, const std::vector<T>& values) {
  out += '[';
  bool first = true;
  for (const auto& value : values) {
    if (!first) out += ',';
    first = false;
    write_answer(out, value);
  }
  out += ']';
}

// The rejection carrying `text` as a JSON string.
InvokeAnswer rejected_answer(std::string_view text);
// The page's rejection for a name the dispatcher does not handle.
InvokeAnswer command_not_found(std::string_view command);

namespace answer_detail {
using json::written_size;

template <class T>
std::size_t answer_size(const T& value);
template <class T>
std::size_t answer_size(const std::optional<T>& value);
template <class T>
std::size_t answer_size(const std::vector<T>& values);

// An answer text that grows leaves each outgrown buffer in freed memory
// unwiped, secrets included: the text is reserved whole before writing.
// Stored types are sized through their tree, which is wiped after.
template <class T>
std::size_t answer_size(const T& value) {
  if constexpr (std::is_same_v<T, json::Value>) {
    return written_size(value);
  } else if constexpr (std::is_same_v<T, JsonText>) {
    return value.text.size();
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                       std::is_convertible_v<T, const char*>) {
    return written_size(std::string_view(value));
  } else if constexpr (requires { json_tree(value); }) {
    json::Value tree = json_tree(value);
    const std::size_t size = written_size(tree);
    wipe(tree);
    return size;
  } else {
    // Numbers and flags; a type written by hand reserves its own room when
    // it carries a secret (the generated password).
    return 64;
  }
}
template <class T>
std::size_t answer_size(const std::optional<T>& value) {
  return value ? answer_size(*value) : 4;
}
template <class T>
std::size_t answer_size(const std::vector<T>& values) {
  std::size_t size = 2 + values.size();
  for (const auto& value : values) size += answer_size(value);
  return size;
}
}  // namespace answer_detail

template <class T>
InvokeAnswer answer_of(const T& value) {
  InvokeAnswer answer{true, {}};
  answer.json.reserve(std::max<std::size_t>(128, answer_detail::answer_size(value) + 16));
  write_answer(answer.json, value);
  return answer;
}
// Already written text is handed over, not copied.
inline InvokeAnswer answer_of(JsonText&& value) { return {true, std::move(value.text)}; }

namespace answer_detail {
// Answers can carry record fields and revealed secrets: their texts are
// zeroed once written. Stored types through their hook; plain values hold
// nothing to wipe.
template <class T>
auto wipe_answer(T& value, own_writer) -> decltype(json_wipe(value), void()) {
  json_wipe(value);
}
template <class T>
void wipe_answer(T&, any_writer) {}
inline void wipe_answer(std::string& value, own_writer) { wipe(value); }
inline void wipe_answer(json::Value& value, own_writer) { wipe(value); }
template <class T>
void wipe_answer(std::optional<T>& value, own_writer) {
  if (value) wipe_answer(*value, own_writer{});
}
template <class T>
void wipe_answer(std::vector<T>& values, own_writer) {
  for (auto& value : values) wipe_answer(value, own_writer{});
}
}  // namespace answer_detail

// Answers the call with the outcome; the value is wiped and released after
// writing.
template <class T>
void resolve_command_result(const InvokeResponder& respond, Result<T> outcome) {
  if (!outcome) {
    respond(rejected_answer(outcome.error()));
    return;
  }
  respond(answer_of(*outcome));
  answer_detail::wipe_answer(*outcome, answer_detail::own_writer{});
}

// A Status answers null on success.
void resolve_command_result(const InvokeResponder& respond, Status outcome);

}  // namespace quillmar
