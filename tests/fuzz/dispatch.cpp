// The dispatcher's argument path: a command chosen by the first byte, the
// rest as its payload, sent through handle_invoke on the fake shell with an
// open vault in a scratch folder. A taken call is answered exactly once, an
// unknown one never.
//
// Only commands that stay inside the scratch folder and cost little run
// here: none that reaches the network, starts a program, writes to a path
// from its arguments or derives a key with the full costs. A newly wired
// command joins the list when it meets that.
#include "shell/dispatch.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "document/catalog.h"
#include "document/vault_data.h"
#include "fuzz_check.h"
#include "fuzz_vaults.h"
#include "platform/secure_store.h"
#include "platform/testing/fake_desktop_shell.h"
#include "shell/application.h"
#include "shell/testing/temp_home.h"
#include "storage/durable_write.h"
#include "storage/rollback_anchor.h"
#include "storage/session.h"

using namespace quillmar;
using quillmar::fuzz::check;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxInput = 16 * 1024;
// A document grown past this by the calls is replaced by a fresh vault, so
// the search does not slow down as records pile up.
constexpr std::size_t kMaxDocumentRecords = 64;

constexpr std::array<std::string_view, 65> kCommands = {
    "apple_sync_delete_vault",
    "apple_sync_discover_vaults",
    "apple_sync_now",
    "apple_sync_set_enabled",
    "apple_sync_status",
    "list_browser_capture_proposals",
    "save_browser_integration_preferences",
    "generate_secure_passphrase",
    "generate_secure_password",
    "server_sync_automatic_setup_state",
    "quit_quillmar_app",
    "runtime_platform",
    "set_close_to_tray",
    "set_window_capture_protection",
    "update_tray_reminder_status",
    "default_vault_path",
    "list_encrypted_backups",
    "resolved_vault_path",
    "save_vault",
    "vault_exists",
    "app_lock_delay_remaining",
    "biometric_availability",
    "lock_vault",
    "lock_vault_session",
    "save_notification_settings",
    "unlock_app_lock",
    "unlock_delay_remaining",
    "verify_biometric",
    "add_category",
    "add_project",
    "add_template",
    "clear_drafts",
    "clear_login_history",
    "delete_category",
    "delete_draft",
    "delete_project",
    "delete_record",
    "delete_reminder",
    "delete_template",
    "get_draft_for_edit",
    "get_record_for_edit",
    "get_records",
    "get_vault_data",
    "increment_record_view_count",
    "list_reminders",
    "rename_category",
    "reorder_categories",
    "reset_system_template",
    "restore_recycle_bin_record",
    "reveal_sensitive_field",
    "save_draft",
    "search_records",
    "toggle_reminder",
    "update_project",
    "update_record",
    "update_template",
    "add_record",
    "copy_sensitive_field",
    "copy_template",
    "empty_recycle_bin",
    "permanently_delete_recycle_bin_record",
    "reorder_projects",
    // Appended, so the seeds' first bytes keep their commands. Registration
    // stops at the host program: the scratch application has no executable.
    "browser_integration_status",
    "register_browser_integration",
    "remove_browser_integration",
};

struct World {
  fs::path root = fuzz::scratch_dir("dispatch");
  platform::FakeSecureStore store;
  platform::ScopedSecureStore use_store{store};
  testing::FakeDesktopShell shell;
  std::unique_ptr<Application> app;
  int vaults = 0;

  World() {
    testing::use_temp_home(root);
    AppOptions options;
    options.paths = testing::temp_app_paths(root);
    options.worker_threads = 1;
    app = std::make_unique<Application>(shell, std::move(options));
  }

  // A new vault file with the default catalogue, opened as unlock would.
  void open_fresh_vault() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root, ec)) {
      if (entry.path().filename().string().starts_with("vault-")) fs::remove(entry.path(), ec);
    }
    const fs::path path = root / ("vault-" + std::to_string(++vaults) + ".enc");
    VaultData data = VaultData::make_default();
    data.categories = default_categories();
    data.templates = system_templates();
    repair_category_default_templates(data.categories, data.templates);
    std::string text;
    data.write_json(text);
    auto sealed =
        create_local_vault_file(text, fuzz::kPassword, data.vault_id, "", fuzz::kCheapKdf);
    check(static_cast<bool>(sealed), "the fuzz vault cannot be sealed");
    check(static_cast<bool>(write_vault_file_atomically(path, sealed->file)),
          "the fuzz vault cannot be written");
    check(static_cast<bool>(update_rollback_anchor(path, sealed->file)),
          "the fuzz vault cannot be anchored");
    UnlockedVault session;
    session.vault_path = path.string();
    session.vault_file = sealed->file;
    session.data = std::move(data);
    session.vault_key = sealed->key;
    session.save_steps = app->vault.save_steps;
    **app->vault.session.lock() = std::move(session);
  }

  // Keeps a vault open and small; a lock or a grown document gets a fresh one.
  void ready() {
    bool usable = false;
    {
      auto guard = app->vault.session.lock();
      check(static_cast<bool>(guard), "the session lock is poisoned");
      const SessionSlot& slot = **guard;
      usable = slot.has_value() && !slot->ui_locked &&
               slot->data.records.size() + slot->data.recycle_bin.size() <= kMaxDocumentRecords;
    }
    if (!usable) open_fresh_vault();
  }
};

World& world() {
  static World* w = new World();  // never destroyed: worker threads may outlive exit
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > kMaxInput) return -1;
  World& w = world();
  w.ready();

  // One extra choice past the list: a name the table does not hold.
  const std::size_t choice = data[0] % (kCommands.size() + 1);
  const bool bytes_payload = data[0] >= 0xf0;
  const std::string command =
      choice < kCommands.size() ? std::string(kCommands[choice]) : "not_a_command";

  auto answers = std::make_shared<std::atomic<int>>(0);
  InvokeCall call{command, std::string(reinterpret_cast<const char*>(data) + 1, size - 1),
                  bytes_payload, [answers](InvokeAnswer) { answers->fetch_add(1); }};
  const bool taken = handle_invoke(*w.app, std::move(call));
  w.app->wait_for_workers();
  check(taken == (choice < kCommands.size()), "a listed command was not taken, or an unknown was");
  check(answers->load() == (taken ? 1 : 0), "a call was not answered exactly once");
  return 0;
}
