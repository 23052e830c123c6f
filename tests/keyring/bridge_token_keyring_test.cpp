// The bridge token in a real Secret Service (run through
// run_in_keyring_session.sh): created, stored raw, read back and replaced.
#include <gtest/gtest.h>

#include <algorithm>

#include "browser_integration/bridge_token.h"
#include "platform/secure_store.h"

namespace quillmar {
namespace {

TEST(BridgeTokenKeyring, CreateThenLoadFromTheSystemStore) {
  ASSERT_TRUE(secure_store_delete(kBridgeTokenItem));
  auto none = load_bridge_token();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "browser_integration_not_registered");

  auto created = create_bridge_token();
  ASSERT_TRUE(created) << created.error();
  auto token = load_bridge_token();
  ASSERT_TRUE(token) << token.error();

  // Kept as the raw 32 bytes, no text encoding.
  auto raw = secure_store_read(kBridgeTokenItem);
  ASSERT_TRUE(raw) << raw.error();
  ASSERT_TRUE(raw->has_value());
  ASSERT_EQ((*raw)->size(), 32u);
  EXPECT_TRUE(std::equal((*raw)->begin(), (*raw)->end(), token->bytes().begin()));

  // A new registration replaces it in place.
  ASSERT_TRUE(create_bridge_token());
  auto renewed = load_bridge_token();
  ASSERT_TRUE(renewed) << renewed.error();
  EXPECT_NE(renewed->bytes(), token->bytes());

  ASSERT_TRUE(secure_store_delete(kBridgeTokenItem));
  EXPECT_EQ(load_bridge_token().error(), "browser_integration_not_registered");
}

}  // namespace
}  // namespace quillmar
