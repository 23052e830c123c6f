/*
 * Checks how text typed or stored as a vault path becomes a file location, and how the folders
 * around it are found, created and made private. Resolving a path is kept apart from preparing it:
 * lookups touch nothing on disk, while preparing may copy a file from the current directory into
 * the vault folder. The tests therefore change HOME and the current directory, both shared by the
 * whole process, and the fixture puts the directory back afterwards. The last tests cover which
 * home folder is chosen when the usual sources are empty.
 */
#include "storage/app_dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "storage_support.h"

namespace quillmar {
namespace {

using namespace quillmar::testing;

// HOME points into the test's directory; the current directory is restored.
class AppDirs : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    home_ = dir_ / "home";
    fs::create_directories(home_);
    env_.emplace("HOME", home_.string());
    cwd_ = fs::current_path();
  }
  // A test may have moved into a folder under dir_, so the process leaves it before the base class
  // finishes; later tests would otherwise inherit that directory.
  void TearDown() override {
    fs::current_path(cwd_);
    env_.reset();
    TempDirTest::TearDown();
  }
  fs::path data() const { return home_ / ".local" / "share" / "Quillmar"; }
  fs::path vaults() const { return data() / "vaults"; }

  fs::path home_;
  fs::path cwd_;
  std::optional<ScopedEnv> env_;
};

TEST_F(AppDirs, Locations) {
  EXPECT_EQ(*home_dir(), home_);
  EXPECT_EQ(app_data_dir(), data());
  EXPECT_EQ(app_cache_dir(), home_ / ".cache" / "Quillmar");
  EXPECT_EQ(app_logs_dir(), home_ / ".local" / "state" / "Quillmar");
  EXPECT_EQ(work_db_dir(), data() / "workdb");
  EXPECT_EQ(local_vault_dir(), vaults());
  EXPECT_EQ(default_vault_file(), vaults() / "vault.enc");
  // Runs after every location above has been computed, so a function that created its folder as a
  // side effect would show up here.
  EXPECT_TRUE(fs::is_empty(home_)) << "computing paths creates nothing";
}

TEST_F(AppDirs, ResolveTable) {
  struct Case {
    std::string input;
    std::string expected;  // a name in the vault folder, or an absolute path
  };
  // Outer white space goes first, including the wide U+3000. An absolute path is then kept as it
  // is, colon included. Otherwise only the last component counts, with its outer dots stripped and
  // forbidden or control characters turned into underscores: "  My:Vault?.enc  " becomes
  // My_Vault_.enc. Nothing left, or invalid UTF-8, gives vault.enc. Trimming is not repeated after
  // the dots go, so ". ." ends as a single space.
  const Case cases[] = {
      {"", "vault.enc"},
      {"  \t ", "vault.enc"},
      {"  My:Vault?.enc  ", "My_Vault_.enc"},
      {"..secret..", "secret"},
      {"...", "vault.enc"},
      {"/Users/x/My:Vault.enc", "/Users/x/My:Vault.enc"},
      {"  /abs/v.enc ", "/abs/v.enc"},
      {"~/v.enc", "v.enc"},
      {"a/b/c.enc", "c.enc"},
      {"a/b/", "b"},
      {"a/b/.", "b"},
      {"a/..", "vault.enc"},
      {".", "vault.enc"},
      {"x\ty", "x_y"},
      {"a*b\"c<d>e|f\\g", "a_b_c_d_e_f_g"},
      {"a\u0085b", "a_b"},
      {"a\x7f"
       "b",
       "a_b"},
      {"\u3000名前.enc\u3000", "名前.enc"},
      {"é.enc", "é.enc"},
      {"a\xff.enc", "vault.enc"},
      {". .", " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const fs::path expected =
        c.expected.starts_with("/") ? fs::path(c.expected) : vaults() / c.expected;
    // The three functions must agree on every row, since the page and the storage code would
    // otherwise name different files for the same input.
    EXPECT_EQ(resolve_vault_path(c.input), expected);
    EXPECT_EQ(resolved_vault_path(c.input), expected.string());
    EXPECT_EQ(prepare_selected_vault_path(c.input), expected.string());
  }
}

TEST_F(AppDirs, LegacyFileInTheCurrentDirectory) {
  const fs::path cwd = dir_ / "cwd";
  fs::create_directories(cwd);
  write_file(cwd / "old.enc", "legacy bytes");
  fs::current_path(cwd);

  // The bare name is found in the current directory although the vault folder does not exist yet.
  // The resolved path below still names the vault folder, which is where the file will end up.
  EXPECT_TRUE(vault_exists("old.enc"));
  EXPECT_TRUE(vault_exists(" old.enc "));
  EXPECT_FALSE(vault_exists("missing.enc"));
  EXPECT_FALSE(vault_exists((cwd / "missing.enc").string()));
  EXPECT_EQ(resolved_vault_path("old.enc"), (vaults() / "old.enc").string());
  EXPECT_EQ(prepare_selected_vault_path("old.enc"), (vaults() / "old.enc").string());
  EXPECT_FALSE(fs::exists(vaults())) << "the page's lookups copy nothing";

  // This is the step that copies: it creates the vault folder, writes the file with mode 0600 and
  // returns the new location.
  auto prepared = prepare_vault_path("old.enc");
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(*prepared, vaults() / "old.enc");
  EXPECT_EQ(read_file(*prepared), "legacy bytes");
  EXPECT_EQ(mode_of(*prepared), 0600u);
  EXPECT_TRUE(fs::exists(cwd / "old.enc")) << "the legacy file stays";

  // With the original gone, only the copy can satisfy the next lookups.
  fs::remove(cwd / "old.enc");
  EXPECT_TRUE(vault_exists("old.enc")) << "now found through the vault folder";
  EXPECT_EQ(*prepare_vault_path("old.enc"), vaults() / "old.enc");
}

TEST_F(AppDirs, PrepareFailures) {
  const fs::path cwd = dir_ / "cwd";
  fs::create_directories(cwd);
  write_file(cwd / "old.enc", "legacy");
  fs::current_path(cwd);
  // The data folder cannot be made: a file stands where .local should be.
  write_file(home_ / ".local", "");
  EXPECT_EQ(prepare_vault_path("old.enc").error(), "vault_data_dir_create_failed");
  EXPECT_EQ(default_vault_path().error(), "无法创建本机保险箱目录");
  // No file of this name exists in the current directory, so there is nothing to copy and the
  // blocked data folder does not matter.
  EXPECT_EQ(*prepare_vault_path("new.enc"), vaults() / "new.enc") << "nothing to migrate";
  fs::remove(home_ / ".local");

  // A directory where the copy should go.
  fs::create_directories(vaults() / "old.enc" / "inside");
  // The vault folder can be made now, so the failure comes from the copy and carries a different
  // code from the one above.
  EXPECT_EQ(prepare_vault_path("old.enc").error(), "vault_file_migrate_failed");

  // A bare file name has no parent folder, which counts as success with nothing to create.
  EXPECT_EQ(create_parent_dir_for_vault("bare.enc").has_value(), true);
  EXPECT_TRUE(create_parent_dir_for_vault(dir_ / "x" / "y" / "v.enc"));
  EXPECT_TRUE(fs::is_directory(dir_ / "x" / "y"));
  write_file(dir_ / "file", "");
  EXPECT_EQ(create_parent_dir_for_vault(dir_ / "file" / "v.enc").error(),
            "vault_data_dir_create_failed");
}

TEST_F(AppDirs, DefaultVaultPathCreatesTheFolder) {
  auto path = default_vault_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (vaults() / "vault.enc").string());
  EXPECT_TRUE(fs::is_directory(vaults()));
  EXPECT_FALSE(fs::exists(vaults() / "vault.enc"));
}

TEST_F(AppDirs, RestrictPermissionsRecursively) {
  const fs::path root = dir_ / "tree";
  fs::create_directories(root / "sub" / "deeper");
  write_file(root / "a.txt", "a");
  write_file(root / "sub" / "deeper" / "b.txt", "b");
  write_file(dir_ / "outside.txt", "o");
  fs::permissions(dir_ / "outside.txt", fs::perms(0644));
  fs::create_symlink(dir_ / "outside.txt", root / "link");
  // The modes are set explicitly because those given at creation depend on the umask. Each is
  // looser than the result expected below, so an unchanged mode would fail.
  fs::permissions(root, fs::perms(0755));
  fs::permissions(root / "sub", fs::perms(0775));
  fs::permissions(root / "a.txt", fs::perms(0666));

  ASSERT_TRUE(restrict_permissions_recursively(root));
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(root / "sub"), 0700u);
  EXPECT_EQ(mode_of(root / "sub" / "deeper"), 0700u);
  EXPECT_EQ(mode_of(root / "a.txt"), 0600u);
  EXPECT_EQ(mode_of(root / "sub" / "deeper" / "b.txt"), 0600u);
  EXPECT_EQ(mode_of(dir_ / "outside.txt"), 0644u) << "links are not followed";

  // A missing root is a success, and so is a root that is a plain file, whose mode stays as it
  // was.
  EXPECT_TRUE(restrict_permissions_recursively(dir_ / "missing"));
  EXPECT_TRUE(restrict_permissions_recursively(dir_ / "outside.txt"));
  EXPECT_EQ(mode_of(dir_ / "outside.txt"), 0644u);
}

TEST_F(AppDirs, PathTextIsLossyUtf8) { EXPECT_EQ(path_text(fs::path("/a/\xff/é")), "/a/\uFFFD/é"); }

TEST_F(AppDirs, HomeChoice) {
  const fs::path temp = dir_ / "tmp";
  fs::create_directories(temp);
  EXPECT_EQ(*choose_home_dir("/from/env", "/from/account", temp), "/from/env");
  EXPECT_EQ(*choose_home_dir("", "/from/account", temp), "/from/account");
  EXPECT_FALSE(fs::exists(temp / "Quillmar-user"));

  // This mask would cut a plain 0700 creation down to 0500, so the expected 0700 shows that the
  // mode is set separately. The old mask is restored before any assertion can leave the test.
  const ::mode_t old_mask = ::umask(0277);  // the stand-in gets 0700 whatever the umask
  auto made = choose_home_dir("", "", temp);
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, temp / "Quillmar-user");
  EXPECT_TRUE(fs::is_directory(*made));
  EXPECT_EQ(mode_of(*made), 0700u);
  EXPECT_TRUE(choose_home_dir("", "", temp)) << "an existing private one is reused";
}

TEST_F(AppDirs, UnsafeStandInHomeIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& stand_in)> make;
    const char* reason;
  };
  const Case cases[] = {
      {"open mode",
       [](const fs::path& p) {
         fs::create_directory(p);
         fs::permissions(p, fs::perms(0755));
       },
       "has mode 0755"},
      {"symbolic link to a private directory",
       [](const fs::path& p) {
         fs::create_directory(p.parent_path() / "real");
         fs::permissions(p.parent_path() / "real", fs::perms(0700));
         // The link's target is itself a private folder, so the refusal can only be due to the
         // link.
         fs::create_directory_symlink(p.parent_path() / "real", p);
       },
       "is a symbolic link"},
      {"regular file", [](const fs::path& p) { write_file(p, ""); }, "is not a directory"},
      {"another user's",
       [](const fs::path& p) {
         fs::create_directory(p);
         fs::permissions(p, fs::perms(0700));
         // The skip returns from this lambda only, and the loop looks for it afterwards. The
         // skipped state then lasts for the rest of the test, so this row has to stay last or the
         // rows after it would not be checked.
         if (::chown(p.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "needs root to give it away";
       },
       "belongs to another user"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path temp = dir_ / ("tmp" + std::to_string(index++));
    fs::create_directories(temp);
    c.make(temp / "Quillmar-user");
    if (::testing::Test::IsSkipped()) continue;
    auto home = choose_home_dir("", "", temp);
    ASSERT_FALSE(home);
    EXPECT_NE(home.error().find(c.reason), std::string::npos) << home.error();
    EXPECT_NE(home.error().find("set HOME"), std::string::npos) << home.error();
  }
}

}  // namespace
}  // namespace quillmar
