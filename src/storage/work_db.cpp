/*
 * Keeps one SQLite file per vault path with the schema version and the vault's public header
 * values. The file name is built from a cleaned stem and a hash of the path. Opening creates the
 * private directory, opens the file, narrows its permissions, applies the schema and then upserts
 * the two metadata rows, in that order. The connection is closed before the path is returned, so
 * callers hold no database handle.
 */
#include "storage/work_db.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <memory>
#include <system_error>

#include "common/hash.h"
#include "common/text.h"
#include "platform/files.h"
#include "storage/app_dirs.h"
#include "storage/code_points.h"
#include "storage/timestamp.h"

namespace quillmar {
namespace fs = std::filesystem;
namespace {

// Runs in full on every open, so each CREATE must tolerate what already exists. foreign_keys is a
// setting of the connection and has to be repeated each time, while the WAL mode stays with the
// file.
constexpr const char* kSchema = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS schema_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS vault_meta (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  format TEXT NOT NULL,
  version INTEGER NOT NULL,
  kdf_algorithm TEXT NOT NULL,
  kdf_params_json TEXT NOT NULL,
  encryption_algorithm TEXT NOT NULL,
  vault_salt TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS records (
  id TEXT PRIMARY KEY,
  category TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  username TEXT NOT NULL DEFAULT '',
  url_or_host TEXT NOT NULL DEFAULT '',
  encrypted_secret TEXT NOT NULL DEFAULT '',
  encrypted_notes TEXT NOT NULL DEFAULT '',
  tags TEXT NOT NULL DEFAULT '',
  favorite INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS record_secrets (
  id TEXT PRIMARY KEY,
  record_id TEXT NOT NULL,
  field_key TEXT NOT NULL,
  encrypted_value TEXT NOT NULL,
  nonce TEXT NOT NULL DEFAULT '',
  algorithm TEXT NOT NULL DEFAULT 'xchacha20poly1305',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(record_id, field_key),
  FOREIGN KEY(record_id) REFERENCES records(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_record_secrets_record_id ON record_secrets(record_id);
CREATE TABLE IF NOT EXISTS sync_meta (
  provider TEXT PRIMARY KEY,
  remote_file_id TEXT NOT NULL DEFAULT '',
  remote_version TEXT NOT NULL DEFAULT '',
  last_sync_at TEXT NOT NULL DEFAULT '',
  last_sync_hash TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'not_configured',
  updated_at TEXT NOT NULL
);
)sql";

constexpr const char* kUpsertSchemaMeta =
    "INSERT INTO schema_meta (key, value, updated_at) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at";

// Every column but created_at is replaced, so it keeps the first write's time.
constexpr const char* kUpsertVaultMeta =
    "INSERT INTO vault_meta (id, format, version, kdf_algorithm, kdf_params_json, "
    "encryption_algorithm, vault_salt, created_at, updated_at) "
    "VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
    "ON CONFLICT(id) DO UPDATE SET format = excluded.format, version = excluded.version, "
    "kdf_algorithm = excluded.kdf_algorithm, kdf_params_json = excluded.kdf_params_json, "
    "encryption_algorithm = excluded.encryption_algorithm, vault_salt = excluded.vault_salt, "
    "updated_at = excluded.updated_at";

struct CloseDb {
  // The v2 close also copes with a statement still open: SQLite then delays the release until that
  // statement is finalized.
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// Value of one bound parameter: text, or an integer.
struct Bound {
  // A default view has a null data pointer, which SQLite binds as NULL and the NOT NULL columns
  // would refuse. An empty std::string has a real pointer and is stored as empty text.
  std::string_view text;
  std::int64_t integer = 0;
  bool is_integer = false;
};

// Prepares, binds by number, steps to completion and finalizes.
bool run(sqlite3* db, const char* sql, std::initializer_list<Bound> values) {
  sqlite3_stmt* raw = nullptr;
  // Only the first statement of the text is compiled, so a script of several goes through
  // sqlite3_exec instead.
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return false;
  Statement statement(raw);
  // SQLite numbers parameters from 1, so the first value in the list fills ?1.
  int index = 1;
  for (const Bound& value : values) {
    const int rc = value.is_integer
                       ? sqlite3_bind_int64(raw, index, value.integer)
                       : sqlite3_bind_text64(raw, index, value.text.data(), value.text.size(),
                                             SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) return false;
    ++index;
  }
  int rc;
  // Rows are discarded; stepping on is what brings the statement to its end or to an error.
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
  }
  return rc == SQLITE_DONE;
}

// Besides ASCII letters, digits and a few marks, the range 4E00 to 9FFF keeps common Chinese
// characters readable in the file name.
bool is_kept_stem_char(std::int32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '-' || c == '.' || c == '_' || (c >= 0x4E00 && c <= 0x9FFF);
}

// The file stem: the last component without its final extension; a name
// whose only dot leads is taken whole.
std::string_view file_stem(std::string_view name) {
  // "a.tar.gz" gives "a.tar", and ".vault" stays ".vault".
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::string database_stem(std::string_view vault_path) {
  const std::string_view stem = file_stem(last_path_component(vault_path));
  if (stem.empty()) return "vault";
  const std::string out =
      underscore_code_points(stem, [](std::int32_t c) { return !is_kept_stem_char(c); });
  // Spaces are kept characters, so a stem of nothing but spaces gets this far and falls back to
  // "vault" after trimming.
  const std::string_view trimmed = trim_white_space(out);
  return trimmed.empty() ? std::string("vault") : std::string(trimmed);
}

}  // namespace

fs::path work_database_path(std::string_view vault_path) {
  // The hash separates vaults that share a stem in different directories. It is taken over the
  // path text as given, so two spellings of one path lead to two databases.
  const std::string hex16 = sha256_hex(vault_path).substr(0, 16);
  return work_db_dir() / (database_stem(vault_path) + "-" + hex16 + ".sqlite");
}

Result<fs::path> open_work_database(std::string_view vault_path, const VaultFile& header) {
  const fs::path path = work_database_path(vault_path);
  if (platform::create_private_directories(path.parent_path()) != 0) {
    return fail("无法创建 SQLite 目录");
  }

  const std::string& name = path.native();
  // c_str() ends at the first NUL, so a name holding one would open a different, shorter path.
  if (name.find('\0') != std::string::npos) return fail("无法打开 SQLite 数据库");
  sqlite3* raw = nullptr;
  // The connection never leaves this function, so SQLite's own mutex on it is not needed.
  const int opened = sqlite3_open_v2(
      name.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // Ownership is taken before the result is checked, because a failed open usually still leaves a
  // handle that must be closed.
  Db db(raw);
  if (opened != SQLITE_OK) return fail("无法打开 SQLite 数据库");
  sqlite3_extended_result_codes(raw, 1);
  // Waits up to five seconds for another connection's lock before a step fails as busy.
  sqlite3_busy_timeout(raw, 5000);

  // Comes before the schema, so nothing is written while the mode is wider. SQLite gives the WAL
  // side files the database's own mode.
  if (::chmod(name.c_str(), 0600) != 0) return fail("无法保护 SQLite 数据库");

  // No transaction spans these steps: a failure leaves the earlier ones in place, and the next
  // open repeats them harmlessly.
  if (sqlite3_exec(raw, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK ||
      !run(raw, kUpsertSchemaMeta, {{"schema_version"}, {"2"}, {now_rfc3339_offset()}})) {
    return fail("SQLite 迁移失败");
  }

  std::string kdf_params;
  header.kdf_params.write_json(kdf_params);
  // One reading serves both time columns, so they are equal on the first write; later only
  // updated_at moves.
  const std::string now = now_rfc3339_offset();
  if (!run(raw, kUpsertVaultMeta,
           {{header.format},
            {{}, header.version, true},
            {header.kdf},
            {kdf_params},
            {header.cipher},
            {header.salt},
            {now},
            {now}})) {
    return fail("SQLite 元数据保存失败");
  }
  db.reset();
  return path;
}

}  // namespace quillmar
