#include "shell/dispatch.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/secret.h"
#include "platform/http_thread_cancel.h"
#include "shell/application.h"
#include "shell/arguments.h"
#include "shell/dispatch_rows.h"
#include "storage/vault_guard.h"

namespace quillmar {
namespace {

// The subsystems' rows in the table's order. A new subsystem adds its rows
// in its own dispatch_<subsystem>.cpp and one line here.
std::vector<CommandRow> join_rows() {
  const CommandRows parts[] = {
      vault_command_rows(),
      storage_command_rows(),
      unlock_command_rows(),
      health_command_rows(),
      generator_command_rows(),
      import_export_command_rows(),
      browser_command_rows(),
      apple_sync_command_rows(),
      server_sync_command_rows(),
      remote_unlock_command_rows(),
      updater_command_rows(),
      // The inline commands, whose bodies belong to the dispatcher.
      vault_inline_command_rows(),
      browser_inline_command_rows(),
      server_sync_inline_command_rows(),
      // The window's own.
      shell_command_rows(),
  };
  std::vector<CommandRow> rows;
  for (CommandRows part : parts) rows.insert(rows.end(), part.begin(), part.end());
  return rows;
}

const CommandRow* find_command(std::string_view name) {
  // Names are 10 to 38 bytes and none has 35; skip the search for the rest.
  if (name.size() < 10 || name.size() > 38 || name.size() == 35) return nullptr;
  for (const auto& command : command_table()) {
    if (command.name.size() == name.size() && command.name == name) return &command;
  }
  return nullptr;
}

// The page's locks: the button, the idle lock and the focus loss send
// "lock_vault_session", a full lock "lock_vault".
bool is_lock_command(std::string_view name) {
  return name == "lock_vault_session" || name == "lock_vault";
}

// The payload's copy is wiped once parsed: passwords arrive in it.
void run_call(Application& app, CommandHandler run, InvokeCall& call) {
  CommandArgs args(call.command, call.payload, call.bytes_payload);
  wipe(call.payload);
  run(app, args, call.respond);
}

}  // namespace

std::span<const CommandRow> command_table() {
  static const std::vector<CommandRow> table = join_rows();
  return table;
}

bool is_command_name(std::string_view name) { return find_command(name) != nullptr; }

bool is_command_wired(std::string_view name) {
  const CommandRow* command = find_command(name);
  return command != nullptr && command->handler != nullptr;
}

bool handle_invoke(Application& app, InvokeCall call) {
  const CommandRow* command = find_command(call.command);
  if (command == nullptr || command->handler == nullptr) return false;
  const CommandRow row = *command;
  // A lock counts from the moment the page sends it, and every call from
  // the moment it was sent: the waits of the calls sent before a lock end
  // at once, queued or running, and a call sent after it is not refused.
  if (is_lock_command(row.name)) note_lock_asked(app.vault);
  // A cancel counts from its sending too: the import it stops holds the
  // command thread it would otherwise wait behind.
  if (row.name == "cancel_import") app.import_cancel_asked = true;
  const std::uint64_t sent_at = app.vault.lock_epoch.load();
  // Every call passes the command thread in the page's order: an in-call
  // command runs there to its answer, a worker or network row only starts
  // there.
  app.run_in_command_thread([&app, row, sent_at, call = std::move(call)]() mutable {
    CommandHandler run = row.handler;
    if (row.network) {
      const bool ends_at_lock = row.ends_at_lock;
      return app.run_in_network(
          [&app, run, ends_at_lock, sent_at, call = std::move(call)]() mutable {
            std::optional<platform::HttpThreadCancelScope> stops_at_lock;
            if (ends_at_lock) stops_at_lock.emplace(app.vault.lock_epoch, sent_at);
            const LockEpochScope sent(app.vault, sent_at);
            run_call(app, run, call);
          });
    }
    if (!row.worker) {
      const LockEpochScope sent(app.vault, sent_at);
      return run_call(app, run, call);
    }
    // A worker row's waits on a service end at a lock.
    app.run_in_worker([&app, run, sent_at, call = std::move(call)]() mutable {
      const platform::HttpThreadCancelScope stops_at_lock(app.vault.lock_epoch, sent_at);
      const LockEpochScope sent(app.vault, sent_at);
      run_call(app, run, call);
    });
  });
  return true;
}

}  // namespace quillmar
