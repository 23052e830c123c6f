/*
 * Pins down the SQLite work database of a vault: how its file name is derived from the vault path,
 * which schema and rows an open leaves behind, what a second open changes, and which error text
 * belongs to which failing step. The fixture points HOME into a temporary directory, and the
 * expected paths are built below it. Results are read back through a separate read-only
 * connection, so the tests look at the file itself. Where timestamps are compared, a TestClock
 * fixes them.
 */
#include "storage/work_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "common/hash.h"
#include "storage/app_dirs.h"
#include "storage_support.h"

namespace quillmar {
namespace {

using namespace quillmar::testing;
using namespace std::chrono_literals;

// Rows of a query as "a|b|c" lines.
std::vector<std::string> query(const fs::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  // Without the create flag SQLite does not make a database file, so a wrong path fails here
  // instead of yielding an empty database.
  EXPECT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::vector<std::string> rows;
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      if (i) row += '|';
      // SQLite turns numbers into text here, so integer 2 and text 2 look the same in a row; a
      // NULL column comes back as a null pointer.
      const auto* text = sqlite3_column_text(statement, i);
      row += text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    rows.push_back(row);
  }
  // The statement goes first, because sqlite3_close returns SQLITE_BUSY and keeps the connection
  // open while a prepared statement remains.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

VaultFile header() { return sample_v2_file(); }

class WorkDb : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    env_.emplace("HOME", (dir_ / "home").string());
  }
  void TearDown() override {
    env_.reset();
    TempDirTest::TearDown();
  }
  fs::path workdb() const { return dir_ / "home" / ".local" / "share" / "Quillmar" / "workdb"; }
  std::optional<ScopedEnv> env_;
};

// The last path component loses its final suffix, outer spaces are trimmed, and characters outside
// the accepted set turn into underscores: "My Vault (2024).enc" gives "My Vault _2024_", while the
// Chinese characters stay and é does not. A leading dot starts no suffix, so .hidden stays whole.
// A stem left empty, a path with no usable name or invalid UTF-8 falls back to "vault".
TEST_F(WorkDb, FileNames) {
  struct Case {
    std::string vault_path;
    std::string stem;
  };
  const Case cases[] = {
      {"/Users/a/My Vault (2024).enc", "My Vault _2024_"},
      {"/v/保险箱.enc", "保险箱"},
      {"/v/café ü.enc", "caf_ _"},
      {"/v/@@@.enc", "___"},
      {"/v/   .enc", "vault"},
      {"/v/.hidden", ".hidden"},
      {"/v/archive.tar.gz", "archive.tar"},
      {"/v/name.", "name"},
      {"/v/dir/", "dir"},
      {"", "vault"},
      {"/", "vault"},
      {"/v/..", "vault"},
      {"/v/\xff.enc", "vault"},
      {"  padded  .enc", "padded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vault_path);
    // The hash covers the path text as given, before trimming or cleaning, so vaults in different
    // folders with the same stem still get separate files.
    const std::string hex16 = sha256_hex(c.vault_path).substr(0, 16);
    EXPECT_EQ(work_database_path(c.vault_path), workdb() / (c.stem + "-" + hex16 + ".sqlite"));
  }
  // One file reached by two texts gets two databases.
  EXPECT_NE(work_database_path("/v/a.enc"), work_database_path("/v/./a.enc"));
}

TEST_F(WorkDb, SchemaAndRows) {
  TestClock clock(utc(2025, 1, 2, 3, 4, 5));
  ScopedClock use(clock);
  auto path = open_work_database("/v/My Vault.enc", header());
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, work_database_path("/v/My Vault.enc"));
  EXPECT_EQ(mode_of(*path), 0600u);

  // Rowid order is creation order. SQLite adds an autoindex for a text primary key and for a
  // UNIQUE constraint, hence two on record_secrets; vault_meta has none because its INTEGER
  // PRIMARY KEY is the rowid itself.
  EXPECT_EQ(query(*path, "SELECT name FROM sqlite_master ORDER BY rowid"),
            (std::vector<std::string>{
                "schema_meta", "sqlite_autoindex_schema_meta_1", "vault_meta", "records",
                "sqlite_autoindex_records_1", "record_secrets", "sqlite_autoindex_record_secrets_1",
                "sqlite_autoindex_record_secrets_2", "idx_record_secrets_record_id", "sync_meta",
                "sqlite_autoindex_sync_meta_1"}));
  // name|type|notnull|default|pk
  auto columns = [&](const char* table) {
    // notnull is an SQLite keyword and needs the quotes. Text primary keys report 0 there, since
    // SQLite does not imply NOT NULL for them.
    return query(*path, std::string("SELECT name, type, \"notnull\", dflt_value, pk FROM "
                                    "pragma_table_info('") +
                            table + "')");
  };
  EXPECT_EQ(columns("schema_meta"),
            (std::vector<std::string>{"key|TEXT|0|NULL|1", "value|TEXT|1|NULL|0",
                                      "updated_at|TEXT|1|NULL|0"}));
  EXPECT_EQ(columns("vault_meta"),
            (std::vector<std::string>{
                "id|INTEGER|0|NULL|1", "format|TEXT|1|NULL|0", "version|INTEGER|1|NULL|0",
                "kdf_algorithm|TEXT|1|NULL|0", "kdf_params_json|TEXT|1|NULL|0",
                "encryption_algorithm|TEXT|1|NULL|0", "vault_salt|TEXT|1|NULL|0",
                "created_at|TEXT|1|NULL|0", "updated_at|TEXT|1|NULL|0"}));
  EXPECT_EQ(columns("records"),
            (std::vector<std::string>{
                "id|TEXT|0|NULL|1", "category|TEXT|1|''|0", "title|TEXT|1|''|0",
                "username|TEXT|1|''|0", "url_or_host|TEXT|1|''|0", "encrypted_secret|TEXT|1|''|0",
                "encrypted_notes|TEXT|1|''|0", "tags|TEXT|1|''|0", "favorite|INTEGER|1|0|0",
                "created_at|TEXT|1|NULL|0", "updated_at|TEXT|1|NULL|0"}));
  EXPECT_EQ(columns("record_secrets"),
            (std::vector<std::string>{"id|TEXT|0|NULL|1", "record_id|TEXT|1|NULL|0",
                                      "field_key|TEXT|1|NULL|0", "encrypted_value|TEXT|1|NULL|0",
                                      "nonce|TEXT|1|''|0", "algorithm|TEXT|1|'xchacha20poly1305'|0",
                                      "created_at|TEXT|1|NULL|0", "updated_at|TEXT|1|NULL|0"}));
  EXPECT_EQ(
      columns("sync_meta"),
      (std::vector<std::string>{"provider|TEXT|0|NULL|1", "remote_file_id|TEXT|1|''|0",
                                "remote_version|TEXT|1|''|0", "last_sync_at|TEXT|1|''|0",
                                "last_sync_hash|TEXT|1|''|0", "status|TEXT|1|'not_configured'|0",
                                "updated_at|TEXT|1|NULL|0"}));
  EXPECT_EQ(query(*path,
                  "SELECT \"table\", \"from\", \"to\", on_delete FROM "
                  "pragma_foreign_key_list('record_secrets')"),
            std::vector<std::string>{"records|record_id|id|CASCADE"});
  EXPECT_EQ(query(*path, "SELECT sql FROM sqlite_master WHERE name = 'vault_meta'")[0].find(
                "CHECK (id = 1)") != std::string::npos,
            true);
  EXPECT_EQ(query(*path, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});

  EXPECT_EQ(query(*path, "SELECT key, value, updated_at FROM schema_meta"),
            std::vector<std::string>{"schema_version|2|2025-01-02T03:04:05+00:00"});
  EXPECT_EQ(query(*path,
                  "SELECT id, format, version, typeof(version), kdf_algorithm, "
                  "kdf_params_json, encryption_algorithm, vault_salt, created_at, "
                  "updated_at FROM vault_meta"),
            std::vector<std::string>{"1|corvantel-vault|2|integer|argon2id|"
                                     R"({"memory_cost_kib":262144,"time_cost":3,"parallelism":2})"
                                     "|xchacha20poly1305|c2FsdA==|2025-01-02T03:04:05+00:00|"
                                     "2025-01-02T03:04:05+00:00"});
  for (const char* table : {"records", "record_secrets", "sync_meta"}) {
    EXPECT_EQ(query(*path, std::string("SELECT count(*) FROM ") + table),
              std::vector<std::string>{"0"});
  }
}

TEST_F(WorkDb, SecondCallUpdatesButKeepsCreationTime) {
  TestClock clock(utc(2025, 1, 2, 3, 4, 5));
  ScopedClock use(clock);
  ASSERT_TRUE(open_work_database("/v/a.enc", header()));
  // 03:04:05 plus 90.25 seconds is 03:05:35.250; the fraction is printed only when there is one,
  // as the first timestamps show.
  clock.advance(90s + 250ms);
  VaultFile changed = header();
  changed.salt = "bmV3";
  changed.version = 1;
  changed.kdf_params.time_cost = 4;
  auto path = open_work_database("/v/a.enc", changed);
  ASSERT_TRUE(path);
  EXPECT_EQ(query(*path, "SELECT count(*), updated_at FROM schema_meta"),
            std::vector<std::string>{"1|2025-01-02T03:05:35.250+00:00"});
  EXPECT_EQ(query(*path,
                  "SELECT count(*), version, vault_salt, kdf_params_json, created_at, "
                  "updated_at FROM vault_meta"),
            std::vector<std::string>{
                R"(1|1|bmV3|{"memory_cost_kib":262144,"time_cost":4,"parallelism":2}|)"
                "2025-01-02T03:04:05+00:00|2025-01-02T03:05:35.250+00:00"});
}

// Each block lets the earlier steps succeed and breaks the next one, in the order directory, open,
// migration, metadata.
TEST_F(WorkDb, FailuresNameTheirStep) {
  fs::create_directories(workdb().parent_path());
  write_file(workdb(), "");
  EXPECT_EQ(open_work_database("/v/a.enc", header()).error(), "无法创建 SQLite 目录");
  fs::remove(workdb());

  // A directory at the database path cannot be opened as a file; creating it also brings back the
  // workdb directory that the blocks below write into.
  fs::create_directories(work_database_path("/v/b.enc"));
  EXPECT_EQ(open_work_database("/v/b.enc", header()).error(), "无法打开 SQLite 数据库");

  // SQLite reads the file header only when a statement first needs it, so text that is no database
  // passes the open and fails in the migration.
  write_file(work_database_path("/v/c.enc"), "this is not a database, only some text");
  EXPECT_EQ(open_work_database("/v/c.enc", header()).error(), "SQLite 迁移失败");

  // An older table of the same name is kept by IF NOT EXISTS; the upsert then fails.
  const fs::path d = work_database_path("/v/d.enc");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(d.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE vault_meta (id INTEGER PRIMARY KEY)", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(open_work_database("/v/d.enc", header()).error(), "SQLite 元数据保存失败");
}

}  // namespace
}  // namespace quillmar
