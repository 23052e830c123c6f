/*
 * Turns JSON text into trees and back, and words tree values for error messages. parse_value
 * recurses over a Reader, and parse adds the check that nothing follows the value. validate and
 * check_nesting walk the text without building a tree. write_value recurses over a tree the same
 * way, appending to the caller's string.
 */
#include "common/json/value.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "common/json/writer.h"

namespace quillmar::json {

// Consumes exactly one value and leaves the reader just after it, so a nested call can hand back
// to its parent's loop. The first error at any depth is passed up as it stands, and the partly
// built tree is dropped.
Result<Value> parse_value(Reader& r) {
  switch (r.peek()) {
    case Token::kObject: {
      if (auto s = r.begin_object(); !s) return Err{std::move(s).error()};
      Value object = Value::object();
      std::string key;
      for (;;) {
        auto more = r.next_key(key);
        if (!more) return Err{std::move(more).error()};
        if (!*more) break;
        auto member = parse_value(r);
        if (!member) return member;
        // Assignment inserts or overwrites, so {"a":1,"a":2} yields {"a":2}. The object holds its
        // own copy of the key, which lets the next round reuse the buffer.
        object[key] = std::move(*member);
      }
      return object;
    }
    case Token::kArray: {
      if (auto s = r.begin_array(); !s) return Err{std::move(s).error()};
      Value array = Value::array();
      for (;;) {
        auto more = r.next_element();
        if (!more) return Err{std::move(more).error()};
        if (!*more) break;
        auto element = parse_value(r);
        if (!element) return element;
        array.push_back(std::move(*element));
      }
      return array;
    }
    case Token::kString: {
      std::string text;
      if (auto s = r.read_string(text); !s) return Err{std::move(s).error()};
      return Value(std::move(text));
    }
    case Token::kNumber: {
      auto n = r.read_number();
      if (!n) return Err{std::move(n).error()};
      // The reader's kind picks which of nlohmann's three number types the tree stores;
      // write_value and describe_value later branch on that type.
      switch (n->kind) {
        case Number::Kind::kUnsigned:
          return Value(n->u);
        case Number::Kind::kSigned:
          return Value(n->i);
        case Number::Kind::kFloat:
          return Value(n->f);
      }
      return Value();
    }
    case Token::kTrue:
    case Token::kFalse: {
      auto b = r.read_bool();
      if (!b) return Err{std::move(b).error()};
      return Value(*b);
    }
    case Token::kNull: {
      if (auto s = r.read_null(); !s) return Err{std::move(s).error()};
      return Value(nullptr);
    }
    case Token::kEnd:
    case Token::kInvalid:
      break;
  }
  return fail(r.invalid_type("a value"));
}

Result<Value> parse(std::string_view text) {
  Reader r(text);
  auto value = parse_value(r);
  if (!value) return value;
  // parse_value stops after the first value, so without this check the text 1 2 would be accepted
  // as 1.
  if (auto s = r.finish(); !s) return Err{std::move(s).error()};
  return value;
}

Status validate(std::string_view text) {
  Reader r(text);
  if (auto s = r.skip_value(); !s) return s;
  return r.finish();
}

Status check_nesting(std::string_view text, int budget) {
  Reader r(text, budget);
  std::vector<bool> open;  // one per open container, true for an object
  std::string key;
  for (;;) {
    const Token token = r.peek();
    // Containers are opened here rather than skipped whole, so skip_value meets only a scalar or a
    // bad token, and each level costs one entry in open instead of a stack frame.
    if (token == Token::kObject || token == Token::kArray) {
      const bool object = token == Token::kObject;
      if (auto s = object ? r.begin_object() : r.begin_array(); !s) return s;
      open.push_back(object);
    } else if (auto s = r.skip_value(); !s) {
      return s;
    }
    // On to the next value, past the containers that close here.
    for (;;) {
      // For [1,{"a":2}] open grows to array, object. After the 2, next_key reports no more and the
      // object is popped; next_element then reports the same for the array, open is empty, and
      // finish checks the rest of the text.
      if (open.empty()) return r.finish();
      auto more = open.back() ? r.next_key(key) : r.next_element();
      if (!more) return Err{std::move(more).error()};
      if (*more) break;
      open.pop_back();
    }
  }
}

// Appends to out without clearing it. Takes one call per nesting level, so stack use grows with
// the depth of the tree.
void write_value(std::string& out, const Value& value) {
  using T = Value::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      return;
    case T::boolean:
      write_bool(out, value.get<bool>());
      return;
    case T::number_unsigned:
      write_uint(out, value.get<std::uint64_t>());
      return;
    case T::number_integer:
      write_int(out, value.get<std::int64_t>());
      return;
    case T::number_float:
      write_float(out, value.get<double>());
      return;
    case T::string:
      write_string(out, value.get_ref<const std::string&>());
      return;
    // JSON has no binary type, so the bytes are left out and null takes their place; written_size
    // counts the same four characters.
    case T::binary:
      out += "null";
      return;
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, element);
      }
      out.push_back(']');
      return;
    }
    case T::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, it.key());
        out.push_back(':');
        write_value(out, it.value());
      }
      out.push_back('}');
      return;
    }
  }
}

std::string to_text(const Value& value) {
  std::string out;
  write_value(out, value);
  return out;
}

std::string describe_value(const Value& value) {
  using T = Value::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded:
      return "null";
    case T::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case T::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case T::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case T::number_float:
      return fmt::format("floating point `{}`", format_float(value.get<double>()));
    case T::string:
      return describe_string(value.get_ref<const std::string&>());
    case T::binary:
      return "bytes";
    // Containers are named by kind alone, so their contents are neither walked nor quoted in an
    // error.
    case T::array:
      return "sequence";
    case T::object:
      return "map";
  }
  return "null";
}

std::string invalid_type(const Value& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_value(value), expected);
}

}  // namespace quillmar::json
