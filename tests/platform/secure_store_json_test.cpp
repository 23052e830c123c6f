/*
 * Checks the JSON layer over the secure store: a secret is written as JSON text, stored under a
 * key, read back and parsed by a reader the caller passes in. The calls go through the current
 * store, which the fixture replaces with a fake for the length of each test. Storing empties the
 * caller's text whether or not the write succeeds, so each write here needs a text of its own.
 */
#include "platform/secure_store_json.h"

#include <gtest/gtest.h>

#include <string>

#include "common/json/writer.h"

namespace quillmar {
namespace {

using platform::FakeSecureStore;
using platform::ScopedSecureStore;

Result<std::string> read_text(json::Reader& reader) {
  std::string text;
  if (auto s = reader.read_string(text); !s) return Err{std::move(s).error()};
  return text;
}

// The room is worked out from the same text that the callback then writes. The callback holds just
// a view, so the characters must outlive this call.
SecretString text_json(std::string_view text) {
  return write_secret_json(secret_json_room(2, {text}),
                           [text](std::string& out) { json::write_string(out, text); });
}

class SecureStoreJson : public ::testing::Test {
 protected:
  Result<std::optional<std::string>> read(std::string_view key) {
    return read_secret_json_item<std::string>(key, read_text);
  }

  // Declared before `use_`, which refers to it: members are destroyed in reverse, so the override
  // ends while the store still exists.
  FakeSecureStore store_;
  ScopedSecureStore use_{store_};
};

TEST_F(SecureStoreJson, ValuesComeBackAndTheWrittenTextIsCleared) {
  // Control bytes, quotes and backslashes take the longest escapes.
  for (const std::string& value : {std::string("v2.device.token"), std::string("密码"),
                                   std::string("\x01\x1f\"\\\n", 5), std::string(3000, '\x02')}) {
    SecretString text = text_json(value);
    ASSERT_TRUE(store_secret_json_item("item", text));
    EXPECT_TRUE(text.empty());
    auto back = read("item");
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, value);
  }
}

TEST_F(SecureStoreJson, AMissingItemIsNothing) {
  auto back = read("absent");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, std::nullopt);
}

TEST_F(SecureStoreJson, FailuresAnswerTheStoreOrTheReader) {
  struct Case {
    const char* name;
    std::string stored;
    int store_failure;  // 0: none
    std::string error_start;
  };
  const Case cases[] = {
      {"the store refuses", R"("a")", 7, "keychain_read_failed:7"},
      {"not a string", "12", 0, "invalid type: integer `12`, expected a string"},
      {"a second value after the first", R"("a" "b")", 0, "trailing characters"},
      {"cut short", R"("a)", 0, "EOF while parsing a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stored as raw bytes, past the JSON writer, since that would not produce the malformed texts.
    ASSERT_TRUE(secure_store_write(
        "item", {reinterpret_cast<const unsigned char*>(c.stored.data()), c.stored.size()}));
    // Set after the write above, which would otherwise use up the failure itself.
    if (c.store_failure != 0) store_.fail_next(c.store_failure);
    auto back = read("item");
    ASSERT_FALSE(back);
    // Just the start is compared, which leaves the reader free to add details such as a position.
    EXPECT_TRUE(back.error().starts_with(c.error_start)) << back.error();
  }
}

TEST_F(SecureStoreJson, AFailedWriteStillClearsTheText) {
  SecretString text = text_json("secret");
  store_.fail_next(-25308);
  EXPECT_EQ(store_secret_json_item("item", text).error(), "keychain_write_failed:-25308");
  EXPECT_TRUE(text.empty());
  SecretString invalid_key = text_json("secret");
  // The second way to fail: the key is refused, and the text must be emptied here too.
  EXPECT_EQ(store_secret_json_item("", invalid_key).error(), "keychain_account_invalid");
  EXPECT_TRUE(invalid_key.empty());
  EXPECT_EQ(store_.size(), 0u);
}

}  // namespace
}  // namespace quillmar
