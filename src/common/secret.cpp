#include "common/secret.h"

#include <sodium.h>

namespace quillmar {

void secure_zero(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) sodium_memzero(data, size);
}

void wipe(std::string& text) noexcept {
  // Growing to the capacity never reallocates and makes the spare bytes
  // (and a short string's in-object buffer) addressable.
  text.resize(text.capacity());
  secure_zero(text.data(), text.size());
  text.clear();
}

}  // namespace quillmar
