/*
 * Checks the secure store's operations, the rule for its keys, the keys derived from a vault id,
 * and the override that decides which store is current. The free functions secure_store_read,
 * secure_store_write and secure_store_delete check their arguments first and then go to the
 * current store. The fixture puts a FakeSecureStore there, whose fail_next makes the next
 * operation that reaches it fail with a given status. The last test calls a fake directly, from
 * several threads at once.
 */
#include "platform/secure_store.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <thread>
#include <vector>

namespace quillmar {
namespace {

using platform::FakeSecureStore;
using platform::ScopedSecureStore;

// Built from the view's range, so NUL bytes are kept.
SecretBytes bytes(std::string_view text) { return SecretBytes(text.begin(), text.end()); }

std::string repeat(std::string_view part, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += part;
  return out;
}

class SecureStoreOps : public ::testing::Test {
 protected:
  // A failed read also returns nothing, but marks the test as failed, so a caller comparing with
  // nullopt cannot mistake an error for a missing item.
  std::optional<SecretBytes> read_ok(std::string_view key) {
    auto read = secure_store_read(key);
    EXPECT_TRUE(read) << read.error();
    return read ? std::move(*read) : std::nullopt;
  }

  FakeSecureStore store_;
  // Must follow `store_`: it is destroyed first and so never refers to a dead store.
  ScopedSecureStore use_{store_};
};

// A key is 1 to 512 bytes of valid UTF-8 without control characters, which means none of U+0000 to
// U+001F and none of U+007F to U+009F. The cases sit on both sides of each edge: 170 * 3 + 2 = 512
// bytes pass and one more fails; U+009F fails and U+00A0 passes.
TEST_F(SecureStoreOps, KeyRule) {
  struct Case {
    const char* name;
    std::string key;
    bool valid;
  };
  const Case cases[] = {
      {"one byte", "a", true},
      {"bridge token", "browser-bridge-token:v1", true},
      {"512 bytes", repeat("k", 512), true},
      {"513 bytes", repeat("k", 513), false},
      {"empty", "", false},
      // Bytes, not characters: 170 three-byte characters and two ASCII bytes.
      {"512 bytes of Chinese", repeat("钥", 170) + "ab", true},
      {"513 bytes of Chinese", repeat("钥", 170) + "abc", false},
      {"space", "a b", true},
      {"tilde", "a~", true},
      {"tab", "a\tb", false},
      {"line feed", "a\nb", false},
      {"NUL", std::string("a\0b", 3), false},
      {"U+001F", "a\x1f", false},
      {"DEL", "a\x7f", false},
      {"U+0080", "a\xc2\x80", false},
      {"U+0085", "a\xc2\x85", false},
      {"U+009F", "a\xc2\x9f", false},
      {"U+00A0", "a\xc2\xa0z", true},
      {"Chinese", "本地草稿", true},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", true},
      {"invalid UTF-8", "a\xff", false},
      {"truncated sequence", "a\xc2", false},
  };
  const SecretBytes value = bytes("v");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three calls run before any check, so each operation is seen to apply the same rule, and
    // a valid key's item is gone again before the next case.
    const auto written = secure_store_write(c.key, value);
    const auto read = secure_store_read(c.key);
    const auto deleted = secure_store_delete(c.key);
    if (c.valid) {
      ASSERT_TRUE(written) << written.error();
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, value);
      EXPECT_TRUE(deleted) << deleted.error();
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), "keychain_account_invalid");
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), "keychain_account_invalid");
      ASSERT_FALSE(deleted);
      EXPECT_EQ(deleted.error(), "keychain_account_invalid");
    }
    EXPECT_EQ(store_.size(), 0u);
  }
}

TEST_F(SecureStoreOps, ReadingAMissingItemAnswersNothing) {
  EXPECT_EQ(read_ok("record-usage:never"), std::nullopt);
}

TEST_F(SecureStoreOps, ValuesComeBackByteForByte) {
  // The length is given because the text starts with a NUL, where a plain C string would end.
  const std::string binary("\x00\xff\x00\x01\x7f\x80", 6);
  ASSERT_TRUE(secure_store_write("k", bytes(binary)));
  EXPECT_EQ(read_ok("k"), bytes(binary));
}

// An empty value is an error, not a way to delete: an existing item keeps its value, and no item
// appears under a new key.
TEST_F(SecureStoreOps, EmptyValueIsRejectedAndLeavesTheItem) {
  ASSERT_TRUE(secure_store_write("k", bytes("kept")));
  const auto written = secure_store_write("k", SecretBytes{});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "keychain_value_invalid");
  EXPECT_EQ(read_ok("k"), bytes("kept"));

  const auto fresh = secure_store_write("fresh", SecretBytes{});
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error(), "keychain_value_invalid");
  EXPECT_EQ(read_ok("fresh"), std::nullopt);
}

TEST_F(SecureStoreOps, WritingTwiceKeepsOneItemWithTheSecondValue) {
  // The first value is the longer one, so a tail left over from it would show in the second read.
  ASSERT_TRUE(secure_store_write("k", bytes("first, longer value")));
  ASSERT_TRUE(secure_store_write("k", bytes("second")));
  EXPECT_EQ(read_ok("k"), bytes("second"));
  EXPECT_EQ(store_.size(), 1u);
}

// Deleting is repeatable: a key with no item counts as success, both before it was ever written
// and after its item is gone. Other items stay.
TEST_F(SecureStoreOps, Delete) {
  EXPECT_TRUE(secure_store_delete("missing"));
  ASSERT_TRUE(secure_store_write("a", bytes("1")));
  ASSERT_TRUE(secure_store_write("b", bytes("2")));
  EXPECT_TRUE(secure_store_delete("a"));
  EXPECT_EQ(read_ok("a"), std::nullopt);
  EXPECT_EQ(read_ok("b"), bytes("2"));
  EXPECT_TRUE(secure_store_delete("a"));
}

// The status is appended to the operation's text in decimal, sign included, down to INT_MIN. A
// failure set with status 0 is still a failure, so 0 must not be taken to mean that none is
// pending.
TEST_F(SecureStoreOps, StoreFailuresBecomeTexts) {
  enum class Op { read, write, remove };
  struct Case {
    Op op;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {Op::read, -25291, "keychain_read_failed:-25291"},
      {Op::read, 2, "keychain_read_failed:2"},
      {Op::write, -25308, "keychain_write_failed:-25308"},
      {Op::write, 0, "keychain_write_failed:0"},
      {Op::remove, -25300, "keychain_delete_failed:-25300"},
      {Op::remove, INT_MIN, "keychain_delete_failed:-2147483648"},
  };
  ASSERT_TRUE(secure_store_write("k", bytes("before")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Set right before the operation under test, since the next one to reach the store takes it.
    store_.fail_next(c.status);
    std::string error;
    switch (c.op) {
      case Op::read:
        error = secure_store_read("k").error();
        break;
      case Op::write:
        error = secure_store_write("k", bytes("after")).error();
        break;
      case Op::remove:
        error = secure_store_delete("k").error();
        break;
    }
    EXPECT_EQ(error, c.text);
    // A failed operation changes nothing, and the failure is used up.
    EXPECT_EQ(read_ok("k"), bytes("before"));
  }
}

TEST_F(SecureStoreOps, ChecksComeBeforeTheStore) {
  // Were the store reached, the pending failure would answer instead.
  store_.fail_next(9);
  EXPECT_EQ(secure_store_read("").error(), "keychain_account_invalid");
  EXPECT_EQ(secure_store_write("a\n", bytes("v")).error(), "keychain_account_invalid");
  EXPECT_EQ(secure_store_write("k", SecretBytes{}).error(), "keychain_value_invalid");
  EXPECT_EQ(secure_store_delete(repeat("k", 513)).error(), "keychain_account_invalid");
  // The first valid request gets the 9, so none of the four refused calls above had used it up.
  EXPECT_EQ(secure_store_read("k").error(), "keychain_read_failed:9");
}

// The key is the prefix as given, followed by the SHA-256 of the id in 64 lowercase hex digits.
// The leading space in " abc" therefore leads to quite another key than "abc".
TEST(SecureStoreKey, PrefixAndHashOfTheVaultId) {
  struct Case {
    std::string_view prefix;
    std::string_view vault_id;
    const char* key;
  };
  const Case cases[] = {
      {"sync-base-key:", "abc",
       "sync-base-key:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"rollback-anchor:", "",
       "rollback-anchor:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      // The id is hashed as given; trimming is the caller's choice.
      {"sync-replica:", " abc",
       "sync-replica:d92b1cb3a32147b86a4db0647e4bf6eda6cf160fd3b2da264c5b088c9f9ccbfa"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(secure_store_key(c.prefix, c.vault_id), c.key);
  }
}

TEST(SecureStoreCurrent, ScopedOverridesNestAndRestore) {
  // Its address alone is compared; no item is read from or written to the system's store here.
  platform::SecureStore* const system = &platform::system_secure_store();
  EXPECT_EQ(&platform::current_secure_store(), system);
  FakeSecureStore outer;
  FakeSecureStore inner;
  {
    ScopedSecureStore use_outer(outer);
    EXPECT_EQ(&platform::current_secure_store(), &outer);
    {
      ScopedSecureStore use_inner(inner);
      ASSERT_TRUE(secure_store_write("k", bytes("inner")));
    }
    EXPECT_EQ(&platform::current_secure_store(), &outer);
    // The outer store is current again and knows nothing of "k", which went to the inner one.
    EXPECT_EQ(secure_store_read("k")->has_value(), false);
  }
  EXPECT_EQ(&platform::current_secure_store(), system);
  // The item outlives the override, which redirects calls but does not own or empty the store.
  EXPECT_EQ(inner.size(), 1u);
}

TEST(FakeSecureStoreThreads, ConcurrentWritersAllLand) {
  FakeSecureStore store;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // `t` is copied because the loop changes it while the threads run; the store is shared by
    // reference and outlives them thanks to the joins below.
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 200; ++i) {
        const SecretBytes value = bytes(std::to_string(i));
        // All threads overwrite this one key, while the next line's keys are each written once,
        // "t3-17" by thread 3 alone.
        ASSERT_TRUE(store.write("shared", value));
        ASSERT_TRUE(store.write("t" + std::to_string(t) + "-" + std::to_string(i), value));
        ASSERT_TRUE(store.read("shared"));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 8 * 200 = 1600 separate items and the shared one make 1601; a lost write would lower the
  // count.
  EXPECT_EQ(store.size(), 8u * 200u + 1u);
}

}  // namespace
}  // namespace quillmar
