// Runs against a real Secret Service (see run_in_keyring_session.sh), except
// NoSecretService, which runs with no session bus. LockedKeyring needs a
// session of its own.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/secure_store.h"

namespace quillmar {
namespace {

// The length comes from the view, so no terminating NUL is stored and the result compares equal to
// what a read gives back.
SecretBytes bytes(std::string_view text) { return SecretBytes(text.begin(), text.end()); }

// What the Secret Service itself holds for one account, read around our code.
struct StoredItem {
  // D-Bus object path of the item; an item lives under its collection's path, which is how a test
  // learns where it was filed.
  std::string path;
  std::map<std::string, std::string> attributes;
  SecretBytes value;
};

// Gives an empty string when the service or the default collection is not there, so a caller
// asserts that the path is not empty before using it as a prefix. The streamed error->message is
// evaluated only when its check fails, so it is not read while error is null.
std::string default_collection_path() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  EXPECT_EQ(error, nullptr) << error->message;
  if (service == nullptr) return "";
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  g_object_unref(service);
  EXPECT_EQ(error, nullptr) << error->message;
  if (collection == nullptr) return "";
  // The proxy owns the returned text, so it is copied before the reference to the collection is
  // dropped.
  std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection));
  g_object_unref(collection);
  return path;
}

std::vector<StoredItem> stored_items(const std::string& account) {
  // The table has no destroy functions: it borrows the literal and the text of account, which
  // outlive the search, and unref frees the table alone.
  std::unique_ptr<GHashTable, decltype(&g_hash_table_unref)> query(
      g_hash_table_new(g_str_hash, g_str_equal), g_hash_table_unref);
  g_hash_table_insert(query.get(), const_cast<char*>("account"),
                      const_cast<char*>(account.c_str()));
  GError* error = nullptr;
  // SECRET_SEARCH_ALL lists every match; without it a duplicate item would go unnoticed by the
  // tests that expect a single one. No unlock flag is passed, so items of a locked collection are
  // listed without being unlocked.
  GList* found = secret_service_search_sync(
      nullptr, nullptr, query.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &error);
  EXPECT_EQ(error, nullptr) << error->message;
  std::vector<StoredItem> items;
  for (GList* node = found; node != nullptr; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    StoredItem stored;
    stored.path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    GHashTable* attributes = secret_item_get_attributes(item);
    GHashTableIter iter;
    gpointer name = nullptr;
    gpointer value = nullptr;
    g_hash_table_iter_init(&iter, attributes);
    while (g_hash_table_iter_next(&iter, &name, &value)) {
      stored.attributes[static_cast<const char*>(name)] = static_cast<const char*>(value);
    }
    g_hash_table_unref(attributes);
    // Null when no secret was loaded, as for a locked item; the item is still listed, with an
    // empty value.
    if (SecretValue* secret = secret_item_get_secret(item)) {
      gsize length = 0;
      // The length is asked for because the bytes may hold NULs, which would end a C string early.
      const auto* data = reinterpret_cast<const unsigned char*>(secret_value_get(secret, &length));
      stored.value.assign(data, data + length);
      secret_value_unref(secret);
    }
    items.push_back(std::move(stored));
  }
  g_list_free_full(found, g_object_unref);
  return items;
}

// A failed read and a missing item both come back as nullopt, but the failed read also fails the
// test, so a comparison with nullopt still proves absence.
std::optional<SecretBytes> read_ok(std::string_view key) {
  auto read = secure_store_read(key);
  EXPECT_TRUE(read) << read.error();
  return read ? std::move(*read) : std::nullopt;
}

void write_ok(std::string_view key, const SecretBytes& value) {
  const auto written = secure_store_write(key, value);
  EXPECT_TRUE(written) << written.error();
}

void delete_ok(std::string_view key) {
  const auto deleted = secure_store_delete(key);
  EXPECT_TRUE(deleted) << deleted.error();
}

TEST(KeyringStore, BinaryValuesRoundTrip) {
  SecretBytes every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<unsigned char>(b));
  SecretBytes large(64 * 1024);
  // 31 is odd, so the low byte runs through all 256 values before it repeats: index 0 gives 7, 1
  // gives 38, 8 gives 255 and 9 wraps to 30.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<unsigned char>(i * 31 + 7);
  struct Case {
    const char* key;
    SecretBytes value;
  };
  const Case cases[] = {
      {"nul", SecretBytes{0x00}}, {"ff", SecretBytes{0xFF}},          {"every-byte", every_byte},
      {"64-KiB", large},          {"json", bytes(R"([{"id":"a"}])")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    write_ok(c.key, c.value);
    EXPECT_EQ(read_ok(c.key), c.value);
  }
  for (const Case& c : cases) delete_ok(c.key);
}

TEST(KeyringStore, ItemIsFiledUnderServiceAndAccountInTheDefaultCollection) {
  const std::string key = secure_store_key("sync-base-key:", "vault-1");
  write_ok(key, SecretBytes{0x00, 0x01, 0xFF});
  const auto items = stored_items(key);
  ASSERT_EQ(items.size(), 1u);
  const StoredItem& item = items[0];
  EXPECT_EQ(item.attributes.at("service"), SECURE_STORE_SERVICE);
  EXPECT_EQ(item.attributes.at("account"), key);
  EXPECT_EQ(item.value, (SecretBytes{0x00, 0x01, 0xFF}));
  const std::string collection = default_collection_path();
  ASSERT_FALSE(collection.empty());
  // rfind at position 0 is a starts-with test; the added slash keeps a collection whose path
  // merely begins with the same text from matching.
  EXPECT_EQ(item.path.rfind(collection + "/", 0), 0u) << item.path << " not in " << collection;
  delete_ok(key);
}

TEST(KeyringStore, WritingTwiceLeavesOneItemWithTheSecondValue) {
  // The first value is the longer one, so bytes left over from it would show in the second read.
  write_ok("replace", bytes("first, and longer"));
  write_ok("replace", bytes("second"));
  EXPECT_EQ(read_ok("replace"), bytes("second"));
  const auto items = stored_items("replace");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].value, bytes("second"));
  delete_ok("replace");
}

TEST(KeyringStore, MissingItemsAndDelete) {
  EXPECT_EQ(read_ok("never-written"), std::nullopt);
  delete_ok("never-written");

  write_ok("short-lived", bytes("v"));
  delete_ok("short-lived");
  EXPECT_EQ(read_ok("short-lived"), std::nullopt);
  EXPECT_TRUE(stored_items("short-lived").empty());
  delete_ok("short-lived");
}

TEST(KeyringStore, KeysAreIndependent) {
  // One key a prefix of the other: attributes must match whole.
  write_ok("pair", bytes("one"));
  write_ok("pair-2", bytes("two"));
  EXPECT_EQ(read_ok("pair"), bytes("one"));
  EXPECT_EQ(read_ok("pair-2"), bytes("two"));
  delete_ok("pair");
  EXPECT_EQ(read_ok("pair"), std::nullopt);
  EXPECT_EQ(read_ok("pair-2"), bytes("two"));
  delete_ok("pair-2");
}

TEST(KeyringStore, NonAsciiAndLongestKeys) {
  // The first key mixes Chinese characters with U+00A0, a no-break space given by its UTF-8 bytes
  // c2 a0; the second is 512 bytes long.
  const std::string keys[] = {"本地\xc2\xa0草稿", std::string(512, 'k')};
  for (const std::string& key : keys) {
    write_ok(key, bytes("v"));
    EXPECT_EQ(read_ok(key), bytes("v"));
    EXPECT_EQ(stored_items(key).size(), 1u);
    delete_ok(key);
  }
}

// "keychain_{operation}_failed:" and a status in signed decimal.
::testing::AssertionResult is_failure(const std::string& text, std::string_view operation) {
  const std::string prefix = "keychain_" + std::string(operation) + "_failed:";
  std::string_view status(text);
  if (status.substr(0, prefix.size()) == prefix) {
    status.remove_prefix(prefix.size());
    // One minus sign may precede the digits: after the prefix, "-5" and "5" pass, while "-", "--5"
    // and an empty status fail.
    if (!status.empty() && status.front() == '-') status.remove_prefix(1);
    if (!status.empty() && status.find_first_not_of("0123456789") == std::string_view::npos) {
      return ::testing::AssertionSuccess();
    }
  }
  return ::testing::AssertionFailure() << text;
}

// Each ASSERT returns from this helper at once, so error() is read only on a failed result, and an
// operation that succeeds ends the later checks.
void expect_all_fail(std::string_view key) {
  const auto read = secure_store_read(key);
  ASSERT_FALSE(read);
  EXPECT_TRUE(is_failure(read.error(), "read"));
  const auto written = secure_store_write(key, bytes("new"));
  ASSERT_FALSE(written);
  EXPECT_TRUE(is_failure(written.error(), "write"));
  const auto deleted = secure_store_delete(key);
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(is_failure(deleted.error(), "delete"));
}

// Runs in a session of its own: nothing can unlock the keyring again.
TEST(LockedKeyring, OperationsFailAndTheItemStays) {
  write_ok("locked", bytes("kept"));
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr) << error->message;
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr);
  // A list of one node on the stack is enough for the call and needs no freeing; the result counts
  // the objects that were locked.
  GList objects{collection, nullptr, nullptr};
  EXPECT_EQ(secret_service_lock_sync(service, &objects, nullptr, nullptr, &error), 1);
  g_object_unref(collection);
  g_object_unref(service);

  // A locked item must not look missing, and no prompt can be shown here.
  expect_all_fail("locked");
  // The search can list the item while it is locked, which shows that the refused write and delete
  // left exactly one in place.
  EXPECT_EQ(stored_items("locked").size(), 1u);
}

// No fallback: without a Secret Service every operation fails with the
// platform status, and promptly.
TEST(NoSecretService, OperationsFail) { expect_all_fail("k"); }

}  // namespace
}  // namespace quillmar
