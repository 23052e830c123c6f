// Import and export's commands. Not built yet: the names answer as unknown
// ones.
#include "shell/dispatch_rows.h"

namespace quillmar {
namespace {

constexpr CommandRow kRows[] = {
    {"clear_import_preview", false, nullptr},   {"dry_run_import", false, nullptr},
    {"execute_import", false, nullptr},         {"export_plaintext_csv", false, nullptr},
    {"prepare_import_preview", false, nullptr},
};

}  // namespace

CommandRows import_export_command_rows() { return kRows; }

}  // namespace quillmar
