// Codecs for the nested records of a service's answer: objects only, never
// the array form the stored types also take, and a whole answer read as one
// object with nothing after it but white space.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/codec.h"
#include "common/result.h"

namespace quillmar::json::objects_only {

template <class T>
struct Object {
  static Status read(Reader& reader, T& out) {
    if (reader.peek() != Token::kObject) return fail(reader.invalid_type(Describe<T>::name));
    return read_struct(reader, out);
  }
};

// Null or absent: none.
template <class T>
struct NullableObject {
  static Status read(Reader& reader, std::optional<T>& out) {
    if (reader.peek() == Token::kNull) {
      out.reset();
      return reader.read_null();
    }
    T value{};
    if (auto s = Object<T>::read(reader, value); !s) return s;
    out = std::move(value);
    return {};
  }
};

template <class T>
struct ObjectList {
  static Status read(Reader& reader, std::vector<T>& out) {
    if (reader.peek() != Token::kArray) return fail(reader.invalid_type("a sequence"));
    if (auto s = reader.begin_array(); !s) return s;
    std::vector<T> list;
    for (;;) {
      auto more = reader.next_element();
      if (!more) return Err{std::move(more).error()};
      if (!*more) break;
      T value{};
      if (auto s = Object<T>::read(reader, value); !s) return s;
      list.push_back(std::move(value));
    }
    out = std::move(list);
    return {};
  }
};

// A required member read with codec C.
template <class C, class T, class M>
constexpr Field<T, M, C> required_with(std::string_view key, M T::*member) {
  return {key, member, nullptr, true};
}

// One whole answer body: an object and nothing after it but white space.
template <class T>
Result<T> read_answer(std::string_view bytes) {
  Reader reader(bytes);
  T value{};
  if (auto s = Object<T>::read(reader, value); !s) return Err{std::move(s).error()};
  if (auto s = reader.finish(); !s) return Err{std::move(s).error()};
  return value;
}

}  // namespace quillmar::json::objects_only
