/*
 * Pins how vault backups are named, copied, listed and pruned. Pure naming rules come first: the
 * stem, the folder and the full name shape that decides whether a file belongs to a vault. The
 * file tests then build a temporary folder, where every file made through put gets a chosen
 * modification time, because listing order and created_at follow that time and not the date in the
 * name. The same name shape runs through listing and pruning, so a looser rule would make one
 * vault's backup run delete another vault's files.
 */
#include "storage/backup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "storage_support.h"

namespace quillmar {
namespace {

using namespace quillmar::testing;

// Lowercase on purpose: the membership table refuses the same id written in capitals.
constexpr std::string_view kUuid = "0b6f5c34-7d55-4c1e-9a2b-1f2e3d4c5b6a";

// Tests compare files on disk with a fresh call, so sample_v2_file and the writer must give the
// same bytes each time.
std::string valid_vault_bytes() { return *sample_v2_file().write_json_pretty(); }

// Splits the nanosecond count into seconds and a remainder, so 1.5 s becomes 1 and 500,000,000. An
// instant before 1970 with a fraction would leave a negative remainder, which utimensat refuses. A
// failed ASSERT here leaves this helper only; the calling test runs on.
void set_mtime(const fs::path& path, TimePoint instant) {
  const auto ns = instant.time_since_epoch().count();
  const timespec when{static_cast<time_t>(ns / 1'000'000'000),
                      static_cast<long>(ns % 1'000'000'000)};
  // The first entry is the access time and the second the modification time, the one the backup
  // code reads.
  const timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(BackupNames, Stem) {
  // Unsuited characters turn into dashes without merging, so two spaces give a--b, and dashes at
  // either end are dropped. When nothing is left, the stem falls back to vault. A name of just
  // .enc has no extension by the path rules, hence enc. A byte that is not UTF-8 discards the
  // whole name, even the usable a before it.
  const std::pair<const char*, const char*> cases[] = {
      {"vault.enc", "vault"}, {"/a/My Vault.enc", "My-Vault"},
      {"a.b.enc", "a-b"},     {"工作.enc", "vault"},
      {"工作 x.enc", "x"},    {"é_1.enc", "_1"},
      {"-x-.enc", "x"},       {".enc", "enc"},
      {"a  b.enc", "a--b"},   {"noext", "noext"},
      {"dir/", "vault"},      {"", "vault"},
      {"a\xff.enc", "vault"},
  };
  for (const auto& [path, stem] : cases) EXPECT_EQ(backup_file_stem(path), stem) << path;
}

TEST(BackupNames, Folder) {
  struct Case {
    const char* vault;
    const char* configured;
    const char* folder;
  };
  // A configured folder that is blank after trimming means vault-backups beside the vault. A
  // relative setting is kept as written and not joined to the vault's folder. Path equality
  // compares text, so the leading ./ for a bare file name is part of the expected result.
  const Case cases[] = {
      {"/v/vault.enc", "", "/v/vault-backups"}, {"/v/vault.enc", " \t ", "/v/vault-backups"},
      {"vault.enc", "", "./vault-backups"},     {"/v/vault.enc", " /b/c ", "/b/c"},
      {"/v/vault.enc", "rel", "rel"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backup_dir_for(c.vault, c.configured), fs::path(c.folder)) << c.vault;
  }
}

TEST(BackupNames, MembershipIsTheWholeNameShape) {
  const std::string uuid(kUuid);
  struct Case {
    std::string name;
    const char* stem;
    bool member;
  };
  // The part after the stem must be exactly date, time with milliseconds, lowercase UUID and .enc;
  // a folder in front is ignored. The third and fourth rows are the important pair: one name
  // belongs to work-2 but not to work, although it starts with work and a dash.
  const Case cases[] = {
      {"work-20250304-050607.890-" + uuid + ".enc", "work", true},
      {"dir/work-20250304-050607.890-" + uuid + ".enc", "work", true},
      {"work-2-20250304-050607.890-" + uuid + ".enc", "work", false},
      {"work-2-20250304-050607.890-" + uuid + ".enc", "work-2", true},
      {"work-2.enc", "work", false},
      {"work-notes.enc", "work", false},
      {"work-20250304-050607.890-" + uuid + ".ENC", "work", false},
      {"work-20250304-050607.890-" + uuid + ".enc.previous", "work", false},
      {".work-20250304-050607.890-" + uuid + ".enc.txn-x.tmp", "work", false},
      {"work-20250304-050607-" + uuid + ".enc", "work", false},
      {"work-20250304-050607.890-0B6F5C34-7D55-4C1E-9A2B-1F2E3D4C5B6A.enc", "work", false},
      {"Work-20250304-050607.890-" + uuid + ".enc", "work", false},
      {"work-2025030a-050607.890-" + uuid + ".enc", "work", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_backup_file_for(c.name, c.stem), c.member) << c.name;
}

TEST(BackupNames, NameFromTheUtcTimeAndANewUuid) {
  // The fraction .890999999 must be cut to .890, not rounded up to .891.
  const TimePoint at = utc(2025, 3, 4, 5, 6, 7, 890'999'999);
  const std::string a = backup_file_name("My-Vault", at);
  const std::string b = backup_file_name("My-Vault", at);
  // The 29 characters are 9 for the stem and its dash, 9 for the date and its dash, and 11 for
  // 050607.890 and its dash; the UUID follows.
  EXPECT_EQ(a.substr(0, 29), "My-Vault-20250304-050607.890-");
  EXPECT_TRUE(is_backup_file_for(a, "My-Vault")) << a;
  // Same stem and same instant still give two names, so backups made within one millisecond cannot
  // overwrite each other.
  EXPECT_NE(a, b);
}

class BackupFiles : public TempDirTest {
 protected:
  // A valid vault file at `path` modified at `instant`.
  fs::path put(const fs::path& path, TimePoint instant, std::string bytes = valid_vault_bytes()) {
    fs::create_directories(path.parent_path());
    write_file(path, bytes);
    // Must come after the write, which would set the modification time to now.
    set_mtime(path, instant);
    return path;
  }
  // Here n is the second within the first minute of 2025. Each call draws a new UUID, so keep the
  // result if the same name is needed twice.
  std::string backup_name(std::string_view stem, int n) {
    return backup_file_name(stem, utc(2025, 1, 1, 0, 0, n));
  }
};

TEST_F(BackupFiles, DescribeHashesSizesAndDatesTheFile) {
  struct Case {
    std::string bytes;
    TimePoint mtime;
    const char* hash;
    const char* created_at;
  };
  // The fraction is printed with as many digits as needed: none, three or nine. The last row needs
  // a file system that stores whole nanoseconds. The contents are no vaults, which shows that
  // describing a file does not validate it.
  const Case cases[] = {
      {"", utc(2025, 3, 4, 5, 6, 7),
       "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262",
       "2025-03-04T05:06:07+00:00"},
      {"abc", utc(2025, 3, 4, 5, 6, 7, 500'000'000),
       "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85",
       "2025-03-04T05:06:07.500+00:00"},
      {"abc", utc(2025, 3, 4, 5, 6, 7, 123'456'789),
       "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85",
       "2025-03-04T05:06:07.123456789+00:00"},
  };
  for (const auto& c : cases) {
    // The same path is rewritten for every row, so the hash has to follow the current contents.
    const fs::path file = put(dir_ / "f.enc", c.mtime, c.bytes);
    auto version = describe_backup_file(file);
    ASSERT_TRUE(version);
    EXPECT_EQ(version->path, file.string());
    EXPECT_EQ(version->blake3_hash, c.hash);
    EXPECT_EQ(version->size_bytes, c.bytes.size());
    EXPECT_EQ(version->created_at, c.created_at);
  }
  auto missing = describe_backup_file(dir_ / "missing.enc");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "无法读取加密保险箱文件");
}

TEST_F(BackupFiles, JsonForm) {
  std::string out;
  write_backup_list_json(out, {BackupVersion{"/b/x.enc", "ab", 12, "2025-01-01T00:00:00+00:00"}});
  EXPECT_EQ(out, R"([{"path":"/b/x.enc","blake3_hash":"ab","size_bytes":12,)"
                 R"("created_at":"2025-01-01T00:00:00+00:00"}])");
}

TEST_F(BackupFiles, DurableCopy) {
  const fs::path source = put(dir_ / "vault.enc", utc(2025, 1, 1));
  write_file(dir_ / "blocker", "x");
  // Well-formed JSON that lacks a vault's fields, so the copy has to check more than syntax.
  const fs::path not_vault = put(dir_ / "notes.enc", utc(2025, 1, 1), "{}");
  const fs::path existing = put(dir_ / "out" / "existing.enc", utc(2025, 1, 1), "old");
  struct Case {
    const char* name;
    fs::path from, to;
    const char* error;
  };
  // The last row aims at a file that already exists, so that the check after the loop can show a
  // refused copy leaves its target alone.
  const Case cases[] = {
      {"same path text", source, source, "源文件和目标文件不能相同"},
      {"destination folder blocked", source, dir_ / "blocker" / "x.enc", "无法创建目标目录"},
      {"missing source", dir_ / "missing.enc", dir_ / "out" / "a.enc", "无法读取加密保险箱文件"},
      {"not a vault file", not_vault, existing, "无法复制加密保险箱文件"},
  };
  for (const auto& c : cases) {
    auto copied = copy_vault_file_atomically(c.from, c.to);
    ASSERT_FALSE(copied) << c.name;
    EXPECT_EQ(copied.error(), c.error) << c.name;
  }
  EXPECT_EQ(read_file(existing), "old");

  auto copied = copy_vault_file_atomically(source, existing);
  ASSERT_TRUE(copied);
  EXPECT_EQ(read_file(existing), valid_vault_bytes());
  // A replaced target survives beside the new one under the added suffix, a name that the
  // membership rule does not count as a backup.
  EXPECT_EQ(read_file(dir_ / "out" / "existing.enc.previous"), "old");
  EXPECT_EQ(copied->path, existing.string());
  EXPECT_EQ(copied->size_bytes, valid_vault_bytes().size());

  // Another spelling of the same file is not the same text.
  const fs::path same_file = dir_ / "." / "vault.enc";
  // The copy therefore runs onto its own source, and the contents must come through unchanged.
  EXPECT_TRUE(copy_vault_file_atomically(source, same_file));
  EXPECT_EQ(read_file(source), valid_vault_bytes());

  EXPECT_TRUE(copy_vault_file_atomically(source, dir_ / "new" / "deeper" / "x.enc"));
}

TEST_F(BackupFiles, ListingHoldsOnlyThisVaultsValidBackupsNewestFirst) {
  const fs::path vault = dir_ / "work.enc";
  const fs::path folder = dir_ / "vault-backups";
  // A missing folder, or a plain file in its place, means no backups yet and is not an error.
  EXPECT_TRUE(list_encrypted_backups_inner(vault, "")->empty()) << "no folder";
  write_file(dir_ / "plain-file", "x");
  EXPECT_TRUE(list_encrypted_backups_inner(vault, (dir_ / "plain-file").string())->empty());

  const fs::path oldest = put(folder / backup_name("work", 1), utc(2025, 1, 1, 0, 0, 1));
  // The name carries second 2 and the next file's name second 3, but the modification times run
  // the other way. Sorting by name would swap these two.
  const fs::path newest = put(folder / backup_name("work", 2), utc(2025, 1, 3));
  const fs::path middle = put(folder / backup_name("work", 3), utc(2025, 1, 2));
  // Right name, later date than the three valid ones, wrong contents: it would head the list if
  // files were not checked.
  put(folder / backup_name("work", 4), utc(2025, 1, 4), "not a vault");
  put(folder / backup_name("work-2", 5), utc(2025, 1, 5));
  put(folder / "work-2.enc", utc(2025, 1, 6));
  std::string upper = backup_name("work", 7);
  upper.replace(upper.size() - 3, 3, "ENC");
  put(folder / upper, utc(2025, 1, 7));

  auto listed = list_encrypted_backups_inner(vault, "  ");
  ASSERT_TRUE(listed);
  std::vector<std::string> paths;
  for (const auto& v : *listed) paths.push_back(v.path);
  EXPECT_EQ(paths, (std::vector<std::string>{newest.string(), middle.string(), oldest.string()}));
  EXPECT_EQ((*listed)[0].created_at, "2025-01-03T00:00:00+00:00");
}

TEST_F(BackupFiles, VersionedBackupKeepsTheNewestAndNothingElseIsTouched) {
  struct Case {
    std::uint32_t keep_latest;
    std::size_t older_kept;
  };
  // The new backup counts towards the limit, so keeping 2 leaves one of the three older files. A
  // limit of 0 acts like 1: the backup just made is never pruned.
  for (const Case c : {Case{2, 1}, Case{0, 0}, Case{1, 0}, Case{30, 3}}) {
    // Each limit gets its own root, so files left by one round do not count in the next.
    const fs::path root = dir_ / ("keep-" + std::to_string(c.keep_latest));
    const fs::path vault = put(root / "work.enc", utc(2025, 1, 1));
    const fs::path folder = root / "vault-backups";
    std::vector<fs::path> older;
    for (int i = 1; i <= 3; ++i) {
      older.push_back(put(folder / backup_name("work", i), utc(2025, 1, 1, i)));
    }
    // These three are dated 2020, older than all the others, so they would be the first to go if
    // pruning counted them.
    const fs::path invalid = put(folder / backup_name("work", 9), utc(2020, 1, 1), "junk");
    const fs::path other_vault = put(folder / backup_name("work-2", 9), utc(2020, 1, 1));
    const fs::path live_vault = put(folder / "work-2.enc", utc(2020, 1, 1));

    auto created = create_versioned_backup_inner(vault, "", c.keep_latest);
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(read_file(created->path), valid_vault_bytes());
    EXPECT_TRUE(fs::exists(created->path));
    // Newest older ones survive, in order.
    for (std::size_t i = 0; i < older.size(); ++i) {
      // With three older files and one kept, only index 2 passes, the one from 03:00. The
      // subtraction is unsigned, so older_kept must not exceed 3.
      const bool kept = i >= older.size() - c.older_kept;
      EXPECT_EQ(fs::exists(older[i]), kept) << c.keep_latest << " " << i;
    }
    for (const fs::path& untouched : {invalid, other_vault, live_vault}) {
      EXPECT_TRUE(fs::exists(untouched)) << c.keep_latest << " " << untouched;
    }
  }
}

TEST_F(BackupFiles, VersionedBackupErrors) {
  write_file(dir_ / "blocker", "x");
  const fs::path vault = put(dir_ / "vault.enc", utc(2025, 1, 1));
  const fs::path junk = put(dir_ / "junk.enc", utc(2025, 1, 1), "junk");
  // It exists under a vault-like name but is no regular file, and gets the same message as a
  // missing vault.
  fs::create_directories(dir_ / "a-folder.enc");
  struct Case {
    const char* name;
    fs::path vault;
    std::string folder;
    const char* error;
  };
  const Case cases[] = {
      {"missing vault", dir_ / "missing.enc", "", "保险箱文件不存在"},
      {"vault is a folder", dir_ / "a-folder.enc", "", "保险箱文件不存在"},
      {"not a vault file", junk, "", "保险箱文件不可用"},
      {"folder blocked", vault, (dir_ / "blocker" / "b").string(), "无法创建备份目录"},
  };
  for (const auto& c : cases) {
    auto created = create_versioned_backup_inner(c.vault, c.folder, 30);
    ASSERT_FALSE(created) << c.name;
    EXPECT_EQ(created.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace quillmar
