// Positioned pull reader over JSON text or bytes (RFC 8259).
//
// Every failure is a text that already carries " at line L column C" (lines
// from 1, columns in bytes from 1). Strings are checked for UTF-8 on every
// path, so invalid text never reaches a document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quillmar::json {

// Default nesting budget for whole-text reads: values may nest 127 deep.
inline constexpr int kDefaultNestingBudget = 128;

enum class Token { kNull, kTrue, kFalse, kNumber, kString, kArray, kObject, kEnd, kInvalid };

// A number as the reader met it: a non-negative integer that fits 64 bits is
// unsigned, a negative one that fits is signed, everything else floating point.
struct Number {
  enum class Kind { kUnsigned, kSigned, kFloat } kind = Kind::kUnsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// "integer `5`", "floating point `1.0`" and so on: how error texts name a value.
std::string describe_number(const Number& n);
// Shortest text that reads back to the same double, with ".0" when whole.
std::string format_float(double value);
// `string "text"`, as error texts name a string value.
std::string describe_string(std::string_view text);

class Reader {
 public:
  explicit Reader(std::string_view input, int nesting_budget = kDefaultNestingBudget)
      : input_(input), budget_(nesting_budget) {}

  // Kind of the next value after whitespace; consumes nothing but whitespace.
  Token peek();

  // Container steps. begin_* takes one nesting level; the closing step gives it back.
  Status begin_object();
  Status begin_array();
  // Next member of an object: false at '}', else the key (escapes resolved)
  // with the reader standing at its value.
  Result<bool> next_key(std::string& key);
  // Next element of an array: false at ']'.
  Result<bool> next_element();
  // For fixed-length arrays (the array form of stored types): after the last
  // wanted element, only ']' may follow.
  Status end_array_after(std::size_t elements_read);

  Status read_string(std::string& out);
  Result<bool> read_bool();
  Result<Number> read_number();
  Status read_null();

  // Skips one well-formed value of any depth without building it and without
  // using the nesting budget.
  Status skip_value();

  // Whole-input reads end here: only whitespace may follow the value.
  Status finish();

  // "invalid type: <found>, expected <expected>" for the value at hand; reads
  // a scalar to name it, leaves containers alone.
  std::string invalid_type(std::string_view expected);
  // "invalid value: integer `n`, expected <expected>" style errors and any
  // other message: appends the position of the last byte read.
  std::string error_here(std::string_view message) const;

  std::size_t offset() const { return pos_; }
  std::string_view input() const { return input_; }
  // A copy of this reader (standing in an array) moved to `offset`, as
  // next_element() leaves it at an element that starts there.
  Reader at_element(std::size_t offset) const {
    Reader moved = *this;
    moved.pos_ = offset;
    moved.first_ = false;
    return moved;
  }

 private:
  void skip_ws();
  std::string error_at(std::string_view message, std::size_t index) const;
  // Scans a string starting after its opening quote; appends to out when set.
  Status scan_string(std::string* out);
  // Where the string from here (after its opening quote) ends, when it holds
  // only plain bytes and well-formed UTF-8 up to its closing quote; else npos.
  std::size_t plain_string_end() const;
  Result<Number> scan_number();
  Status expect_literal(std::string_view word);
  Status begin_container(char open, std::string_view expected);
  // The separator step before the next member or element: false at `close`.
  Result<bool> next_in(char close, std::string_view eof, std::string_view expected);
  Status enter();
  void leave() { ++budget_; }

  std::string_view input_;
  std::size_t pos_ = 0;
  int budget_;
  // Whether the next object member / array element is the first one.
  bool first_ = false;
};

// Reads one T from a whole text: nothing but whitespace may follow it.
template <class T>
Result<T> read_whole_text(std::string_view text) {
  Reader reader(text);
  auto value = T::from_json_text(reader);
  if (!value) return value;
  if (auto s = reader.finish(); !s) return Err{std::move(s).error()};
  return value;
}

// The same over bytes (every string checked for UTF-8).
template <class T>
Result<T> read_whole_bytes(std::string_view bytes) {
  Reader reader(bytes);
  auto value = T::from_json_bytes(reader);
  if (!value) return value;
  if (auto s = reader.finish(); !s) return Err{std::move(s).error()};
  return value;
}

}  // namespace quillmar::json
