// The length of compact JSON before it is written, so that text holding a
// secret can be given its whole room at once: a string that grows leaves
// each outgrown buffer, and what it held, in freed memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json/value.h"

namespace quillmar::json {

// Exactly what write_string writes for `text`, quotes included.
std::size_t written_size(std::string_view text);
inline std::size_t written_size(const std::string& text) {
  return written_size(std::string_view(text));
}
// Exactly what write_value writes for `tree`.
std::size_t written_size(const Value& tree);

// Stands in for the output text of a compact writer: it counts what the
// writer appends and keeps only the last byte (member writers look at it to
// place their commas), so a size pass over a value's own writer holds no
// copy of what it would write.
class SizeCounter {
 public:
  void push_back(char c) noexcept {
    ++size_;
    last_ = c;
  }
  void append(std::string_view text) noexcept {
    if (text.empty()) return;
    size_ += text.size();
    last_ = text.back();
  }
  SizeCounter& operator+=(char c) noexcept {
    push_back(c);
    return *this;
  }
  SizeCounter& operator+=(std::string_view text) noexcept {
    append(text);
    return *this;
  }
  // `size` bytes ending in `last`.
  void add(std::size_t size, char last) noexcept {
    if (size == 0) return;
    size_ += size;
    last_ = last;
  }
  bool empty() const noexcept { return size_ == 0; }
  char back() const noexcept { return last_; }
  std::size_t size() const noexcept { return size_; }

 private:
  std::size_t size_ = 0;
  char last_ = '\0';
};

// The writers of writer.h and value.h, counted.
inline void write_string(SizeCounter& out, std::string_view text) {
  out.add(written_size(text), '"');
}
inline void write_key(SizeCounter& out, std::string_view name) {
  write_string(out, name);
  out.push_back(':');
}
inline void write_bool(SizeCounter& out, bool value) { out.append(value ? "true" : "false"); }
void write_uint(SizeCounter& out, std::uint64_t value);
void write_int(SizeCounter& out, std::int64_t value);
void write_float(SizeCounter& out, double value);
void write_value(SizeCounter& out, const Value& value);

}  // namespace quillmar::json
