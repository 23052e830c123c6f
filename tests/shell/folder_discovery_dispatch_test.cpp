// The folder's vaults while other machines' files sit in the folder: huge
// sparse files, files another process holds the lock of, a link in place of
// the coordination folder. The page lists the folder every 10 s, and takes
// or deletes a vault there when the user asks; no other command may wait
// behind any of them.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "file_support.h"
#include "shell_fixture.h"
#include "vault/command_support.h"

namespace quillmar::testing {
// Named, not anonymous: a unity build compiles it with the other dispatch tests.
namespace folder_discovery_dispatch {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A functional bound on waiting behind another command, not a speed figure:
// a command that waits for the listing waits seconds.
constexpr auto kBeside = 200ms;

// Another process holding the lock files exclusively until destroyed.
class LockHolder {
 public:
  explicit LockHolder(const std::vector<fs::path>& locks) {
    std::vector<std::string> names;
    for (const auto& lock : locks) names.push_back(lock.string());
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      for (const auto& name : names) {
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      }
      (void)!::write(ready[1], "x", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    held_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~LockHolder() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

class FolderDiscoveryDispatch : public VaultCommandTest {
 protected:
  void SetUp() override {
    VaultCommandTest::SetUp();
    drive_ = dir_ / "drive";
    fs::create_directories(drive_);
    env_.emplace("QUILLMAR_CLOUD_DRIVE_DIR", drive_.string());
    AppOptions options;
    options.paths = temp_app_paths(dir_ / "app");
    app_ = std::make_unique<Application>(shell_, std::move(options));
    slot_->save_steps = app_->vault.save_steps;
    **app_->vault.session.lock() = std::move(slot_);
    // The open vault published: the folder's one real vault.
    auto on = invoke_on(*app_, "apple_sync_set_enabled", R"({"enabled":true,"displayName":"家"})");
    ASSERT_TRUE(on.resolved) << on.json;
  }
  void TearDown() override {
    app_.reset();
    env_.reset();
    VaultCommandTest::TearDown();
  }

  fs::path vaults() const { return drive_ / "Documents/Quillmar/Vaults"; }
  fs::path coordination() const { return drive_ / ".quillmar-coordination"; }
  static bool lists_the_vault(const InvokeAnswer& answer) {
    return answer.resolved &&
           answer.json.rfind(R"([{"vault_id":"vault-under-test","display_name":"家",)", 0) == 0 &&
           answer.json.find("},{") == std::string::npos;
  }

  fs::path drive_;
  std::optional<ScopedEnv> env_;
  FakeDesktopShell shell_;
  std::unique_ptr<Application> app_;
};

TEST_F(FolderDiscoveryDispatch, PlantedAndLockedFilesNeverHoldAnotherCommand) {
  // Eight sparse files just under the size cap, and three small copies of
  // the vault whose lock another process holds.
  for (int i = 0; i < 8; ++i) {
    const fs::path path = vaults() / ("sparse-" + std::to_string(i) + ".enc");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{500} << 20), 0);
    ::close(fd);
  }
  const std::string bytes = read_file(vaults() / "vault-under-test.enc");
  std::vector<fs::path> locks;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "held-" + std::to_string(i) + ".enc";
    write_file(vaults() / name, bytes);
    locks.push_back(coordination() / (name + ".lock"));
  }
  fs::create_directories(coordination());
  LockHolder holder(locks);
  ASSERT_TRUE(holder.held());

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    PendingCall listing(*app_, "apple_sync_discover_vaults", "{}");
    std::this_thread::sleep_for(20ms);
    auto generated = answer_within(*app_, "generate_secure_password", kGeneratorArgs, kBeside);
    EXPECT_TRUE(generated && generated->resolved);
    auto records = answer_within(*app_, "get_records", "{}", kBeside);
    EXPECT_TRUE(records && records->resolved);
    // The held files' waits are bounded: the listing itself comes within seconds.
    auto found = listing.within(5s);
    ASSERT_TRUE(found) << "the listing waited on the held files";
    EXPECT_TRUE(lists_the_vault(*found)) << found->json;
  }
}

// Taking a vault from the folder and deleting it there wait a bounded time
// for each held copy, beside the page's other calls, and say which copy was
// held.
TEST_F(FolderDiscoveryDispatch, ImportAndDeleteBesideHeldFilesNeverHoldAnotherCommand) {
  for (int i = 0; i < 4; ++i) {
    const fs::path path = vaults() / ("sparse-" + std::to_string(i) + ".enc");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{500} << 20), 0);
    ::close(fd);
  }
  const std::string main_name = "vault-under-test.enc";
  const std::string bytes = read_file(vaults() / main_name);
  std::vector<std::string> held_names;
  std::vector<fs::path> locks;
  for (int i = 2; i < 5; ++i) {
    held_names.push_back("vault-under-test " + std::to_string(i) + ".enc");
    write_file(vaults() / held_names.back(), bytes);
    locks.push_back(coordination() / (held_names.back() + ".lock"));
  }
  fs::create_directories(coordination());
  const std::string import_args = R"({"vaultId":"vault-under-test","vaultPath":"",)"
                                  R"("knownVaultPaths":[")" +
                                  path_.string() + R"("]})";

  // Runs `command` beside the page's other calls; its answer within seconds.
  const auto beside = [&](const std::string& command, const std::string& args) {
    PendingCall call(*app_, command, args);
    std::this_thread::sleep_for(20ms);
    auto generated = answer_within(*app_, "generate_secure_password", kGeneratorArgs, kBeside);
    EXPECT_TRUE(generated && generated->resolved) << command;
    auto records = answer_within(*app_, "get_records", "{}", kBeside);
    EXPECT_TRUE(records && records->resolved) << command;
    auto answer = call.within(10s);
    EXPECT_TRUE(answer) << command << " waited on the held files";
    return answer.value_or(InvokeAnswer{});
  };
  const auto names_as_held = [](const InvokeAnswer& answer, const std::string& name) {
    return answer.json.find(name + "（另一个程序正在使用它）") != std::string::npos;
  };

  {
    // The held duplicates are passed by: the readable main copy decides.
    LockHolder holder(locks);
    ASSERT_TRUE(holder.held());
    auto imported = beside("apple_sync_import_vault", import_args);
    EXPECT_TRUE(imported.resolved) << imported.json;
    EXPECT_NE(imported.json.find(R"("action":"kept_local")"), std::string::npos) << imported.json;
  }
  {
    // Every copy held: the answer names them, not "not synced yet".
    std::vector<fs::path> all = locks;
    all.push_back(coordination() / (main_name + ".lock"));
    LockHolder holder(all);
    ASSERT_TRUE(holder.held());
    auto imported = beside("apple_sync_import_vault", import_args);
    EXPECT_FALSE(imported.resolved);
    EXPECT_TRUE(names_as_held(imported, main_name)) << imported.json;
    for (const auto& name : held_names) EXPECT_TRUE(names_as_held(imported, name)) << name;
  }
  {
    // The checked copy goes, the held ones stay and are named as held.
    LockHolder holder(locks);
    ASSERT_TRUE(holder.held());
    auto deleted = beside("apple_sync_delete_vault", R"({"vaultId":"vault-under-test"})");
    EXPECT_FALSE(deleted.resolved);
    for (const auto& name : held_names) {
      EXPECT_TRUE(names_as_held(deleted, name)) << deleted.json;
      EXPECT_TRUE(fs::exists(vaults() / name)) << name;
    }
    EXPECT_FALSE(fs::exists(vaults() / main_name));
  }
  // Let go, the rest is deleted.
  auto deleted = invoke_on(*app_, "apple_sync_delete_vault", R"({"vaultId":"vault-under-test"})");
  EXPECT_EQ(deleted, (InvokeAnswer{true, "null"}));
  for (const auto& name : held_names) EXPECT_FALSE(fs::exists(vaults() / name)) << name;
}

// The settings page names the folder in use from the status answer, also
// one that does not exist (yet); the passes' answers carry no folder.
TEST_F(FolderDiscoveryDispatch, TheStatusNamesTheFolderInUse) {
  const auto folder_of = [](const InvokeAnswer& answer) {
    const std::string key = R"("folder_path":")";
    const auto at = answer.json.find(key);
    if (at == std::string::npos) return std::string("(none)");
    return answer.json.substr(at + key.size(),
                              answer.json.find('"', at + key.size()) - at - key.size());
  };
  auto status = invoke_on(*app_, "apple_sync_status");
  ASSERT_TRUE(status.resolved) << status.json;
  EXPECT_EQ(folder_of(status), drive_.string());
  EXPECT_NE(status.json.find(R"("available":true)"), std::string::npos) << status.json;
  auto pass = invoke_on(*app_, "apple_sync_now", R"({"displayName":"家"})");
  ASSERT_TRUE(pass.resolved) << pass.json;
  EXPECT_EQ(folder_of(pass), "(none)") << pass.json;

  const fs::path elsewhere = dir_ / "not made yet";
  env_.emplace("QUILLMAR_CLOUD_DRIVE_DIR", elsewhere.string());
  status = invoke_on(*app_, "apple_sync_status");
  ASSERT_TRUE(status.resolved) << status.json;
  EXPECT_EQ(folder_of(status), elsewhere.string());
  EXPECT_NE(status.json.find(R"("available":false)"), std::string::npos) << status.json;
  EXPECT_FALSE(fs::exists(elsewhere));
}

TEST_F(FolderDiscoveryDispatch, ALinkAtTheCoordinationFolderIsNamed) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  fs::remove_all(coordination());
  fs::create_directory_symlink(outside, coordination());

  const std::string named = "同步文件夹中的 " + coordination().string() +
                            " 应是 Quillmar 的协调文件夹，现在是一个链接：请移走或删除这个链接，"
                            "之后会自动继续同步";
  auto found = invoke_on(*app_, "apple_sync_discover_vaults");
  EXPECT_EQ(found, (InvokeAnswer{false, "\"" + named + "\""}));
  auto pass = invoke_on(*app_, "apple_sync_now", R"({"displayName":"家"})");
  EXPECT_EQ(pass, (InvokeAnswer{false, "\"" + named + "\""}));
  EXPECT_TRUE(fs::is_empty(outside));

  // Once the link goes, both go on by themselves.
  fs::remove(coordination());
  EXPECT_TRUE(lists_the_vault(invoke_on(*app_, "apple_sync_discover_vaults")));
  auto resumed = invoke_on(*app_, "apple_sync_now", R"({"displayName":"家"})");
  EXPECT_TRUE(resumed.resolved) << resumed.json;
}

}  // namespace folder_discovery_dispatch
}  // namespace quillmar::testing
