// Items of the secure store that hold one compact JSON value: the text written
// and the bytes read stay in wiping memory, whatever happens.
#pragma once

#include <cassert>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json/reader.h"
#include "common/result.h"
#include "common/secret.h"
#include "platform/secure_store.h"

namespace quillmar {

// Room for compact JSON holding `texts` and `fixed` bytes of keys, numbers and
// punctuation: every byte of the texts escaped as \u00XX at worst.
inline std::size_t secret_json_room(std::size_t fixed,
                                    std::initializer_list<std::string_view> texts) {
  std::size_t room = fixed;
  for (std::string_view text : texts) room += text.size() * 6;
  return room;
}

// A value's compact JSON in wiping memory. `write` appends to a std::string
// reserved up front for `room` bytes, so the text never moves while it grows
// and leaves no copy behind; `room` must bound it (see secret_json_room).
template <class F>
SecretString write_secret_json(std::size_t room, F&& write) {
  std::string text;
  text.reserve(room);
  [[maybe_unused]] const std::size_t reserved = text.capacity();
  write(text);
  assert(text.capacity() == reserved && "the room given for a secret JSON text was too small");
  SecretString out(text);
  wipe(text);
  return out;
}

// Creates or replaces the item under `key` with `text`, then zeroes `text`
// whether the store took it or not. The store's error on failure.
Status store_secret_json_item(std::string_view key, SecretString& text);

// The item under `key` read by `read` (a function of json::Reader& answering
// Result<T>) as one whole value; nothing when no item exists. The store's or
// the reader's error on failure. The item's bytes are zeroed when done.
template <class T, class F>
Result<std::optional<T>> read_secret_json_item(std::string_view key, F&& read) {
  auto item = secure_store_read(key);
  if (!item) return Err{std::move(item).error()};
  if (!*item) return std::optional<T>();
  const SecretBytes bytes = std::move(**item);
  json::Reader reader(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  auto value = read(reader);
  if (!value) return Err{std::move(value).error()};
  if (auto end = reader.finish(); !end) return Err{std::move(end).error()};
  return std::optional<T>(std::move(*value));
}

}  // namespace quillmar
