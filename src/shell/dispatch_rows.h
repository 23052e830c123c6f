// Internal to the dispatcher: each subsystem's rows of the command table,
// defined in its own dispatch_<subsystem>.cpp. dispatch.cpp joins them in the
// table's order: the feature subsystems' commands, then the inline commands
// whose bodies belong to the dispatcher, then the window's own commands.
// A row without a handler is a command whose subsystem is not built yet.
#pragma once

#include <span>

#include "shell/dispatch.h"

namespace quillmar {

using CommandRows = std::span<const CommandRow>;

// The feature subsystems' commands.
CommandRows vault_command_rows();
CommandRows storage_command_rows();
CommandRows unlock_command_rows();
CommandRows health_command_rows();
CommandRows generator_command_rows();
CommandRows import_export_command_rows();
CommandRows browser_command_rows();
CommandRows apple_sync_command_rows();
CommandRows server_sync_command_rows();
CommandRows remote_unlock_command_rows();
CommandRows updater_command_rows();

// The inline commands, grouped by the subsystem they work on.
CommandRows vault_inline_command_rows();
CommandRows browser_inline_command_rows();
CommandRows server_sync_inline_command_rows();

// The window's own commands.
CommandRows shell_command_rows();

}  // namespace quillmar
