/*
 * Computes how long compact JSON will be without building the strings and containers it describes.
 * The two written_size functions mirror write_string and write_value, and the SizeCounter writers
 * feed their results, or the text of a number, into the counter. A writer and its counterpart here
 * must change together, or the predicted room no longer matches the text.
 */
#include "common/json/written_size.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <string>

#include "common/json/plain_runs.h"
#include "common/json/writer.h"

namespace quillmar::json {

std::size_t written_size(std::string_view text) {
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t size = 2;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = plain_run_end<false>(data, at, text.size());
    size += end - at;
    if (end == text.size()) return size;
    const unsigned char c = data[end];
    const bool short_escape =
        c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
    size += short_escape ? 2 : 6;
    at = end + 1;
  }
}

std::size_t written_size(const Value& tree) {
  using T = Value::value_t;
  switch (tree.type()) {
    case T::boolean:
      return tree.get<bool>() ? 4 : 5;
    case T::number_unsigned:
    case T::number_integer:
    case T::number_float: {
      std::string number;
      write_value(number, tree);
      return number.size();
    }
    case T::string:
      return written_size(tree.get_ref<const std::string&>());
    case T::array: {
      // Two brackets and one comma fewer than there are elements: three elements give 4. An empty
      // array has no comma to subtract, hence its own case.
      std::size_t size = tree.empty() ? 2 : 1 + tree.size();
      for (const auto& element : tree) size += written_size(element);
      return size;
    }
    case T::object: {
      // Braces, a colon per member and the commas between them.
      std::size_t size = tree.empty() ? 2 : 2 * tree.size() + 1;
      // {"a":1,"b":true} starts at 5 and adds 3 + 1 and 3 + 4, which makes 16.
      for (auto it = tree.begin(); it != tree.end(); ++it) {
        size += written_size(it.key()) + written_size(it.value());
      }
      return size;
    }
    case T::null:
    case T::discarded:
    case T::binary:
      break;
  }
  return 4;  // null, and binary written as null
}

// Numbers hold no secret: they are written for real and counted.
void write_uint(SizeCounter& out, std::uint64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

void write_int(SizeCounter& out, std::int64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

void write_float(SizeCounter& out, double value) {
  // Goes through the string writer, so a NaN or an infinity is counted as the null that would be
  // written.
  std::string text;
  write_float(text, value);
  out.append(text);
}

// The counter needs the final byte as well as the size. For everything but numbers the type alone
// tells it: both true and false end in e, and containers end in their closing bracket. A number's
// last character depends on its value, so its text is written out and appended.
void write_value(SizeCounter& out, const Value& value) {
  using T = Value::value_t;
  char last = 'l';  // null
  switch (value.type()) {
    case T::boolean:
      last = 'e';
      break;
    case T::number_unsigned:
    case T::number_integer:
    case T::number_float: {
      std::string number;
      write_value(number, value);
      out.append(number);
      return;
    }
    case T::string:
      last = '"';
      break;
    case T::array:
      last = ']';
      break;
    case T::object:
      last = '}';
      break;
    case T::null:
    case T::discarded:
    case T::binary:
      break;
  }
  out.add(written_size(value), last);
}

}  // namespace quillmar::json
