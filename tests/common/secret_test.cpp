/*
 * Checks that memory which held a secret is zero by the time it is given up, and that the secret
 * types still behave as text and byte containers. The wiping allocator is layered over one that
 * draws from an arena, so a test can fill a container, let it grow or die, then scan the very
 * bytes it used. An arena is declared before its containers because it has to outlive them. The
 * last tests call wipe on plain strings and JSON trees and check what is left.
 */
#include "common/secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace quillmar {
namespace {

// Bump allocator over memory that outlives every container using it, so a
// test can look at blocks after they were handed back without touching freed
// memory.
struct Arena {
  // Block offsets are multiples of the maximum alignment, so the array needs it too for their
  // addresses to be aligned. It starts as zeros because all_zero also scans the gaps between
  // blocks.
  alignas(std::max_align_t) unsigned char bytes[1 << 14] = {};
  std::size_t used = 0;
  std::size_t released = 0;

  bool all_zero() const {
    return std::all_of(bytes, bytes + used, [](auto b) { return b == 0; });
  }
};

template <class T>
struct ArenaAllocator {
  using value_type = T;
  Arena* arena;

  explicit ArenaAllocator(Arena* a) : arena(a) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& other) : arena(other.arena) {}

  T* allocate(std::size_t n) {
    // Rounds the offset up to the next multiple of the maximum alignment. With an alignment of 16,
    // 20 bytes used gives (20 + 15) & ~15 = 32.
    const std::size_t start =
        (arena->used + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
    if (start + n * sizeof(T) > sizeof(arena->bytes)) throw std::bad_alloc();
    arena->used = start + n * sizeof(T);
    return reinterpret_cast<T*>(arena->bytes + start);
  }
  // Blocks are counted but not reused, so their last contents stay readable.
  void deallocate(T*, std::size_t) { ++arena->released; }

  template <class U>
  friend bool operator==(const ArenaAllocator& a, const ArenaAllocator<U>& b) {
    return a.arena == b.arena;
  }
};

template <class T>
using Wiping = WipingAllocator<T, ArenaAllocator<T>>;

TEST(Secret, PlainArenaKeepsReleasedBytesVisible) {
  // Shows the arena can tell a wiped block from one left as it was.
  Arena arena;
  {
    std::vector<char, ArenaAllocator<char>> plain{ArenaAllocator<char>(&arena)};
    plain.assign(64, 'k');
  }
  EXPECT_EQ(arena.released, 1u);
  EXPECT_FALSE(arena.all_zero());
}

TEST(Secret, WipingAllocatorZeroesOnReallocationAndRelease) {
  Arena arena;
  {
    std::vector<unsigned char, Wiping<unsigned char>> bytes{
        Wiping<unsigned char>(ArenaAllocator<unsigned char>(&arena))};
    for (int i = 0; i < 300; ++i) {
      bytes.push_back(static_cast<unsigned char>(0xA5));
      // Every block given up while growing must already be zero.
      if (arena.released > 0) {
        // Blocks are handed out at rising addresses, so all below the current one is given up or
        // padding. The scan stops there because the live block still holds 0xA5.
        const std::size_t live =
            static_cast<std::size_t>(reinterpret_cast<unsigned char*>(bytes.data()) - arena.bytes);
        EXPECT_TRUE(std::all_of(arena.bytes, arena.bytes + live, [](auto b) { return b == 0; }));
      }
    }
    EXPECT_GT(arena.released, 2u);
    EXPECT_FALSE(arena.all_zero());
  }
  EXPECT_TRUE(arena.all_zero());
}

TEST(Secret, SecretStringZeroesShortAndLongTextWhenDropped) {
  for (const std::size_t length :
       {std::size_t{1}, std::size_t{7}, std::size_t{15}, std::size_t{200}}) {
    Arena arena;
    {
      using Text = BasicSecretString<Wiping<char>>;
      Text text(std::string(length, 'p'), Wiping<char>(ArenaAllocator<char>(&arena)));
      text.push_back('!');
      EXPECT_EQ(text.size(), length + 1);
      // Expected even for a single character plus '!': the text has to sit in the arena, not
      // inside the object where the scan could not see it.
      EXPECT_FALSE(arena.all_zero());
      Text moved = std::move(text);
      EXPECT_EQ(moved.view(), std::string(length, 'p') + "!");
    }
    EXPECT_TRUE(arena.all_zero()) << length;
  }
}

TEST(Secret, SecretStringClearZeroesBeforeStorageIsReleased) {
  Arena arena;
  BasicSecretString<Wiping<char>> text("hunter2", Wiping<char>(ArenaAllocator<char>(&arena)));
  // The count must not change across clear, which shows the zeros come from clear itself and not
  // from the wipe on release.
  const std::size_t released = arena.released;
  text.clear();
  EXPECT_EQ(arena.released, released);
  EXPECT_TRUE(arena.all_zero());
  EXPECT_TRUE(text.empty());
  EXPECT_STREQ(text.c_str(), "");
}

TEST(Secret, SecretStringBehavesAsText) {
  SecretString empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_STREQ(empty.c_str(), "");

  SecretString text("pass");
  text.append("");
  // The length is given because a view made from the literal alone would stop at its leading NUL.
  // The sizes add up to 4 + 0 + 5 = 9.
  text.append(std::string_view("\0word", 5));
  EXPECT_EQ(text.size(), 9u);
  EXPECT_EQ(text.view(), std::string_view("pass\0word", 9));
  EXPECT_EQ(text.c_str()[9], '\0');

  SecretString copy = text;
  EXPECT_EQ(copy, text);
  copy.push_back('x');
  EXPECT_FALSE(copy == text);

  SecretString moved = std::move(copy);
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.size(), 10u);
}

TEST(Secret, WipeEmptiesPlainStrings) {
  for (const std::size_t length : {std::size_t{0}, std::size_t{5}, std::size_t{100}}) {
    std::string text(length, 's');
    const std::size_t capacity = text.capacity();
    wipe(text);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(text.capacity(), capacity);
  }
}

TEST(Secret, SecretBytesIsAVectorOfBytes) {
  SecretBytes key(32, 0x11);
  key.push_back(0x22);
  EXPECT_EQ(key.size(), 33u);
  EXPECT_EQ(key.back(), 0x22);
  SecretBytes other = key;
  EXPECT_EQ(other, key);
}

TEST(Secret, WipingATreeOfAnyDepthEndsWithNull) {
  // Deeper than any recursion would survive, with a text at the bottom.
  nlohmann::json tree = "bottom";
  for (int i = 0; i < 200000; ++i) {
    nlohmann::json outer = i % 2 ? nlohmann::json::array() : nlohmann::json::object();
    if (i % 2) {
      // Moving hands over the tree built so far; a copy would duplicate all the levels beneath at
      // each step.
      outer.push_back(std::move(tree));
    } else {
      outer["k"] = std::move(tree);
    }
    tree = std::move(outer);
  }
  wipe(tree);
  EXPECT_TRUE(tree.is_null());

  nlohmann::json flat = {{"key", "value"}, {"list", {1, "two", nullptr}}};
  flat["bytes"] = nlohmann::json::binary({1, 2, 3});
  wipe(flat);
  EXPECT_TRUE(flat.is_null());
}

}  // namespace
}  // namespace quillmar
