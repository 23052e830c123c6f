// The bridge token in the secure store: load's item checks, create's
// read-back, and the holder that wipes what it gave up.
#include "browser_integration/bridge_token.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/secure_store.h"

namespace quillmar {
namespace {

using platform::FakeSecureStore;
using platform::ScopedSecureStore;

// An ASSERT in a helper ends only the helper, so a failed write fails the test while the caller
// runs on. The known fill lets a test compare each loaded byte.
void token_put(FakeSecureStore& store, std::size_t size, unsigned char fill = 0x5a) {
  std::vector<unsigned char> bytes(size, fill);
  ASSERT_TRUE(store.write(kBridgeTokenItem, bytes));
}

TEST(BridgeToken, LoadChecksTheItem) {
  struct Row {
    const char* name;
    std::optional<std::size_t> size;  // none: no item
    std::optional<int> store_failure;
    std::string error;  // empty: loads
  };
  // 31 and 33 sit on both sides of the accepted length, so a check for only "at least" or "at
  // most" 32 bytes would fail a row. The store failure comes with a good size, which leaves the
  // store as its only cause.
  const Row rows[] = {
      {"missing", std::nullopt, std::nullopt, "browser_integration_not_registered"},
      {"31 bytes", 31, std::nullopt, "browser_token_invalid"},
      {"33 bytes", 33, std::nullopt, "browser_token_invalid"},
      {"1 byte", 1, std::nullopt, "browser_token_invalid"},
      {"store fails", 32, -2, "browser_token_read_failed"},
      {"32 bytes", 32, std::nullopt, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeSecureStore store;
    ScopedSecureStore scope(store);
    if (row.size) token_put(store, *row.size);
    // Armed after token_put, because a write can take the failure too and the item would then not
    // be stored.
    if (row.store_failure) store.fail_next(*row.store_failure);
    auto token = load_bridge_token();
    if (row.error.empty()) {
      ASSERT_TRUE(token) << token.error();
      for (unsigned char b : token->bytes()) EXPECT_EQ(b, 0x5a);
    } else {
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error(), row.error);
    }
    // read_bridge_token_item shares the first two codes and hands over any size.
    if (row.store_failure) store.fail_next(*row.store_failure);
    // The failure was armed a second time just above, for this read; the first one was meant for
    // load_bridge_token.
    auto item = read_bridge_token_item();
    if (!row.size) {
      EXPECT_EQ(item.error(), "browser_integration_not_registered");
    } else if (row.store_failure) {
      EXPECT_EQ(item.error(), "browser_token_read_failed");
    } else {
      ASSERT_TRUE(item) << item.error();
      EXPECT_EQ(item->size(), *row.size);
    }
  }
}

TEST(BridgeToken, CreateStoresAFreshTokenThatLoads) {
  FakeSecureStore store;
  ScopedSecureStore scope(store);
  token_put(store, 31);  // a broken old item is replaced
  ASSERT_TRUE(create_bridge_token());
  auto first = load_bridge_token();
  ASSERT_TRUE(first) << first.error();
  const auto first_bytes = first->bytes();
  ASSERT_TRUE(create_bridge_token());
  auto second = load_bridge_token();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(second->bytes(), first_bytes);
  // Three writes leave one item: each create replaces what is under the key instead of adding to
  // it.
  EXPECT_EQ(store.size(), 1u);
}

TEST(BridgeToken, CreateReportsAFailedWrite) {
  FakeSecureStore store;
  ScopedSecureStore scope(store);
  // The armed failure meets create's write, so the code names the write and not the read-back, and
  // nothing is stored.
  store.fail_next(-5);
  auto created = create_bridge_token();
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "browser_token_write_failed");
  EXPECT_EQ(store.size(), 0u);
}

// Stores what it is given, but answers the read-back as told.
class TokenReadBackStore final : public platform::SecureStore {
 public:
  enum class Answer { kFail, kMissing, kChanged, kShort };
  explicit TokenReadBackStore(Answer answer) : answer_(answer) {}

  Result<std::optional<SecretBytes>, int> read(std::string_view) override {
    switch (answer_) {
      case Answer::kFail:
        return Err{-7};
      case Answer::kMissing:
        return std::optional<SecretBytes>();
      case Answer::kChanged: {
        SecretBytes changed = stored_;
        // Flips one bit of the last byte, the smallest change at the far end, so a comparison that
        // stops early would miss it. Index 31 needs a 32-byte write to have come first.
        changed[31] ^= 0x01;
        return std::optional<SecretBytes>(std::move(changed));
      }
      case Answer::kShort: {
        // Drops the last byte: 31 correct bytes must not pass as a match.
        SecretBytes cut(stored_.begin(), stored_.end() - 1);
        return std::optional<SecretBytes>(std::move(cut));
      }
    }
    // Reached only if answer_ holds no listed value; it keeps a return on every path.
    return Err{-1};
  }
  Result<void, int> write(std::string_view, std::span<const unsigned char> value) override {
    stored_.assign(value.begin(), value.end());
    return {};
  }
  Result<void, int> remove(std::string_view) override { return {}; }

 private:
  Answer answer_;
  SecretBytes stored_;
};

TEST(BridgeToken, CreateVerifiesTheReadBack) {
  using Answer = TokenReadBackStore::Answer;
  // Create answers the same code for all four, so a caller cannot tell a failed read-back from a
  // wrong one.
  for (Answer answer : {Answer::kFail, Answer::kMissing, Answer::kChanged, Answer::kShort}) {
    SCOPED_TRACE(static_cast<int>(answer));
    TokenReadBackStore store(answer);
    ScopedSecureStore scope(store);
    auto created = create_bridge_token();
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), "browser_token_verify_failed");
  }
}

TEST(BridgeToken, MovesWipeTheSource) {
  const std::array<unsigned char, 32> zeros{};
  std::array<unsigned char, 32> bytes{};
  // A non-zero fill, so that a wiped source differs from one left as it was.
  bytes.fill(0xa5);
  BridgeToken source(bytes);
  BridgeToken moved(std::move(source));
  EXPECT_EQ(moved.bytes(), bytes);
  EXPECT_EQ(source.bytes(), zeros);  // NOLINT(bugprone-use-after-move)

  BridgeToken assigned;
  // Move assignment is separate code from the move constructor above, so it needs its own check;
  // here moved becomes the source.
  assigned = std::move(moved);
  EXPECT_EQ(assigned.bytes(), bytes);
  EXPECT_EQ(moved.bytes(), zeros);  // NOLINT(bugprone-use-after-move)
}

}  // namespace
}  // namespace quillmar
