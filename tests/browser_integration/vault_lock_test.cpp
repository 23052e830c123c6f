#include "browser_integration/autofill/vault_lock.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "storage/vault_state.h"

namespace quillmar {
namespace {

std::string vault_lock_refusal(VaultState& state) {
  auto hold = lock_vault_for_bridge(state);
  return hold ? std::string("held") : hold.error();
}

// After a refusal or a finished hold the session lock is free again.
bool vault_lock_is_free(VaultState& state) {
  auto guard = state.session.lock();
  return guard.has_value();
}

TEST(BridgeVaultLock, RefusesWithoutAVisibleVaultAndReleasesTheLock) {
  VaultState none;
  EXPECT_EQ(vault_lock_refusal(none), "保险箱未解锁");
  EXPECT_TRUE(vault_lock_is_free(none));

  VaultState app_locked;
  {
    auto guard = app_locked.session.lock();
    ASSERT_TRUE(guard);
    **guard = UnlockedVault{};
    (**guard)->ui_locked = true;
  }
  EXPECT_EQ(vault_lock_refusal(app_locked), "应用界面已锁定");
  EXPECT_TRUE(vault_lock_is_free(app_locked));

  // A holder that unwound mid-update poisons the lock: counted as no vault,
  // even though a vault was open.
  VaultState poisoned;
  try {
    auto guard = poisoned.session.lock();
    **guard = UnlockedVault{};
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(vault_lock_refusal(poisoned), "保险箱未解锁");
}

TEST(BridgeVaultLock, HoldsTheOpenVaultUntilReleased) {
  VaultState state;
  {
    auto guard = state.session.lock();
    ASSERT_TRUE(guard);
    **guard = UnlockedVault{};
    (**guard)->vault_path = "/tmp/bridge-lock.enc";
  }
  {
    auto hold = lock_vault_for_bridge(state);
    ASSERT_TRUE(hold);
    EXPECT_EQ(hold->vault().vault_path, "/tmp/bridge-lock.enc");
    EXPECT_EQ((*hold)->vault_path, "/tmp/bridge-lock.enc");
  }
  EXPECT_TRUE(vault_lock_is_free(state));
}

}  // namespace
}  // namespace quillmar
