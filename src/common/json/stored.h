// Declarations shared by every stored type's header; the definitions come
// from codec.h in the type's own .cpp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "common/result.h"

namespace quillmar::json {
class SizeCounter;
}

// Declares the element-level hooks of a stored type (next to the type, in its
// namespace) through which nested values, lists and maps of it are read and written;
// json_write into a SizeCounter is the size pass of the same writer.
#define QUILLMAR_JSON_DECLARE(T)                                              \
  ::quillmar::Status json_read(::quillmar::json::Reader& reader, T& out);     \
  ::quillmar::Status json_read(::quillmar::json::Value& value, T& out);       \
  ::quillmar::Status json_read(const ::quillmar::json::Value& value, T& out); \
  void json_write(std::string& out, const T& value);                          \
  void json_write(::quillmar::json::SizeCounter& out, const T& value);        \
  ::quillmar::json::Value json_tree(const T& value);                          \
  void json_wipe(T& value) noexcept

// Declares the named operations of a stored type read one at a time; goes
// inside the struct.
#define QUILLMAR_JSON_STORED_TYPE(T)                                                   \
  static std::size_t match_json_key(std::string_view key);                             \
  static ::quillmar::Result<T> from_json_text(::quillmar::json::Reader& reader);       \
  static ::quillmar::Result<T> from_json_bytes(::quillmar::json::Reader& reader);      \
  static ::quillmar::Result<T> from_json_value(::quillmar::json::Value&& value);       \
  static ::quillmar::Result<T> from_command_arg(const ::quillmar::json::Value& value); \
  void write_json(std::string& out) const;                                             \
  ::quillmar::json::Value to_json_value() const

// Named readers of a type only ever read as a whole list (the document's
// lists); NAME is the operations' stem, e.g. from_json or list_from_json.
// Goes inside the struct.
#define QUILLMAR_JSON_LIST_TYPE(T, NAME)                                                    \
  static std::size_t match_json_key(std::string_view key);                                  \
  static ::quillmar::Result<std::vector<T>> NAME##_text(::quillmar::json::Reader& reader);  \
  static ::quillmar::Result<std::vector<T>> NAME##_bytes(::quillmar::json::Reader& reader); \
  static ::quillmar::Result<std::vector<T>> NAME##_value(::quillmar::json::Value&& value)
