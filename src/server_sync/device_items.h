// Compact JSON items of this device in the secure store: the texts written and
// the bytes read are zeroed whatever happens.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json/reader.h"
#include "common/result.h"
#include "common/secret.h"
#include "platform/secure_store.h"

namespace quillmar::server_sync_detail {

// Writes `text` under `key`, then zeroes it; false when the store refused.
bool write_secret_item(std::string_view key, SecretString& text);

// The item's bytes read by `read` (a function of json::Reader& answering
// Result<T>) as one whole value; none when no item exists, `failure` when the
// store or the reader refuses.
template <class T, class F>
Result<std::optional<T>> read_secret_item(std::string_view key, std::string_view failure,
                                          F&& read) {
  auto item = secure_store_read(key);
  if (!item) return fail(std::string(failure));
  if (!*item) return std::optional<T>();
  const SecretBytes bytes = std::move(**item);
  json::Reader reader(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  auto value = read(reader);
  if (!value || !reader.finish()) return fail(std::string(failure));
  return std::optional<T>(std::move(*value));
}

// Writes a stored type's compact JSON into wiping memory: `write` appends to a
// std::string reserved up front for `room` bytes, so it never reallocates
// and leaves no copy behind.
template <class F>
SecretString write_secret_json(std::size_t room, F&& write) {
  std::string text;
  text.reserve(room);
  write(text);
  SecretString out(text);
  wipe(text);
  return out;
}

}  // namespace quillmar::server_sync_detail
