// The updater's commands. Not built yet: the names answer as unknown ones.
#include "shell/dispatch_rows.h"

namespace quillmar {
namespace {

constexpr CommandRow kRows[] = {
    {"check_quillmar_version", false, nullptr},
    {"download_quillmar_update", false, nullptr},
    {"quillmar_current_version", false, nullptr},
    {"take_quillmar_update_status", false, nullptr},
};

}  // namespace

CommandRows updater_command_rows() { return kRows; }

}  // namespace quillmar
