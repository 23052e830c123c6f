// The host's own rules in process: host mode from argv[0], the caller's
// origin, where the bridge socket lives and who may answer on it; and the
// host program's dynamic dependencies.
#include "browser_integration/native_host.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "browser_integration/bridge_socket.h"
#include "file_support.h"

namespace quillmar {
namespace {
namespace fs = std::filesystem;
using quillmar::testing::ScopedEnv;
using quillmar::testing::TempDirTest;

TEST(NativeHostMode, FileStemOfArgvZero) {
  const struct {
    std::string argv0;
    bool host;
  } cases[] = {
      {"quillmar-browser-host", true},
      {"/opt/Quillmar/quillmar-browser-host", true},
      {"./quillmar-browser-host.exe", true},
      {"quillmar-browser-host.", true},  // an empty extension is still one
      {"/usr/lib/quillmar/quillmar-browser-host.bin", true},
      {"my-quillmar-browser-host", false},
      {"quillmar-browser-host-2", false},
      {"quillmar-browser-host.tar.gz", false},  // only the last extension goes
      {".quillmar-browser-host", false},        // its only dot begins it: no extension
      {"Quillmar-Browser-Host", false},
      {"/opt/quillmar-browser-host/", false},
      {"/opt/quillmar-browser-host/corvantel-vault", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_native_host_process(c.argv0), c.host) << c.argv0;
  }
}

TEST(NativeHostOrigin, ExtensionIdOfTheCallerOrigin) {
  const std::string scheme = "chrome-extension://";
  const struct {
    std::string origin;
    std::optional<std::string> id;
  } cases[] = {
      {scheme + std::string(15, 'a') + "/", std::nullopt},
      {scheme + std::string(16, 'a') + "/", std::string(16, 'a')},
      {scheme + std::string(64, 'z') + "/", std::string(64, 'z')},
      {scheme + std::string(65, 'a') + "/", std::nullopt},
      {scheme + "abcdefghij0123456789/", "abcdefghij0123456789"},
      {scheme + "abcdefghijklmnoP/", std::nullopt},
      {scheme + "abcdefghijklmnop", std::nullopt},
      {scheme + "abcdefghijklmnop//", std::nullopt},
      {scheme + "abcdefghijklmnop/x", std::nullopt},
      {scheme + "abcdefghijklmnop/ ", std::nullopt},
      {scheme + "abcdefgh-jklmnop/", std::nullopt},
      {"Chrome-extension://abcdefghijklmnop/", std::nullopt},
      {"moz-extension://abcdefghijklmnop/", std::nullopt},
      {" chrome-extension://abcdefghijklmnop/", std::nullopt},
      {scheme, std::nullopt},
      {scheme + "/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto id = extension_id_of_origin(c.origin);
    EXPECT_EQ(id.has_value(), c.id.has_value()) << c.origin;
    if (id && c.id) {
      EXPECT_EQ(*id, *c.id);
    }
  }
}

// A listening socket at `path`; `path` must fit.
platform::UniqueFd listen_for_native_host_test(const fs::path& path) {
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 4) != 0) {
    return platform::UniqueFd();
  }
  return fd;
}

class BridgeSocketPlace : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    runtime_ = dir_ / "run";
    home_ = dir_ / "home";
    ASSERT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(runtime_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
  }
  fs::path runtime_;
  fs::path home_;
};

TEST_F(BridgeSocketPlace, RuntimeDirectoryFirstThenTheDataDirectory) {
  EXPECT_EQ(choose_bridge_socket_path("/run/user/1000", "/h/Quillmar"),
            fs::path("/run/user/1000/quillmar/browser-bridge.sock"));
  EXPECT_EQ(choose_bridge_socket_path("", "/h/Quillmar"),
            fs::path("/h/Quillmar/browser-bridge.sock"));
  EXPECT_EQ(choose_bridge_socket_path("", ""), fs::path());

  ScopedEnv home("HOME", home_.string());
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", runtime_.string());
    EXPECT_EQ(bridge_socket_path(), runtime_ / "quillmar" / "browser-bridge.sock");
  }
  const fs::path data_socket = home_ / ".local" / "share" / "Quillmar" / "browser-bridge.sock";
  {
    ASSERT_EQ(::chmod(runtime_.c_str(), 0750), 0);  // no longer private
    ScopedEnv runtime("XDG_RUNTIME_DIR", runtime_.string());
    EXPECT_EQ(bridge_socket_path(), data_socket);
  }
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(bridge_socket_path(), data_socket);
}

TEST_F(BridgeSocketPlace, ConnectsOnlyWhereSomeoneOfThisUserListens) {
  ScopedEnv home("HOME", home_.string());
  ScopedEnv runtime("XDG_RUNTIME_DIR", runtime_.string());
  auto missing = connect_bridge_socket();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "desktop_not_running");

  ASSERT_EQ(::mkdir((runtime_ / "quillmar").c_str(), 0700), 0);
  const fs::path path = bridge_socket_path();
  {
    platform::UniqueFd listener = listen_for_native_host_test(path);
    ASSERT_TRUE(listener.valid());
    auto connected = connect_bridge_socket();
    ASSERT_TRUE(connected) << connected.error();
    EXPECT_TRUE(connected->valid());
  }
  // The listener is gone; its socket file stays behind.
  ASSERT_TRUE(fs::exists(path));
  auto refused = connect_bridge_socket();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "desktop_not_running");
}

TEST_F(BridgeSocketPlace, ADeepHomeDoesNotFitTheAddress) {
  // Without a runtime directory the data directory holds the socket; below a
  // deep home its path is longer than an address may be.
  const fs::path deep = home_ / std::string(60, 'h');
  ASSERT_TRUE(fs::create_directories(deep / ".local" / "share" / "Quillmar"));
  ScopedEnv home("HOME", deep.string());
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  const fs::path path = bridge_socket_path();
  EXPECT_FALSE(platform::fits_socket_address(path));
  auto connected = connect_bridge_socket();
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(), "desktop_not_running");
}

// The lines of `command`'s standard output.
std::vector<std::string> output_lines_of(const std::string& command) {
  std::vector<std::string> lines;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return lines;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) lines.emplace_back(line);
  ::pclose(pipe);
  return lines;
}

TEST(NativeHostProgram, NoWindowToolkitAmongItsLibraries) {
  const std::vector<std::string> needed =
      output_lines_of("readelf -d '" QUILLMAR_HOST_BINARY "' 2>/dev/null | grep NEEDED");
  ASSERT_FALSE(needed.empty()) << "readelf found no NEEDED entries in " QUILLMAR_HOST_BINARY;
  bool secret_store = false;
  for (const std::string& line : needed) {
    for (const char* toolkit : {"gtk", "gdk", "webkit", "javascriptcore", "soup"}) {
      EXPECT_EQ(line.find(toolkit), std::string::npos) << line;
    }
    if (line.find("libsecret") != std::string::npos) secret_store = true;
  }
  EXPECT_TRUE(secret_store);  // the list is the real one
}

}  // namespace
}  // namespace quillmar
