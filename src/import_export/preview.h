// The import preview: checks, reads, hashes and decodes the chosen file,
// parses it, keeps the result as the pending ImportSession and answers counts,
// samples, field entries and issues. Nothing is written to the vault.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/guarded.h"
#include "common/result.h"
#include "import_export/model.h"
#include "storage/session.h"

namespace quillmar {

using ImportSessionSlot = Guarded<std::optional<ImportSession>>;

// Files above this size are refused (64 MiB).
inline constexpr std::uint64_t kImportMaxFileBytes = 64ull * 1024 * 1024;

// The preview's compact JSON answer, or one error text. Holds `session` only
// to check that a vault is open, then `import_session` only to store the new
// session; never both.
Result<std::string> prepare_import_preview(Guarded<SessionSlot>& session,
                                           ImportSessionSlot& import_session,
                                           ImportSourceFormat source, std::string_view file_path);

// Ends the pending session, if any (its drop wipes it). Needs no open vault.
Status clear_import_preview(ImportSessionSlot& import_session);

// Wipes and drops the session a caller already holds the slot of.
void end_import_session(std::optional<ImportSession>& slot);

// The template a source item type suggests: "website", "free_text",
// "bank_card", "server" or "software_license".
std::string_view guess_template_type(std::string_view source_type);

// Whether a source column's name says it holds secrets (passwords, one-time
// codes, keys): its samples are masked and its values stay in secret fields.
bool is_secret_import_column(std::string_view name);

#ifdef QUILLMAR_TEST_HOOKS
// Called with each session the slot lets go of (replaced or cleared), after
// its secrets were wiped and before its memory is released.
namespace test_hooks {
void set_import_session_dropped(void (*observer)(const ImportSession& wiped));
}  // namespace test_hooks
#endif

}  // namespace quillmar
