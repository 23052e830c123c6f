// The native-messaging manifests: ids, the host program's place and
// checks, the document byte for byte, the comparison, removal and the
// durable write under them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "browser_integration/registration/manifest.h"
#include "browser_paths_support.h"
#include "file_support.h"
#include "storage/scripted_file_ops.h"

namespace quillmar {
namespace {
namespace fs = std::filesystem;
using quillmar::testing::BrowserPathsTest;
using quillmar::testing::mode_of;
using quillmar::testing::names_in;
using quillmar::testing::read_file;
using quillmar::testing::ScopedEnv;
using quillmar::testing::ScriptedFileOps;
using quillmar::testing::write_file;

// Pins the rules for native-messaging manifests, from the id syntax to the bytes on disk. A
// manifest's place follows from the browser key and the home folder, and the host program's from
// the running executable's folder. The writer checks the host, then the ids, then writes the
// document; the currency check parses the file again and compares it with the same inputs. The
// last test works below all this, on the durable write itself, with file operations scripted to
// fail.
const std::string kManifestIdC(32, 'c');
const std::string kManifestIdD(32, 'd');

// The slash at the end is part of the origin: a manifest entry without it does not count as the
// same.
std::string manifest_origin(const std::string& id) { return "chrome-extension://" + id + "/"; }

class RegistrationManifestTest : public BrowserPathsTest {
 protected:
  fs::path chrome() const { return native_host_manifest_path(paths_, "chrome"); }
};

// An id is exactly 32 letters from a to p. The rows sit at the edges: p passes and q does not, and
// 31 or 33 letters fail. The rows with a space or the byte \xc3 are 32 bytes long, so it is the
// character that is refused, not the length.
TEST(RegistrationManifestIds, Syntax) {
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {std::string(default_browser_extension_id()), true},
      {std::string(32, 'a'), true},
      {std::string(32, 'p'), true},
      {"abcdefghijklmnopabcdefghijklmnop", true},
      {std::string(31, 'a'), false},
      {std::string(33, 'a'), false},
      {"", false},
      {std::string(31, 'a') + "q", false},
      {std::string(31, 'a') + "z", false},
      {std::string(31, 'a') + "A", false},
      {std::string(31, 'a') + "1", false},
      {std::string(31, 'a') + " ", false},
      {" " + std::string(31, 'a'), false},
      {std::string(31, 'a') + "\xc3", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_extension_id(c.id), c.valid) << c.id;
  }
}

// The default id comes first whatever is configured. A configured id is added if it has the right
// syntax and is not the default again; a bad one is dropped without an error. Nothing is trimmed:
// a space before 32 letters makes 33 characters, so that id is dropped.
TEST(RegistrationManifestIds, ChromeListHoldsTheDefaultFirstAndNoRepeat) {
  const std::string def(default_browser_extension_id());
  const struct {
    std::string configured;
    std::vector<std::string> ids;
  } cases[] = {
      {def, {def}},
      {"", {def}},
      {"   ", {def}},
      {std::string(32, 'z'), {def}},
      {std::string(31, 'c'), {def}},
      {" " + kManifestIdC, {def}},
      {kManifestIdC, {def, kManifestIdC}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allowed_extension_ids(c.configured), c.ids) << '"' << c.configured << '"';
  }
}

// A caller must pass the exact lower-case key, since other text selects Edge's folder and reports
// no error.
TEST_F(RegistrationManifestTest, ManifestPathsPerBrowser) {
  const fs::path chrome_path =
      dir_ / "home/.config/google-chrome/NativeMessagingHosts/com.quillmar.browser.json";
  const fs::path edge_path =
      dir_ / "home/.config/microsoft-edge/NativeMessagingHosts/com.quillmar.browser.json";
  EXPECT_EQ(native_host_manifest_path(paths_, "chrome"), chrome_path);
  EXPECT_EQ(native_host_manifest_path(paths_, "edge"), edge_path);
  // Only the exact key "chrome" selects Chrome.
  for (const char* other : {"Chrome", "firefox", "", "chrome "}) {
    EXPECT_EQ(native_host_manifest_path(paths_, other), edge_path) << other;
  }
  // Without a home the path is relative to the working directory.
  BrowserPaths homeless = paths_;
  homeless.home.clear();
  EXPECT_EQ(native_host_manifest_path(homeless, "chrome").native(),
            ".config/google-chrome/NativeMessagingHosts/com.quillmar.browser.json");
}

TEST(RegistrationManifestDefaults, HomeFromTheEnvironmentAndTheRunningExecutable) {
  ScopedEnv home("HOME", "/home/someone");
  const BrowserPaths paths = default_browser_paths();
  EXPECT_EQ(paths.home, fs::path("/home/someone"));
  EXPECT_EQ(paths.data_dir, fs::path("/home/someone/.local/share/Quillmar"));
  EXPECT_TRUE(paths.executable.is_absolute()) << paths.executable;
  EXPECT_TRUE(fs::is_regular_file(paths.executable));
}

// native_host_binary_path works from the executable's path alone and puts the host in the same
// folder. locate_native_host_binary adds the check that a regular file is there, which is why the
// two part ways once the host is removed.
TEST_F(RegistrationManifestTest, LocatingTheHostProgram) {
  EXPECT_EQ(*native_host_binary_path(paths_), host_);
  EXPECT_EQ(*locate_native_host_binary(paths_), host_);

  BrowserPaths unknown = paths_;
  unknown.executable.clear();
  EXPECT_EQ(native_host_binary_path(unknown).error(), "browser_host_path_failed");
  EXPECT_EQ(locate_native_host_binary(unknown).error(), "browser_host_path_failed");
  // A bare name has an empty parent path, so there is no folder to look in, and it is treated like
  // an unknown executable.
  unknown.executable = "corvantel-vault";  // no directory
  EXPECT_EQ(native_host_binary_path(unknown).error(), "browser_host_path_failed");
  EXPECT_EQ(locate_native_host_binary(unknown).error(), "browser_host_path_failed");

  // The path does not depend on the file; locating does, links followed.
  const fs::path real = dir_ / "real-host";
  write_file(real, "x");
  fs::remove(host_);
  EXPECT_EQ(*native_host_binary_path(paths_), host_);
  EXPECT_EQ(locate_native_host_binary(paths_).error(), "browser_host_missing_from_app_bundle");
  // Something of the right name is there, but it is a directory, and locating accepts regular
  // files.
  fs::create_directory(host_);
  EXPECT_EQ(locate_native_host_binary(paths_).error(), "browser_host_missing_from_app_bundle");
  fs::remove(host_);
  fs::create_symlink(real, host_);
  EXPECT_EQ(*locate_native_host_binary(paths_), host_);  // not made canonical
  // The link still stands, but the check follows it and finds no target.
  fs::remove(real);
  EXPECT_EQ(locate_native_host_binary(paths_).error(), "browser_host_missing_from_app_bundle");
}

// A usable host path is absolute and leads, through links if need be, to a regular file with at
// least one of the three execute bits set. Whether the current user may run it is not asked: mode
// 0601 gives the owner no execute bit, yet the path is accepted.
TEST_F(RegistrationManifestTest, UsableHostPath) {
  const fs::path plain = dir_ / "plain";
  write_file(plain, "x");
  const fs::path link = dir_ / "link";
  fs::create_symlink(host_, link);
  const struct {
    const char* name;
    fs::path path;
    // The rows share host_ and run in order. The link row leaves the mode alone, so it depends on
    // the 0601 set two rows earlier still being in force.
    mode_t mode;  // 0: left as it is
    bool usable;
  } cases[] = {
      {"executable", host_, 0755, true},
      {"owner execute only", host_, 0100, true},
      {"group execute only", host_, 0610, true},
      {"other execute only", host_, 0601, true},
      {"no execute bit", plain, 0644, false},
      {"link to an executable", link, 0, true},
      {"relative", fs::path("app/quillmar-browser-host"), 0, false},
      {"empty", fs::path(), 0, false},
      {"directory", dir_ / "app", 0, false},
      {"missing", dir_ / "nothing", 0, false},
  };
  for (const auto& c : cases) {
    if (c.mode != 0) ::chmod(c.path.c_str(), c.mode);
    EXPECT_EQ(is_valid_host_binary(c.path), c.usable) << c.name;
  }
}

TEST_F(RegistrationManifestTest, WrittenByteForByteAt0600AndVerified) {
  const std::vector<std::string> ids = allowed_extension_ids(kManifestIdC);
  auto written = write_native_host_manifest(paths_, "chrome", ids, host_);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, chrome());
  EXPECT_EQ(read_file(*written),
            "{\n"
            "  \"allowed_origins\": [\n"
            "    \"chrome-extension://" +
                std::string(default_browser_extension_id()) +
                "/\",\n"
                "    \"chrome-extension://" +
                kManifestIdC +
                "/\"\n"
                "  ],\n"
                "  \"description\": \"Quillmar authenticated browser bridge\",\n"
                "  \"name\": \"com.quillmar.browser\",\n"
                "  \"path\": \"" +
                host_.string() +
                "\",\n"
                "  \"type\": \"stdio\"\n"
                "}");
  EXPECT_EQ(mode_of(*written), 0600u);
  EXPECT_FALSE(fs::exists(previous_copy_path(*written)));

  const fs::path folder = chrome().parent_path();
  // Other spellings of the same place must pass. The comparison built into fs::path goes element
  // by element and would tell "/./" and the slash at the end from the plain path, so == is not
  // enough for this check.
  for (const fs::path& same : {chrome(), fs::path(folder.native() + "//com.quillmar.browser.json"),
                               fs::path(folder.native() + "/./com.quillmar.browser.json"),
                               fs::path(chrome().native() + "/")}) {
    EXPECT_TRUE(verify_native_host_manifest_written(paths_, "chrome", same)) << same;
  }
  EXPECT_EQ(verify_native_host_manifest_written(paths_, "edge", *written).error(),
            "browser_manifest_write_failed");
  // The Edge path, but nothing there.
  EXPECT_EQ(
      verify_native_host_manifest_written(paths_, "edge", native_host_manifest_path(paths_, "edge"))
          .error(),
      "browser_manifest_write_failed");
}

// Quotes and backslashes in the path are escaped and slashes are not, so "b"\c is stored as
// \"b\"\\c. Left unescaped, the first quote would end the JSON string early.
TEST_F(RegistrationManifestTest, DocumentEscapesThePathAsJson) {
  EXPECT_EQ(native_host_manifest_document({kManifestIdD}, "/opt/a \"b\"\\c/host"),
            "{\n  \"allowed_origins\": [\n    \"chrome-extension://" + kManifestIdD +
                "/\"\n  ],\n  \"description\": \"Quillmar authenticated browser bridge\",\n"
                "  \"name\": \"com.quillmar.browser\",\n"
                "  \"path\": \"/opt/a \\\"b\\\"\\\\c/host\",\n  \"type\": \"stdio\"\n}");
}

// Rows with both a bad host and bad ids answer the host's code, which fixes the order of the
// checks. One bad id refuses the whole list, and an empty list is refused as well.
TEST_F(RegistrationManifestTest, WriterRefusesTheHostBeforeTheIds) {
  const fs::path plain = dir_ / "app" / "not-executable";
  write_file(plain, "x");
  ::chmod(plain.c_str(), 0644);
  const struct {
    const char* name;
    std::vector<std::string> ids;
    fs::path host;
    std::string code;
  } cases[] = {
      {"no ids", {}, host_, "browser_manifest_invalid"},
      {"a digit", {std::string(31, 'a') + "1"}, host_, "browser_manifest_invalid"},
      {"upper case", {std::string(31, 'a') + "A"}, host_, "browser_manifest_invalid"},
      {"after p", {std::string(31, 'a') + "q"}, host_, "browser_manifest_invalid"},
      {"31 letters", {std::string(31, 'a')}, host_, "browser_manifest_invalid"},
      {"one bad of two", {kManifestIdC, "x"}, host_, "browser_manifest_invalid"},
      {"no execute bit, bad ids too", {"x"}, plain, "browser_host_path_failed"},
      {"no execute bit, no ids", {}, plain, "browser_host_path_failed"},
      {"no execute bit", {kManifestIdC}, plain, "browser_host_path_failed"},
      {"relative host", {kManifestIdC}, "app/quillmar-browser-host", "browser_host_path_failed"},
      {"missing host", {kManifestIdC}, dir_ / "nothing", "browser_host_path_failed"},
  };
  for (const auto& c : cases) {
    auto written = write_native_host_manifest(paths_, "chrome", c.ids, c.host);
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error(), c.code) << c.name;
  }
  // No refusal got as far as making folders under the home.
  EXPECT_FALSE(fs::exists(dir_ / "home"));
}

// A Linux file name may hold any byte but slash and zero, while JSON text has to be valid Unicode,
// and byte 0xff occurs nowhere in UTF-8. Such a path cannot be put in a manifest unchanged.
TEST_F(RegistrationManifestTest, HostPathThatIsNotUtf8IsRefused) {
  const fs::path odd = dir_ / "app" / "host-\xff";
  write_file(odd, "x");
  ::chmod(odd.c_str(), 0755);
  // The host itself is usable, so the refusal below is about the encoding of its path.
  ASSERT_TRUE(is_valid_host_binary(odd));
  EXPECT_EQ(write_native_host_manifest(paths_, "chrome", {kManifestIdC}, odd).error(),
            "browser_host_path_failed");
  EXPECT_FALSE(native_host_manifest_is_current(paths_, "chrome", {kManifestIdC}, odd));
}

// Currency is judged on parsed members, not on bytes. Origins must match as an ordered list, and
// name, path and type must match exactly; layout, the description and added members do not count.
// A file that is absent or cannot be parsed is simply not current, which is an answer and not an
// error.
TEST_F(RegistrationManifestTest, WhichManifestsAreCurrent) {
  const std::vector<std::string> ids = {kManifestIdC, kManifestIdD};
  const std::string path = host_.string();
  const std::string origins =
      "[\"" + manifest_origin(kManifestIdC) + "\",\"" + manifest_origin(kManifestIdD) + "\"]";
  // rest goes in just before the closing brace, so extra members must bring their own leading
  // comma.
  auto document = [&](const std::string& origins_json, const std::string& path_text,
                      const std::string& rest) {
    return "{\"allowed_origins\":" + origins_json + ",\"name\":\"com.quillmar.browser\"," +
           "\"path\":\"" + path_text + "\",\"type\":\"stdio\"" + rest + "}";
  };
  const struct {
    const char* name;
    std::string bytes;
    bool current;
  } cases[] = {
      {"as written", native_host_manifest_document(ids, path), true},
      {"compact, no description", document(origins, path, ""), true},
      {"another description", document(origins, path, ",\"description\":\"x\""), true},
      {"an added member", document(origins, path, ",\"extra\":[1,2]"), true},
      {"white space around", " \n" + document(origins, path, "") + "\n\t", true},
      {"origins in another order",
       document(
           "[\"" + manifest_origin(kManifestIdD) + "\",\"" + manifest_origin(kManifestIdC) + "\"]",
           path, ""),
       false},
      {"one origin more",
       document("[\"" + manifest_origin(kManifestIdC) + "\",\"" + manifest_origin(kManifestIdD) +
                    "\",\"" + manifest_origin(std::string(32, 'e')) + "\"]",
                path, ""),
       false},
      {"one origin less", document("[\"" + manifest_origin(kManifestIdC) + "\"]", path, ""), false},
      {"an origin without its slash",
       document("[\"" + manifest_origin(kManifestIdC) + "\",\"chrome-extension://" + kManifestIdD +
                    "\"]",
                path, ""),
       false},
      {"an origin that is no text",
       document("[\"" + manifest_origin(kManifestIdC) + "\",1]", path, ""), false},
      {"origins not an array", document("\"x\"", path, ""), false},
      {"path with a trailing slash", document(origins, path + "/", ""), false},
      {"another name",
       "{\"allowed_origins\":" + origins + ",\"name\":\"com.quillmar.other\",\"path\":\"" + path +
           "\",\"type\":\"stdio\"}",
       false},
      {"another type",
       "{\"allowed_origins\":" + origins + ",\"name\":\"com.quillmar.browser\",\"path\":\"" + path +
           "\",\"type\":\"socket\"}",
       false},
      {"no path",
       "{\"allowed_origins\":" + origins + ",\"name\":\"com.quillmar.browser\",\"type\":\"stdio\"}",
       false},
      {"trailing text", document(origins, path, "") + "x", false},
      {"not JSON", "{", false},
      {"an array", "[" + document(origins, path, "") + "]", false},
      {"empty", "", false},
  };
  fs::create_directories(chrome().parent_path());
  for (const auto& c : cases) {
    write_file(chrome(), c.bytes);
    EXPECT_EQ(native_host_manifest_is_current(paths_, "chrome", ids, host_), c.current) << c.name;
  }

  // Puts a current file back, because the last row left an empty one. The checks after it then
  // fail for the arguments they change and not for the contents.
  write_file(chrome(), native_host_manifest_document(ids, path));
  EXPECT_FALSE(native_host_manifest_is_current(paths_, "chrome", {}, host_));
  EXPECT_FALSE(native_host_manifest_is_current(paths_, "chrome", {kManifestIdC, "x"}, host_));
  EXPECT_FALSE(native_host_manifest_is_current(paths_, "edge", ids, host_));  // no Edge file
  // The file unchanged, but the host program lost its execute permission.
  ::chmod(host_.c_str(), 0644);
  EXPECT_FALSE(native_host_manifest_is_current(paths_, "chrome", ids, host_));
}

TEST_F(RegistrationManifestTest, RewriteKeepsThePreviousManifestAt0600) {
  auto first = write_native_host_manifest(paths_, "edge", {kManifestIdC}, host_);
  ASSERT_TRUE(first) << first.error();
  const std::string first_bytes = read_file(*first);
  ::chmod(first->c_str(), 0644);
  auto second = write_native_host_manifest(paths_, "edge", {kManifestIdD}, host_);
  ASSERT_TRUE(second) << second.error();
  // Spelled out and not taken from previous_copy_path, which fixes the suffix used on disk.
  const fs::path previous = second->parent_path() / "com.quillmar.browser.json.previous";
  EXPECT_EQ(read_file(previous), first_bytes);
  EXPECT_EQ(read_file(*second), native_host_manifest_document({kManifestIdD}, host_.string()));
  EXPECT_EQ(mode_of(*second), 0600u);
  // The first manifest was loosened to 0644 before the rewrite, so 0600 here shows that the copy
  // does not inherit the mode of its source.
  EXPECT_EQ(mode_of(previous), 0600u);
  EXPECT_EQ(names_in(second->parent_path()),
            (std::vector<std::string>{"com.quillmar.browser.json",
                                      "com.quillmar.browser.json.previous"}));
  EXPECT_TRUE(native_host_manifest_is_current(paths_, "edge", {kManifestIdD}, host_));
  EXPECT_FALSE(native_host_manifest_is_current(paths_, "edge", {kManifestIdC}, host_));
}

// Removal answers success when there is nothing to remove, so it can be repeated. It touches one
// browser's manifest alone.
TEST_F(RegistrationManifestTest, Removal) {
  // Nothing there: success.
  EXPECT_TRUE(remove_native_host_manifest(paths_, "chrome"));

  ASSERT_TRUE(write_native_host_manifest(paths_, "chrome", {kManifestIdC}, host_));
  // A second write to the same place is what creates the previous copy looked for below.
  ASSERT_TRUE(write_native_host_manifest(paths_, "chrome", {kManifestIdD}, host_));
  ASSERT_TRUE(write_native_host_manifest(paths_, "edge", {kManifestIdD}, host_));
  EXPECT_TRUE(remove_native_host_manifest(paths_, "chrome"));
  EXPECT_FALSE(fs::exists(chrome()));
  // Only the manifest goes: its previous copy and the other browser's stay.
  EXPECT_TRUE(fs::exists(previous_copy_path(chrome())));
  EXPECT_TRUE(fs::exists(native_host_manifest_path(paths_, "edge")));

  // A dangling link counts as nothing there and stays.
  fs::create_symlink(dir_ / "gone", chrome());
  // The existence check follows the link, finds no target and answers success without deleting.
  // symlink_status is needed to see the link itself, as fs::exists would say false.
  EXPECT_TRUE(remove_native_host_manifest(paths_, "chrome"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(chrome())));
  fs::remove(chrome());

  // Something there that cannot be deleted as a file.
  fs::create_directories(chrome() / "inside");
  EXPECT_EQ(remove_native_host_manifest(paths_, "chrome").error(),
            "browser_manifest_remove_failed");
  EXPECT_TRUE(fs::is_directory(chrome()));
}

// An error does not tell whether the file changed. Up to the rename the old contents stay; after
// it the new ones are in place and the call can still fail. A caller that gets an error must read
// the file again if the contents matter.
TEST_F(RegistrationManifestTest, DurableWriteMakesTheFolderAndAnswersTheCallersCode) {
  const fs::path target = dir_ / "new" / "deeper" / "file.json";
  ASSERT_TRUE(write_browser_file_atomic(target, "one", "some_code"));
  EXPECT_EQ(read_file(target), "one");
  EXPECT_EQ(mode_of(target), 0600u);

  // A failure anywhere before the rename leaves the file and no staging file.
  for (const char* step : {"create_directories", "create_exclusive", "set_descriptor_mode",
                           "write_some", "full_fsync", "read_file", "copy_file", "rename"}) {
    // A new object for each step, so that no failure set for one step carries into the next. The
    // target starts each round as "one", since the round before must have left it so.
    ScriptedFileOps ops;
    ops.fail_call[step] = 1;
    auto written = write_browser_file_atomic(target, "two", "some_code", ops);
    ASSERT_FALSE(written) << step;
    EXPECT_EQ(written.error(), "some_code") << step;
    EXPECT_EQ(read_file(target), "one") << step;
    EXPECT_FALSE(quillmar::testing::has_staging_leftovers(target.parent_path())) << step;
  }

  // After the rename: the new file is in place, the failure still reported.
  ScriptedFileOps late;
  late.fail_call["set_regular_file_mode"] = 3;
  auto written = write_browser_file_atomic(target, "three", "late_code", late);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "late_code");
  EXPECT_EQ(read_file(target), "three");
  // The previous copy was taken before the rename and holds the contents that were replaced.
  EXPECT_EQ(read_file(previous_copy_path(target)), "one");
}

}  // namespace
}  // namespace quillmar
