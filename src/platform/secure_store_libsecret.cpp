// The system secure store on Linux: items of the Secret Service's default
// collection through libsecret, found by this program's schema and the
// service and account attributes.
#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "platform/secure_store.h"

namespace quillmar::platform {
namespace {

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ObjectListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ObjectList = std::unique_ptr<GList, ObjectListFree>;

// The schema name is matched too, so items other programs file under the
// same attribute names are never touched.
const SecretSchema kSchema = {
    SECURE_STORE_SERVICE.data(),
    SECRET_SCHEMA_NONE,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
};

constexpr const char* kContentType = "application/octet-stream";

// libsecret sets an error on every failure; -1 only guards against one
// that does not.
int status_of(const ErrorPtr& error) { return error ? error->code : -1; }

// The default collection, unlocked (which may prompt); null when the service
// has no default collection, so no item can exist. A collection that stays
// locked is a failure: its items would otherwise look missing.
Result<ObjectPtr<SecretCollection>, int> unlocked_default_collection() {
  GError* raw_error = nullptr;
  const ObjectPtr<SecretService> service(
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw_error));
  ErrorPtr error(raw_error);
  if (!service) return Err{status_of(error)};

  ObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw_error));
  error.reset(raw_error);
  if (error) return Err{status_of(error)};
  if (!collection || !secret_collection_get_locked(collection.get())) return collection;

  GList request{collection.get(), nullptr, nullptr};
  const gint unlocked =
      secret_service_unlock_sync(service.get(), &request, nullptr, nullptr, &raw_error);
  error.reset(raw_error);
  if (error) return Err{status_of(error)};
  // A dismissed prompt unlocks nothing and sets no error.
  if (unlocked < 1) return Err{static_cast<int>(SECRET_ERROR_IS_LOCKED)};
  return collection;
}

// The items filed under `key` in `collection`.
Result<ObjectList, int> find_items(SecretCollection* collection, std::string_view key,
                                   SecretSearchFlags flags) {
  const std::string account(key);
  const AttributesPtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attributes.get(), const_cast<char*>("service"),
                      const_cast<char*>(SECURE_STORE_SERVICE.data()));
  g_hash_table_insert(attributes.get(), const_cast<char*>("account"),
                      const_cast<char*>(account.c_str()));
  GError* raw_error = nullptr;
  ObjectList items(secret_collection_search_sync(
      collection, &kSchema, attributes.get(),
      static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_ALL), nullptr, &raw_error));
  const ErrorPtr error(raw_error);
  if (error) return Err{status_of(error)};
  return items;
}

class LibsecretStore final : public SecureStore {
 public:
  Result<std::optional<SecretBytes>, int> read(std::string_view key) override {
    const auto collection = unlocked_default_collection();
    if (!collection) return Err{collection.error()};
    if (!*collection) return std::optional<SecretBytes>{};
    const auto items = find_items(collection->get(), key, SECRET_SEARCH_LOAD_SECRETS);
    if (!items) return Err{items.error()};
    if (!*items) return std::optional<SecretBytes>{};
    auto* item = static_cast<SecretItem*>((*items)->data);
    const ValuePtr value(secret_item_get_secret(item));
    // Found but without its secret: the item itself is locked.
    if (!value) return Err{static_cast<int>(SECRET_ERROR_IS_LOCKED)};
    gsize length = 0;
    const auto* data =
        reinterpret_cast<const unsigned char*>(secret_value_get(value.get(), &length));
    return std::optional<SecretBytes>{SecretBytes(data, data + length)};
  }

  Result<void, int> write(std::string_view key, std::span<const unsigned char> value) override {
    const std::string account(key);
    // libsecret copies the bytes into its own wiped memory.
    const ValuePtr secret(secret_value_new(reinterpret_cast<const gchar*>(value.data()),
                                           static_cast<gssize>(value.size()), kContentType));
    GError* raw_error = nullptr;
    // Unlocks the default collection, or creates it, as needed, and replaces
    // an item with the same attributes rather than adding a second.
    const gboolean stored = secret_password_store_binary_sync(
        &kSchema, SECRET_COLLECTION_DEFAULT, SECURE_STORE_SERVICE.data(), secret.get(), nullptr,
        &raw_error, "service", SECURE_STORE_SERVICE.data(), "account", account.c_str(), nullptr);
    const ErrorPtr error(raw_error);
    if (!stored || error) return Err{status_of(error)};
    return {};
  }

  Result<void, int> remove(std::string_view key) override {
    const auto collection = unlocked_default_collection();
    if (!collection) return Err{collection.error()};
    if (!*collection) return {};
    const auto items = find_items(collection->get(), key, SECRET_SEARCH_NONE);
    if (!items) return Err{items.error()};
    // Only finding the item can fail; the removal's own status is not looked at.
    for (GList* node = items->get(); node != nullptr; node = node->next) {
      secret_item_delete_sync(static_cast<SecretItem*>(node->data), nullptr, nullptr);
    }
    return {};
  }
};

}  // namespace

SecureStore& system_secure_store() {
  static LibsecretStore store;
  return store;
}

}  // namespace quillmar::platform
