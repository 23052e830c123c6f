// The per-vault work database: SQLite, write-only, holding the schema version
// and the vault file's public header parameters.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"
#include "storage/vault_file.h"

namespace quillmar {

// <work database directory>/<stem>-<hex16>.sqlite for the vault path text.
std::filesystem::path work_database_path(std::string_view vault_path);

// Creates or updates the database; answers its path or the failing step's message.
Result<std::filesystem::path> open_work_database(std::string_view vault_path,
                                                 const VaultFile& header);

}  // namespace quillmar
