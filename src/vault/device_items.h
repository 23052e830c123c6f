// Device-local items of the secure store that hold compact JSON: the text is
// zeroed in memory as soon as it is written or read.
#pragma once

#include <string>
#include <string_view>

#include "common/json/reader.h"
#include "common/result.h"
#include "common/secret.h"
#include "platform/secure_store.h"

namespace quillmar {

// Stores `json` under `key` and wipes it, whether the write succeeded or not;
// the secure store's own text on failure.
inline Status store_wiped_json_item(std::string_view key, std::string& json) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(json.data());
  auto written = secure_store_write(key, {bytes, json.size()});
  wipe(json);
  return written;
}

// Reads the item under `key` and hands its bytes to `read` (a reader over
// them); nothing when no item exists. The bytes are zeroed when done.
template <class T, class F>
Result<std::optional<T>> read_json_item(std::string_view key, F&& read) {
  auto item = secure_store_read(key);
  if (!item) return Err{std::move(item).error()};
  if (!*item) return std::optional<T>();
  SecretBytes bytes = std::move(**item);
  json::Reader reader(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  auto value = read(reader);
  if (!value) return Err{std::move(value).error()};
  if (auto end = reader.finish(); !end) return Err{std::move(end).error()};
  return std::optional<T>(std::move(*value));
}

}  // namespace quillmar
