// Registering and removing the browser integration against a real Secret
// Service (run through run_in_keyring_session.sh): the bridge token is made
// in the system store, replaced by the next registration and deleted by the
// removal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "browser_integration/bridge_token.h"
#include "browser_integration/registration/commands.h"
#include "platform/secure_store.h"

namespace quillmar {
namespace {
namespace fs = std::filesystem;

// Nullopt stands for a failed read as well as for no item, with the failure recorded by EXPECT.
// The item is an optional inside a result, hence the double dereference.
std::optional<SecretBytes> keyring_token() {
  auto item = secure_store_read(kBridgeTokenItem);
  EXPECT_TRUE(item) << item.error();
  if (!item || !item->has_value()) return std::nullopt;
  return std::move(**item);
}

TEST(RegistrationKeyring, RegisterMakesAndReplacesTheTokenAndRemoveDeletesIt) {
  // mkdtemp replaces the X's in the string's own buffer, so pattern holds the real directory name
  // only after the call, and root is built from it then.
  std::string pattern = (fs::temp_directory_path() / "quillmar-registration-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  BrowserPaths paths{root / "data", root / "home", root / "app" / "corvantel-vault"};
  fs::create_directories(root / "app");
  const fs::path host = root / "app" / "quillmar-browser-host";
  std::ofstream(host) << "#!/bin/sh\n";
  ::chmod(host.c_str(), 0755);

  // A token left in the store earlier would otherwise be there before the first registration makes
  // one.
  ASSERT_TRUE(secure_store_delete(kBridgeTokenItem));
  const std::string edge_id(32, 'e');
  auto first_status = register_browser_integration(paths, "", edge_id);
  ASSERT_TRUE(first_status) << first_status.error();
  EXPECT_TRUE(first_status->edge_registered);
  auto first = keyring_token();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 32u);

  ASSERT_TRUE(register_browser_integration(paths, "", edge_id));
  auto second = keyring_token();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), 32u);
  // Each was read after its own registration, so differing bytes show that the second call made a
  // new token.
  EXPECT_NE(*second, *first);

  auto removed = remove_browser_integration(paths);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(removed->edge_registered);
  // Read directly, because keyring_token gives nullopt for a failed read too; here success and
  // absence are checked apart.
  auto gone = secure_store_read(kBridgeTokenItem);
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_FALSE(gone->has_value());
  EXPECT_EQ(load_bridge_token().error(), "browser_integration_not_registered");

  fs::remove_all(root);
}

}  // namespace
}  // namespace quillmar
