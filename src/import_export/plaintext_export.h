// The plaintext CSV export: every record of the open vault, secrets
// included, in the export layout the generic CSV importer reads back. Behind
// an explicit confirmation and the user's credentials; it never writes over
// an existing file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/guarded.h"
#include "common/result.h"
#include "common/secret.h"
#include "document/vault_data.h"
#include "storage/durable_write.h"
#include "storage/session.h"

namespace quillmar {

// The first column's value: which cells carry an added apostrophe. The
// importer takes an apostrophe off a cell only behind one of these leads.
inline constexpr std::string_view kFormulaEscapeVersion = "apostrophe_v2";
inline constexpr std::string_view kFormulaEscapeLeads = "+-=@\t\r'";

// The header record, CR LF included.
inline constexpr std::string_view kPlaintextExportHeader =
    "formula_escape_version,title,url,username,password,notes,tags,category,template,project,"
    "custom_fields_json\r\n";

struct PlaintextExportResult {
  std::string path;
  std::uint64_t record_count = 0;
  std::uint64_t size_bytes = 0;
  std::string created_at;

  // {"path","record_count","size_bytes","created_at"}, compact.
  void write_json(std::string& out) const;
};

// Confirms the user on the open session (the typed master password, and for
// a remote-assisted vault the authenticator code); its error text is the
// command's answer.
using SensitiveActionCheck = std::function<Status(const UnlockedVault& session)>;

// An apostrophe in front of a text whose first character is one of
// kFormulaEscapeLeads, so no spreadsheet takes it for a formula and the
// importer can tell an added apostrophe from one of the value's own.
std::string escape_csv_formula(std::string_view text);

// The whole export of `data` (the header and one record per vault record, in
// stored order), appended to `out`.
void write_plaintext_export_csv(const VaultData& data, SecretString& out);

// Success, or "plaintext_export_verify_failed" when `bytes` are not UTF-8,
// the import CSV reader refuses them, or hold other than `expected_records`
// data records.
Status verify_plaintext_export(std::string_view bytes, std::size_t expected_records);

// ".{name}.quillmar-export-{uuid}.tmp" in the target's directory; {name} is
// the final component when it is UTF-8, else "export.csv".
std::filesystem::path plaintext_export_temp_path(const std::filesystem::path& export_path);

// export_plaintext_csv, with the session lock held from the first check to
// the answer. `confirm_user` runs once the export is confirmed. The file is
// staged beside the target, flushed, read back and checked, and renamed into
// place only when nothing is there: "plaintext_export_target_exists"
// otherwise. No staging file outlives the call.
Result<PlaintextExportResult> export_plaintext_csv(Guarded<SessionSlot>& session,
                                                   std::string_view export_path,
                                                   bool confirm_export_all,
                                                   const SensitiveActionCheck& confirm_user,
                                                   FileOps& ops = system_file_ops());

}  // namespace quillmar
