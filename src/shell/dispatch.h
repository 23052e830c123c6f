// The command dispatcher: the page's named calls, matched byte for byte
// against the fixed table of command names, handed to their handlers and
// answered exactly once.
//
// Entry point for the shell: Application::on_invoke (application.h), which
// calls handle_invoke and answers "Command <name> not found" when it returns
// false. A name in the table whose subsystem is not built yet is treated
// exactly like an unknown name.
//
// Each subsystem lists its rows in its own dispatch_<subsystem>.cpp, next to
// the handlers' bodies; dispatch.cpp assembles them in the table's order.
#pragma once

#include <span>
#include <string_view>

#include "platform/desktop_shell.h"

namespace quillmar {

class Application;
class CommandArgs;

// Reads the arguments, runs the command and answers through `respond`.
using CommandHandler = void (*)(Application& app, const CommandArgs& args,
                                const InvokeResponder& respond);

struct CommandRow {
  std::string_view name;
  // Runs on a worker task, beside the command thread; otherwise the command
  // thread runs it to its answer before the next call.
  bool worker;
  // Null while the command's subsystem is not built: the name then answers
  // as an unknown one.
  CommandHandler handler;
  // Waits on a service or the network: runs on the network threads, so the
  // command thread takes the page's next call meanwhile.
  bool network = false;
  // Works on the open vault or opens one: its waits on a service end (as a
  // failed request) as soon as a lock is asked after the page sent it, so
  // the lock never waits for the service and no late answer is applied.
  bool ends_at_lock = false;
};

// The row of a command that waits on a service or the network.
constexpr CommandRow network_row(std::string_view name, CommandHandler handler) {
  return CommandRow{name, false, handler, true, false};
}
// The same for a command on the open vault, or one that opens a vault.
constexpr CommandRow vault_network_row(std::string_view name, CommandHandler handler) {
  return CommandRow{name, false, handler, true, true};
}

// The 136 commands of the page, in table order.
std::span<const CommandRow> command_table();
// Whether the name is in the table (byte for byte).
bool is_command_name(std::string_view name);
// Whether this build has a handler for the name.
bool is_command_wired(std::string_view name);

// True when the call was taken by a handler, which answers it later from the
// command thread or a worker task; the caller never waits for a command.
// False for an unknown or unbuilt name: the call is dropped unanswered.
bool handle_invoke(Application& app, InvokeCall call);

}  // namespace quillmar
