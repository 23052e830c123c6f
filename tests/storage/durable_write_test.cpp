#include "storage/durable_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <regex>
#include <string>

#include "common/hash.h"
#include "scripted_file_ops.h"
#include "storage/vault_crypt.h"
#include "storage_support.h"

namespace quillmar {
namespace {

using E = VaultFormatError;
using namespace quillmar::testing;

VaultStatus accept_all(std::string_view) { return {}; }

// Counts flushes and directory opens of the real steps.
class CountingOps : public FileOps {
 public:
  int full_fsync(int fd) override {
    ++fsyncs;
    return FileOps::full_fsync(fd);
  }
  int create_directories(const fs::path& dir) override {
    created.push_back(dir);
    return FileOps::create_directories(dir);
  }
  int open_read_only(const fs::path& path, int& fd) override {
    opened.push_back(path);
    return FileOps::open_read_only(path, fd);
  }
  int fsyncs = 0;
  std::vector<fs::path> created;
  std::vector<fs::path> opened;
};

class DurableWrite : public TempDirTest {};

TEST_F(DurableWrite, NewTargetCreatesParentsAndNoPreviousCopy) {
  const fs::path target = dir_ / "a" / "b" / "vault.enc";
  CountingOps ops;
  ASSERT_TRUE(write_file_atomically(target, "first", accept_all, ops));
  EXPECT_EQ(read_file(target), "first");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"vault.enc"});
  EXPECT_EQ(ops.fsyncs, 2) << "staging file, then the directory";
}

TEST_F(DurableWrite, OlderPreviousCopyOnlyGetsItsModeNarrowed) {
  const fs::path target = dir_ / "vault.enc";
  write_file(dir_ / "vault.enc.previous", "ancient");
  fs::permissions(dir_ / "vault.enc.previous", fs::perms(0644));
  ASSERT_TRUE(write_file_atomically(target, "first", accept_all));
  EXPECT_EQ(read_file(dir_ / "vault.enc.previous"), "ancient");
  EXPECT_EQ(mode_of(dir_ / "vault.enc.previous"), 0600u);
}

TEST_F(DurableWrite, SecondWriteKeepsTheFirstAsPrevious) {
  const fs::path target = dir_ / "vault.enc";
  ::mode_t old_mask = ::umask(0);  // the staging file is narrowed by path, not by the umask
  ASSERT_TRUE(write_file_atomically(target, "first", accept_all));
  CountingOps ops;
  ASSERT_TRUE(write_file_atomically(target, "second", accept_all, ops));
  ::umask(old_mask);
  EXPECT_EQ(read_file(target), "second");
  EXPECT_EQ(read_file(dir_ / "vault.enc.previous"), "first");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(dir_ / "vault.enc.previous"), 0600u);
  EXPECT_EQ(ops.fsyncs, 4) << "staging file, previous copy, directory twice";
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"vault.enc", "vault.enc.previous"}));
}

// The staging file never has wider permissions than 0600, whatever the umask,
// and every installed file ends at exactly 0600.
TEST_F(DurableWrite, StagingFileIsPrivateFromItsFirstByte) {
  struct Case {
    ::mode_t umask;
    ::mode_t created;
  } cases[] = {{0, 0600}, {022, 0600}, {077, 0600}, {0277, 0400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << c.umask);
    const fs::path target = dir_ / ("vault-" + std::to_string(c.umask) + ".enc");
    ScriptedFileOps ops;
    const ::mode_t old_mask = ::umask(c.umask);
    const auto first = write_file_atomically(target, "first", accept_all, ops);
    const auto second = write_file_atomically(target, "second", accept_all, ops);
    ::umask(old_mask);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    // One staging file per write.
    ASSERT_EQ(ops.created_modes.size(), 2u);
    for (::mode_t mode : ops.created_modes) EXPECT_EQ(mode, c.created) << std::oct << mode;
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(mode_of(previous_copy_path(target)), 0600u);
  }
}

// A target or previous copy swapped for a link just before its mode is set:
// the link's target keeps its mode, since modes go through descriptors of the
// files themselves.
TEST_F(DurableWrite, ModesAreNeverSetThroughALink) {
  for (bool previous : {false, true}) {
    SCOPED_TRACE(previous ? "previous copy" : "target");
    const fs::path dir = dir_ / (previous ? "p" : "t");
    const fs::path target = dir / "vault.enc";
    const fs::path victim = previous ? previous_copy_path(target) : target;
    const fs::path outside = dir_ / (previous ? "outside-p" : "outside-t");
    fs::create_directories(dir);
    write_file(target, "old");
    write_file(outside, "someone else's");
    fs::permissions(outside, fs::perms(0644));
    ScriptedFileOps ops;
    bool swapped = false;
    ops.before_step = [&](const std::string& step, const fs::path& path) {
      if (swapped || path != victim || step.find("mode") == std::string::npos) return;
      fs::remove(victim);
      fs::create_symlink(outside, victim);
      swapped = true;
    };
    const auto result = write_file_atomically(target, "new", accept_all, ops);
    ASSERT_TRUE(swapped);
    EXPECT_EQ(mode_of(outside), 0644u);
    EXPECT_EQ(read_file(outside), "someone else's");
    if (previous) {
      // A previous copy that is no regular file is left alone.
      EXPECT_TRUE(result);
      EXPECT_EQ(read_file(target), "new");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code, E::Io);
    }
  }
}

TEST_F(DurableWrite, RejectedReadBackChangesNothing) {
  const fs::path target = dir_ / "vault.enc";
  ASSERT_TRUE(write_file_atomically(target, "one", accept_all));
  ASSERT_TRUE(write_file_atomically(target, "two", accept_all));
  std::string seen;
  auto result = write_file_atomically(target, "three", [&](std::string_view bytes) -> VaultStatus {
    seen = bytes;
    return vault_error(E::UnsupportedKdf);
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, E::UnsupportedKdf);
  EXPECT_EQ(seen, "three");
  EXPECT_EQ(read_file(target), "two");
  EXPECT_EQ(read_file(dir_ / "vault.enc.previous"), "one");
  EXPECT_FALSE(has_staging_leftovers(dir_));
}

// Each step in turn fails once, on a fresh directory: before the final rename
// the old file stays as it was, after it the new one is in place; no staging
// file is ever left behind.
TEST_F(DurableWrite, InjectedFailureAtEachStep) {
  for (bool existing : {true, false}) {
    for (int fail_at = 0;; ++fail_at) {
      SCOPED_TRACE(::testing::Message()
                   << (existing ? "replacing" : "creating") << ", step " << fail_at);
      const fs::path dir = dir_ / ("case-" + std::to_string(fail_at) + (existing ? "r" : "c"));
      const fs::path target = dir / "sub" / "vault.enc";
      if (existing) {
        fs::create_directories(target.parent_path());
        write_file(target, "old");
        write_file(dir / "sub" / "vault.enc.previous", "older");
      }
      ScriptedFileOps ops;
      ops.fail_at = fail_at;
      const auto result = write_file_atomically(target, "new", accept_all, ops);
      if (!ops.failed()) {
        ASSERT_TRUE(result);
        EXPECT_EQ(read_file(target), "new");
        EXPECT_GE(fail_at, existing ? 20 : 10) << "every step should have been tried";
        break;
      }
      SCOPED_TRACE(ops.failed_step);
      if (ops.failed_step == "close") {
        EXPECT_TRUE(result) << "a failed close after a flush loses nothing";
      } else if (ops.failed_step == "start_writeback") {
        EXPECT_TRUE(result) << "the writeback hint is no step of the write";
      } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, E::Io);
        EXPECT_NE(result.error().detail, "");
      }
      if (fs::exists(target.parent_path())) {
        EXPECT_FALSE(has_staging_leftovers(target.parent_path()));
      }
      if (std::find(ops.renamed_to.begin(), ops.renamed_to.end(), target) != ops.renamed_to.end()) {
        EXPECT_EQ(read_file(target), "new");
        if (existing) {
          EXPECT_EQ(read_file(dir / "sub" / "vault.enc.previous"), "old");
        }
      } else if (existing) {
        EXPECT_EQ(read_file(target), "old");
        const std::string previous = read_file(dir / "sub" / "vault.enc.previous");
        EXPECT_TRUE(previous == "older" || previous == "old") << previous;
      } else {
        EXPECT_FALSE(fs::exists(target));
      }
    }
  }
}

class FlakyWrites : public FileOps {
 public:
  int write_some(int fd, const char* data, std::size_t size, std::size_t& written) override {
    ++calls;
    if (calls == 1) return EINTR;
    if (zero_after && calls > 2) {
      written = 0;
      return 0;
    }
    // Short writes: at most 3 bytes a call.
    return FileOps::write_some(fd, data, std::min<std::size_t>(size, 3), written);
  }
  bool zero_after = false;
  int calls = 0;
};

TEST_F(DurableWrite, InterruptedAndShortWritesContinueAndZeroWritesFail) {
  const fs::path target = dir_ / "vault.enc";
  FlakyWrites flaky;
  ASSERT_TRUE(write_file_atomically(target, "0123456789", accept_all, flaky));
  EXPECT_EQ(read_file(target), "0123456789");

  FlakyWrites stuck;
  stuck.zero_after = true;
  auto result = write_file_atomically(target, "abcdefghij", accept_all, stuck);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, E::Io);
  EXPECT_EQ(read_file(target), "0123456789");
  EXPECT_FALSE(has_staging_leftovers(dir_));
}

TEST_F(DurableWrite, BareFileNameUsesTheCurrentDirectoryWithoutTouchingIt) {
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  CountingOps ops;
  const auto first = write_file_atomically("vault.enc", "a", accept_all, ops);
  const auto second = write_file_atomically("vault.enc", "b", accept_all, ops);
  fs::current_path(cwd);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(read_file(dir_ / "vault.enc"), "b");
  EXPECT_EQ(read_file(dir_ / "vault.enc.previous"), "a");
  EXPECT_TRUE(ops.created.empty());
  for (const auto& path : ops.opened) {
    EXPECT_FALSE(fs::is_directory(dir_ / path)) << "no directory is flushed: " << path;
  }
}

TEST_F(DurableWrite, SiblingNames) {
  const std::regex staging(
      R"(/x/\.vault\.enc\.txn-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.tmp)");
  const fs::path one = staging_temp_path("/x/vault.enc");
  EXPECT_TRUE(std::regex_match(one.native(), staging)) << one;
  EXPECT_NE(one, staging_temp_path("/x/vault.enc"));
  EXPECT_EQ(previous_copy_path("/x/vault.enc"), "/x/vault.enc.previous");
  EXPECT_EQ(previous_copy_path("vault.enc"), "vault.enc.previous");
  EXPECT_EQ(previous_copy_path("/x/"), "/x/vault.enc.previous");
  // Names that are not UTF-8 keep their own bytes, so they never share siblings.
  EXPECT_EQ(previous_copy_path("/x/a\xff.enc"), "/x/a\xff.enc.previous");
  EXPECT_NE(previous_copy_path("/x/a\xff"), previous_copy_path("/x/a\xfe"));
  EXPECT_TRUE(staging_temp_path("/x/a\xff").native().starts_with("/x/.a\xff.txn-"));
}

TEST_F(DurableWrite, TargetsWithNamesThatAreNotUtf8StayApart) {
  const fs::path a = dir_ / "a\xff";
  const fs::path b = dir_ / "b\xfe";
  ASSERT_TRUE(write_file_atomically(a, "a1", accept_all));
  ASSERT_TRUE(write_file_atomically(b, "b1", accept_all));
  ASSERT_TRUE(write_file_atomically(a, "a2", accept_all));
  ASSERT_TRUE(write_file_atomically(b, "b2", accept_all));
  EXPECT_EQ(read_file(previous_copy_path(a)), "a1");
  EXPECT_EQ(read_file(previous_copy_path(b)), "b1");
  EXPECT_EQ(names_in(dir_).size(), 4u);
}

TEST_F(DurableWrite, PathWithNulIsAnIoError) {
  const std::string name = (dir_ / "va").native() + std::string("\0lt", 3);
  auto result = write_file_atomically(fs::path(name), "x", accept_all);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, E::Io);
  EXPECT_TRUE(names_in(dir_).empty());
}

TEST_F(DurableWrite, FsyncPath) {
  EXPECT_TRUE(fsync_path(std::nullopt));
  EXPECT_TRUE(fsync_path(dir_));
  write_file(dir_ / "f", "x");
  EXPECT_TRUE(fsync_path(dir_ / "f"));
  EXPECT_EQ(fsync_path(dir_ / "missing").error().code, E::Io);
}

VaultFile sealed_file() {
  auto sealed = create_local_vault_file("{}", "pw", "v-1", "", kTestKdf);
  EXPECT_TRUE(sealed);
  return sealed->file;
}

TEST_F(DurableWrite, VaultFileWriteAndRead) {
  const VaultFile file = sealed_file();
  const fs::path target = dir_ / "vaults" / "vault.enc";
  ASSERT_TRUE(write_vault_file_atomically(target, file));
  EXPECT_EQ(read_file(target), *file.write_json_pretty());
  auto back = read_vault_file(target);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, file);

  VaultFile invalid = file;
  invalid.generation = 0;
  EXPECT_EQ(write_vault_file_atomically(target, invalid).error().code, E::InvalidFormat);
  VaultFile not_utf8 = file;
  not_utf8.display_name = "\xff";
  EXPECT_EQ(write_vault_file_atomically(target, not_utf8).error().code, E::Json);
  EXPECT_EQ(*read_vault_file(target), file);
  EXPECT_FALSE(has_staging_leftovers(target.parent_path()));

  EXPECT_EQ(read_vault_file(dir_ / "missing").error().code, E::Io);
  write_file(dir_ / "junk", "{");
  EXPECT_EQ(read_vault_file(dir_ / "junk").error().code, E::Json);
  write_file(dir_ / "other", *invalid.write_json_pretty());
  EXPECT_EQ(read_vault_file(dir_ / "other").error().code, E::InvalidFormat);
}

// The lending write stores the same bytes as the plain one and hands the
// sealed text back, written or refused, wherever its key's words appear.
TEST_F(DurableWrite, LendingVaultFileWriteStoresTheSameBytes) {
  const VaultFile file = sealed_file();
  VaultFile named = file;
  named.display_name = "\"data_ciphertext\": \"AAAA";
  named.display_name_tag = std::string(64, 'a');
  VaultFile invalid = file;
  invalid.generation = 0;
  VaultFile no_data = file;
  no_data.data_ciphertext.clear();
  struct Case {
    const char* name;
    VaultFile file;
    bool written;
  };
  // A sealed text that JSON must escape is written as the plain write
  // writes it, wherever the character stands in the eight-byte steps.
  const auto escaped = [&](std::size_t at, char c) {
    VaultFile f = file;
    f.data_ciphertext.insert(at, 1, c);
    return f;
  };
  const Case cases[] = {{"sealed", file, true},
                        {"key in a text", named, true},
                        {"refused by the check", invalid, false},
                        {"no sealed text", no_data, true},
                        {"quote", escaped(3, '"'), true},
                        {"backslash", escaped(8, '\\'), true},
                        {"control character", escaped(17, '\x1f'), true},
                        {"past ASCII", escaped(file.data_ciphertext.size() - 2, '\xc3'), false},
                        {"at the end", escaped(file.data_ciphertext.size(), '\n'), true}};
  const fs::path target = dir_ / "vault.enc";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(target, "before");
    VaultFile lent = c.file;
    const auto plain = write_vault_file_atomically(dir_ / "plain.enc", c.file);
    const auto done = write_vault_file_atomically_lending(target, lent);
    EXPECT_EQ(bool(done), c.written);
    EXPECT_EQ(bool(plain), c.written);
    EXPECT_EQ(lent, c.file);
    EXPECT_EQ(read_file(target), c.written ? *c.file.write_json_pretty() : "before");
  }
  EXPECT_FALSE(has_staging_leftovers(dir_));
}

// A large file read into one buffer reads as read_vault_file reads it, its
// sealed text kept in that buffer; a small one the same; a file whose sealed
// text is broken or cut short is refused. A character that is no base64 is
// left to the decryption by both.
TEST_F(DurableWrite, OneBufferReadAgreesWithTheReader) {
  const std::string large_text(400000, 'x');
  auto large =
      create_local_vault_file("{\"n\":\"" + large_text + "\"}", "pw", "v-1", "Home", kTestKdf);
  ASSERT_TRUE(large);
  const std::string bytes = *large->file.write_json_pretty();
  const std::size_t middle = bytes.find("\"data_ciphertext\"") + 200000;
  struct Case {
    const char* name;
    std::string bytes;
    bool read;
    bool reader_reads;
  };
  const Case cases[] = {
      {"large", bytes, true, true},
      {"small", *sealed_file().write_json_pretty(), true, true},
      {"quote inside the sealed text", bytes.substr(0, middle) + "\"" + bytes.substr(middle + 1),
       false},
      {"stray character inside", bytes.substr(0, middle) + "*" + bytes.substr(middle + 1), true,
       true},
      {"cut short", bytes.substr(0, middle), false, false},
      {"member repeated",
       bytes.substr(0, bytes.size() - 2) + ",\n  \"data_ciphertext\": \"QQ==\"\n}", false, false},
  };
  const fs::path target = dir_ / "vault.enc";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(target, c.bytes);
    auto one = read_vault_file_in_one_buffer(target);
    auto reader = read_vault_file(target);
    ASSERT_EQ(bool(one), c.read);
    EXPECT_EQ(bool(reader), c.reader_reads);
    if (one) EXPECT_EQ(*one, *reader);
  }
}

// The hash a write hands back is the installed file's, and only a read-back
// of exactly the bytes written lets it stand: a write that fails or reads back
// other bytes (still a valid file, so the check passes) installs nothing.
TEST_F(DurableWrite, HashedWriteHashesTheInstalledFileOnly) {
  const std::string bytes = *sealed_file().write_json_pretty();
  struct Case {
    const char* name;
    const char* fail_step;  // fails its first call
    bool altered_read_back;
    bool written;
  };
  const Case cases[] = {{"written", nullptr, false, true},
                        {"flush fails", "full_fsync", false, false},
                        {"writeback hint fails", "start_writeback", false, true},
                        {"read back differs", nullptr, true, false}};
  const fs::path target = dir_ / "vault.enc";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(target, "before");
    ScriptedFileOps ops;
    if (c.fail_step) ops.fail_call[c.fail_step] = 1;
    // The first read is the staging file's read-back.
    int reads = 0;
    ops.after_read = [&](const fs::path&, std::string& read) {
      if (c.altered_read_back && reads++ == 0) read.insert(read.size() - 1, " ");
    };
    std::string hash;
    const auto done =
        write_file_atomically_hashed(target, bytes, check_vault_file_bytes, ops, &hash);
    ASSERT_EQ(bool(done), c.written);
    if (!c.written) {
      EXPECT_EQ(read_file(target), "before");
      continue;
    }
    EXPECT_EQ(read_file(target), bytes);
    EXPECT_EQ(hash, sha256_hex(bytes));
  }
  EXPECT_FALSE(has_staging_leftovers(dir_));
}

// A vault file beyond 512 MiB is refused from its size, before it is read:
// the sparse file here would otherwise be read whole and fail as JSON.
TEST_F(DurableWrite, OversizedVaultFileIsRefusedBeforeReading) {
  const fs::path path = dir_ / "huge.enc";
  write_file(path, "{");
  fs::resize_file(path, (std::uintmax_t{512} << 20) + 1);
  auto read = read_vault_file(path);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, E::Io);
  EXPECT_NE(read.error().detail.find("File too large"), std::string::npos) << read.error().detail;
}

TEST_F(DurableWrite, ReadFileAtMost) {
  write_file(dir_ / "five", "12345");
  struct Case {
    fs::path path;
    std::size_t limit;
    int error;
  } cases[] = {
      {dir_ / "five", 4, EFBIG},
      {dir_ / "five", 5, 0},
      {dir_ / "five", 6, 0},
      {dir_ / "missing", 6, ENOENT},
      // No size to check beforehand and no end: stopped while reading.
      {"/dev/zero", 100000, EFBIG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.path << " at most " << c.limit);
    std::string out;
    EXPECT_EQ(read_file_at_most(c.path, c.limit, out), c.error);
    if (c.error == 0) {
      EXPECT_EQ(out, "12345");
    }
  }
}

// The first bytes are shown once, before the rest is read, and the whole is
// what a plain read gives; a file that fails to read shows nothing.
TEST_F(DurableWrite, ReadFileAtMostShowsTheFirstBytesOnce) {
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, kFirstBytes - 1, kFirstBytes,
                           kFirstBytes + 1, 3 * kFirstBytes + 7}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
    const fs::path path = dir_ / "bytes";
    write_file(path, bytes);
    std::string out;
    std::vector<std::string> shown;
    EXPECT_EQ(read_file_at_most(path, size + 1, out,
                                [&](std::string_view first) { shown.emplace_back(first); }),
              0);
    EXPECT_EQ(out, bytes);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], bytes.substr(0, kFirstBytes));
  }
  int calls = 0;
  std::string out;
  EXPECT_EQ(read_file_at_most("/dev/zero", 3 * kFirstBytes, out, [&](auto) { ++calls; }), EFBIG);
  EXPECT_EQ(read_file_at_most(dir_ / "missing", 10, out, [&](auto) { ++calls; }), ENOENT);
  EXPECT_EQ(calls, 1);  // /dev/zero's first bytes came before it was too large
}

// Bytes of a large file, each place's its own, so that a piece read into
// the wrong place or left out shows.
std::string placed_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 131 + i / 4093) % 251);
  }
  return bytes;
}

// Large files are read in pieces on threads: each read gives the file byte
// for byte, whatever the buffer held before, and one past the limit is
// still refused.
TEST_F(DurableWrite, LargeFilesReadByteForByte) {
  const fs::path path = dir_ / "large";
  for (std::size_t size : {kReadInPiecesFrom - 1, kReadInPiecesFrom, kReadInPiecesFrom + 1,
                           3 * kReadInPiecesFrom + 7}) {
    SCOPED_TRACE(size);
    const std::string bytes = placed_bytes(size);
    write_file(path, bytes);
    std::string out(size + 4096, 'Z');
    EXPECT_EQ(read_file_at_most(path, size, out), 0);
    EXPECT_TRUE(out == bytes);
    out.assign(size / 2, 'Z');
    EXPECT_EQ(FileOps().read_file(path, out), 0);
    EXPECT_TRUE(out == bytes);
    EXPECT_EQ(read_file_at_most(path, size - 1, out), EFBIG);
  }
  std::string out;
  EXPECT_EQ(FileOps().read_file(dir_ / "missing", out), ENOENT);
}

// Cuts the staging file short at its flush, as a disk that lost its end.
class CuttingOps : public FileOps {
 public:
  explicit CuttingOps(std::size_t cut) : cut_(cut) {}
  int full_fsync(int fd) override {
    struct stat st;
    if (!cut_done_ && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      cut_done_ = true;
      const off_t size = st.st_size > static_cast<off_t>(cut_) ? st.st_size - cut_ : 0;
      if (::ftruncate(fd, size) != 0) return errno;
    }
    return FileOps::full_fsync(fd);
  }

 private:
  std::size_t cut_;
  bool cut_done_ = false;
};

// The read-back goes into the buffer that held the bytes written, so what
// is checked must be only what was read: a staging file cut short fails
// the write, small or large, and the target stays as it was.
TEST_F(DurableWrite, LendingWriteOfAFileCutShortFails) {
  auto large = create_local_vault_file("{\"n\":\"" + std::string(std::size_t{9} << 20, 'x') + "\"}",
                                       "pw", "v-1", "", kTestKdf);
  ASSERT_TRUE(large);
  const fs::path target = dir_ / "vault.enc";
  for (const VaultFile& file : {sealed_file(), large->file}) {
    for (std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{4096}, ~std::size_t{0}}) {
      SCOPED_TRACE(::testing::Message() << file.data_ciphertext.size() << " cut " << cut);
      write_file(target, "before");
      CuttingOps ops(cut);
      VaultFile lent = file;
      std::string hash;
      EXPECT_FALSE(write_vault_file_atomically_lending(target, lent, ops, &hash));
      EXPECT_EQ(read_file(target), "before");
    }
  }
  EXPECT_FALSE(has_staging_leftovers(dir_));
}

// What the writeback hints saw, in order among the writes and flushes.
class HintingOps : public FileOps {
 public:
  struct Hint {
    std::uint64_t offset;
    std::uint64_t size;
    std::size_t written_before;  // bytes written when the hint came
    std::size_t fsyncs_before;
  };
  int write_some(int fd, const char* data, std::size_t size, std::size_t& written) override {
    const int e = FileOps::write_some(fd, data, size, written);
    if (e == 0) total_written += written;
    return e;
  }
  int start_writeback(int fd, std::uint64_t offset, std::uint64_t size) override {
    hints.push_back({offset, size, total_written, fsyncs});
    if (hints.size() == fail_call || fail_call == kEvery) return error;
    return FileOps::start_writeback(fd, offset, size);
  }
  int full_fsync(int fd) override {
    ++fsyncs;
    return FileOps::full_fsync(fd);
  }
  static constexpr std::size_t kEvery = ~std::size_t{0};
  std::size_t fail_call = 0;  // from 1; 0 for none
  int error = 0;
  std::vector<Hint> hints;
  std::size_t total_written = 0;
  std::size_t fsyncs = 0;
};

// A large file is written a chunk at a time, each chunk's writeback started
// once it is written, and the whole file is still flushed after the last
// one; a hint that fails (or that the system has no call for) changes
// nothing of the write.
TEST_F(DurableWrite, LargeWritesStartWritebackPerChunkAndStillFlushWhole) {
  const std::string bytes = placed_bytes(2 * kWritebackChunk + 12345);
  struct Case {
    const char* name;
    std::size_t fail_call;
    int error;
  };
  const Case cases[] = {{"hints taken", 0, 0},
                        {"first hint fails", 1, EIO},
                        {"last hint fails", 3, EIO},
                        {"no such call", HintingOps::kEvery, ENOSYS}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir_ / c.name / "vault.enc";
    HintingOps ops;
    ops.fail_call = c.fail_call;
    ops.error = c.error;
    ASSERT_TRUE(write_file_atomically(target, bytes, accept_all, ops));
    EXPECT_TRUE(read_file(target) == bytes);
    ASSERT_EQ(ops.hints.size(), 3u);
    std::uint64_t at = 0;
    for (const HintingOps::Hint& hint : ops.hints) {
      EXPECT_EQ(hint.offset, at);
      EXPECT_EQ(hint.written_before, at + hint.size) << "a hint follows its chunk's write";
      EXPECT_EQ(hint.fsyncs_before, 0u) << "the flush comes after the last chunk";
      at += hint.size;
    }
    EXPECT_EQ(ops.hints[0].size, kWritebackChunk);
    EXPECT_EQ(at, bytes.size());
    // The staging file's flush, then its folder's.
    EXPECT_EQ(ops.fsyncs, 2u);
    EXPECT_FALSE(has_staging_leftovers(target.parent_path()));
  }
}

// The system's hint answers 0 for a file's range and an error, without
// harm, for what it cannot start.
TEST_F(DurableWrite, WritebackHintOfTheSystem) {
  write_file(dir_ / "f", "bytes");
  FileOps ops;
  int fd = -1;
  ASSERT_EQ(ops.open_read_only(dir_ / "f", fd), 0);
  EXPECT_EQ(ops.start_writeback(fd, 0, 5), 0);
  (void)ops.close(fd);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  EXPECT_EQ(ops.start_writeback(ends[1], 0, 1), ESPIPE);
  ::close(ends[0]);
  ::close(ends[1]);
  EXPECT_EQ(ops.start_writeback(-1, 0, 1), EBADF);
}

TEST_F(DurableWrite, DownloadedBytesMatch) {
  const VaultFile file = sealed_file();
  const std::string bytes = *file.write_json_pretty();
  EXPECT_TRUE(vault_file_bytes_match(bytes, file, bytes));
  EXPECT_EQ(vault_file_bytes_match(bytes, file, bytes + " ").error().code, E::InvalidFormat);
  VaultFile other = file;
  other.generation = 2;
  EXPECT_EQ(vault_file_bytes_match(bytes, other, bytes).error().code, E::InvalidFormat);
  other = file;
  other.server_share_version = 1;
  EXPECT_EQ(vault_file_bytes_match(bytes, other, bytes).error().code, E::InvalidFormat);
  EXPECT_EQ(vault_file_bytes_match("nope", file, "nope").error().code, E::Json);
  VaultFile invalid = file;
  invalid.kdf = "scrypt";
  const std::string invalid_bytes = *invalid.write_json_pretty();
  EXPECT_EQ(vault_file_bytes_match(invalid_bytes, invalid, invalid_bytes).error().code,
            E::UnsupportedKdf);
}

}  // namespace
}  // namespace quillmar
