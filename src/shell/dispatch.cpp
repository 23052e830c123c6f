#include "shell/dispatch.h"

#include <utility>
#include <vector>

#include "common/secret.h"
#include "shell/application.h"
#include "shell/arguments.h"
#include "shell/dispatch_rows.h"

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
  CommandHandler run = command->handler;
  const bool worker = command->worker;
  // Every call passes the command thread in the page's order: an in-call
  // command runs there to its answer, a worker row only starts there.
  app.run_in_command_thread([&app, run, worker, call = std::move(call)]() mutable {
    if (!worker) return run_call(app, run, call);
    app.run_in_worker([&app, run, call = std::move(call)]() mutable { run_call(app, run, call); });
  });
  return true;
}

}  // namespace quillmar
