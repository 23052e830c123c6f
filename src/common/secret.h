// Buffers for secrets (keys, passwords, decrypted text) that zero their
// storage before it is released or reallocated.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar {

// Zeroes memory with a write the optimiser may not drop.
void secure_zero(void* data, std::size_t size) noexcept;

// Zeroes everything a plain string owns, including spare capacity, then
// empties it.
void wipe(std::string& text) noexcept;

// Zeroes every text of a JSON tree (strings, keys, binary values), then
// leaves it null. Iterative, so a tree of any depth is safe.
void wipe(nlohmann::json& tree) noexcept;

// Allocates through `Base` and zeroes every block before handing it back.
template <class T, class Base = std::allocator<T>>
class WipingAllocator {
  using BaseTraits = std::allocator_traits<Base>;

 public:
  using value_type = T;
  using propagate_on_container_copy_assignment =
      typename BaseTraits::propagate_on_container_copy_assignment;
  using propagate_on_container_move_assignment =
      typename BaseTraits::propagate_on_container_move_assignment;
  using propagate_on_container_swap = typename BaseTraits::propagate_on_container_swap;
  using is_always_equal = typename BaseTraits::is_always_equal;
  template <class U>
  struct rebind {
    using other = WipingAllocator<U, typename BaseTraits::template rebind_alloc<U>>;
  };

  WipingAllocator() = default;
  explicit WipingAllocator(const Base& base) : base_(base) {}
  template <class U, class B>
  WipingAllocator(const WipingAllocator<U, B>& other) : base_(other.base()) {}

  T* allocate(std::size_t n) { return BaseTraits::allocate(base_, n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_zero(p, n * sizeof(T));
    BaseTraits::deallocate(base_, p, n);
  }

  const Base& base() const { return base_; }

  template <class U, class B>
  friend bool operator==(const WipingAllocator& a, const WipingAllocator<U, B>& b) {
    return a.base() == b.base();
  }

 private:
  [[no_unique_address]] Base base_;
};

// Vectors never keep elements inside the object, so the allocator alone
// catches every copy of the bytes it ever held.
using SecretBytes = std::vector<unsigned char, WipingAllocator<unsigned char>>;

// Text kept in a wiping vector rather than a std::string: short strings would
// sit in the string object itself, out of the allocator's reach.
template <class Alloc>
class BasicSecretString {
 public:
  BasicSecretString() = default;
  explicit BasicSecretString(const Alloc& alloc) : chars_(alloc) {}
  explicit BasicSecretString(std::string_view text, const Alloc& alloc = Alloc()) : chars_(alloc) {
    append(text);
  }

  std::string_view view() const { return {data(), size()}; }
  const char* data() const { return chars_.empty() ? "" : chars_.data(); }
  const char* c_str() const { return data(); }
  std::size_t size() const { return chars_.empty() ? 0 : chars_.size() - 1; }
  bool empty() const { return chars_.empty(); }

  void reserve(std::size_t size) { chars_.reserve(size + 1); }
  // `text` must not view this string's own storage.
  void append(std::string_view text) {
    if (text.empty()) return;
    if (chars_.empty()) {
      chars_.reserve(text.size() + 1);
      chars_.push_back('\0');
    }
    // Zero-filled by the resize (the closing NUL too), then copied in one go:
    // the vector's own insert copies char by char through the allocator.
    const std::size_t at = chars_.size() - 1;
    chars_.resize(at + text.size() + 1);
    std::memcpy(chars_.data() + at, text.data(), text.size());
  }
  void push_back(char c) { append(std::string_view(&c, 1)); }
  // Zeroes now rather than when the storage is released.
  void clear() noexcept {
    secure_zero(chars_.data(), chars_.size());
    chars_.clear();
  }

  friend bool operator==(const BasicSecretString& a, const BasicSecretString& b) {
    return a.view() == b.view();
  }

 private:
  std::vector<char, Alloc> chars_;  // the text and a closing NUL, or nothing when empty
};

using SecretString = BasicSecretString<WipingAllocator<char>>;

}  // namespace quillmar
