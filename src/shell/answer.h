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

// Compact JSON of an answer value into `out`: the answer text, or a
// json::SizeCounter for the size pass before it. Absent optionals and
// non-finite numbers are written as null.
template <class Out>
void write_answer(Out& out, NullAnswer) {
  out += std::string_view("null");
}
template <class Out>
void write_answer(Out& out, const JsonText& value) {
  out += std::string_view(value.text);
}
template <class Out>
void write_answer(Out& out, bool value) {
  json::write_bool(out, value);
}
template <class Out>
void write_answer(Out& out, std::string_view value) {
  json::write_string(out, value);
}
template <class Out>
void write_answer(Out& out, const std::string& value) {
  json::write_string(out, value);
}
template <class Out>
void write_answer(Out& out, const char* value) {
  json::write_string(out, value);
}
template <class Out>
void write_answer(Out& out, double value) {
  if (std::isfinite(value)) {
    json::write_float(out, value);
  } else {
    out += std::string_view("null");
  }
}
template <class Out, class I,
          std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
void write_answer(Out& out, I value) {
  if constexpr (std::is_signed_v<I>) {
    json::write_int(out, static_cast<std::int64_t>(value));
  } else {
    json::write_uint(out, static_cast<std::uint64_t>(value));
  }
}
void write_answer(std::string& out, const json::Value& value);
inline void write_answer(json::SizeCounter& out, const json::Value& value) {
  json::write_value(out, value);
}
namespace answer_detail {
struct any_writer {};
struct own_writer : any_writer {};
// A type's own compact writer first, else its element hook (the only one a
// size pass finds when the type declares its own writer by hand).
template <class Out, class T>
auto write_stored(Out& out, const T& value, own_writer) -> decltype(value.write_json(out), void()) {
  value.write_json(out);
}
template <class Out, class T>
auto write_stored(Out& out, const T& value, any_writer)
    -> decltype(json_write(out, value), void()) {
  json_write(out, value);
}
}  // namespace answer_detail

// Stored types: through their own writer.
template <class Out, class T>
auto write_answer(Out& out, const T& value)
    -> decltype(answer_detail::write_stored(out, value, answer_detail::own_writer{}), void()) {
  answer_detail::write_stored(out, value, answer_detail::own_writer{});
}
template <class Out, class T>
void write_answer(Out& out, const std::optional<T>& value) {
  if (value) {
    write_answer(out, *value);
  } else {
    out += std::string_view("null");
  }
}
template <class Out, class T>
void write_answer(Out& out, const std::vector<T>& values) {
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
// Whether the answer's own writer can run over a SizeCounter: every stored
// type with its element hooks, and the plain values; not a type whose only
// writer is written by hand into a text.
template <class T>
concept CountedByItsWriter = requires(json::SizeCounter& out, const T& value) {
  write_answer(out, value);
};
template <class T>
struct Countable : std::bool_constant<CountedByItsWriter<T>> {};
template <class T>
struct Countable<std::optional<T>> : Countable<T> {};
template <class T>
struct Countable<std::vector<T>> : Countable<T> {};

template <class T>
std::size_t fallback_size(const T&) {
  // A type written by hand reserves its own room when it carries a secret
  // (the generated password).
  return 64;
}
template <class T>
std::size_t answer_size(const T& value);
template <class T>
std::size_t fallback_size(const std::optional<T>& value) {
  return value ? answer_size(*value) : 4;
}
template <class T>
std::size_t fallback_size(const std::vector<T>& values) {
  std::size_t size = 2 + values.size();
  for (const auto& value : values) size += answer_size(value);
  return size;
}

// An answer text that grows leaves each outgrown buffer in freed memory
// unwiped, secrets included: the text is reserved whole before writing, its
// size counted by a pass of the same writer that keeps no text.
template <class T>
std::size_t answer_size(const T& value) {
  if constexpr (Countable<T>::value) {
    json::SizeCounter size;
    write_answer(size, value);
    return size.size();
  } else {
    return fallback_size(value);
  }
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
