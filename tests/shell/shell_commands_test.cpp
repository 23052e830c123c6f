/*
 * Sends commands by name with JSON arguments, as the page does, and compares the answers, resolved
 * or rejected, with the expected JSON. The state behind them is then read directly: the fake
 * shell's window, tray and exit code, the scan's flag and the map of pending captures. Two plain
 * tests call the tooltip and thread helpers without an application.
 */
#include "shell/shell_commands.h"

#include "shell/threads.h"
#include "shell_fixture.h"

namespace quillmar::testing {
namespace {

using ShellCommands = ShellFixture;

TEST_F(ShellCommands, CaptureProtectionIsNeverReportedWhenNotApplied) {
  // No window has been created yet, which is a different error from a protection that cannot be
  // applied.
  EXPECT_EQ(invoke("set_window_capture_protection", R"({"enabled":true})"),
            rejected(R"("window_unavailable")"));
  ASSERT_TRUE(app_->create_main_window());
  // Linux cannot keep the window out of captures: turning it on fails.
  EXPECT_EQ(invoke("set_window_capture_protection", R"({"enabled":true})"),
            rejected(R"("capture_protection_failed")"));
  EXPECT_FALSE(shell_.windows.at("main").content_protection);
  // Off is what the window already is; a hidden window still exists.
  (void)shell_.hide_window("main");
  EXPECT_EQ(invoke("set_window_capture_protection", R"({"enabled":false})"), ok("null"));
  // Turning it off still goes through the shell, so a failure there is reported and not taken as
  // already done.
  shell_.failing.insert("set_content_protection");
  EXPECT_EQ(invoke("set_window_capture_protection", R"({"enabled":false})"),
            rejected(R"("capture_protection_failed")"));
  // A number is not accepted as a boolean. Only the rejection is checked, not its wording.
  EXPECT_EQ(invoke("set_window_capture_protection", R"({"enabled":1})").resolved, false);
}

TEST_F(ShellCommands, RuntimePlatformNamesThisPlatform) {
  EXPECT_EQ(invoke("runtime_platform"), ok(R"("linux")"));
}

TEST_F(ShellCommands, TrayReminderStatus) {
  // No tray icon yet: nothing to change.
  EXPECT_EQ(invoke("update_tray_reminder_status", R"({"status":{"due_count":1}})"), ok("null"));
  ASSERT_TRUE(app_->setup_app());
  ASSERT_EQ(shell_.trays.size(), 1u);
  auto& tray = *shell_.trays.front();
  struct Case {
    std::string status;
    InvokeAnswer answer;
    std::string tooltip;  // after the call
  };
  const std::string idle = "Quillmar - 已锁定或暂无到期提醒";
  const std::string prefix = "\"invalid args `status` for command `update_tray_reminder_status`: ";
  // The rows share one tray, so their order matters: a rejected call must leave the tooltip alone,
  // and those rows expect the text of the last accepted one, `[0,"x"]`. An array fills the fields
  // by position, so `[1]` is a due count of 1 with no next time. A due count above 0 wins over the
  // next time, which is trimmed and counts as absent when blank.
  const Case cases[] = {
      {R"({"due_count":2,"next_at":"明天 09:00"})", ok("null"), "Quillmar - 2 个提醒已到期"},
      {R"({"due_count":0})", ok("null"), idle},
      {R"({"due_count":0,"next_at":"  2026-12-17 09:00 "})", ok("null"),
       "Quillmar - 下一个提醒 2026-12-17 09:00"},
      {R"({"due_count":0,"next_at":"   "})", ok("null"), idle},
      {R"([1])", ok("null"), "Quillmar - 1 个提醒已到期"},
      {R"([0,"x"])", ok("null"), "Quillmar - 下一个提醒 x"},
      {R"({"next_at":"x"})", rejected(prefix + "missing field `due_count`\""),
       "Quillmar - 下一个提醒 x"},
      {R"({"due_count":-1})", rejected(prefix + "invalid value: integer `-1`, expected u32\""),
       "Quillmar - 下一个提醒 x"},
      {R"([])",
       rejected(prefix +
                "invalid length 0, expected struct TrayReminderStatusInput with 2 elements\""),
       "Quillmar - 下一个提醒 x"},
      {R"([1,"a",3])", rejected(prefix + "invalid length 3, expected fewer elements in array\""),
       "Quillmar - 下一个提醒 x"},
      {R"({"due_count":1,"next_at":null})",
       rejected(prefix + "invalid type: null, expected a string\""), "Quillmar - 下一个提醒 x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invoke("update_tray_reminder_status", R"({"status":)" + c.status + "}"), c.answer)
        << c.status;
    EXPECT_EQ(tray.tooltip, c.tooltip) << c.status;
  }
  tray.fail_tooltip = true;
  EXPECT_EQ(invoke("update_tray_reminder_status", R"({"status":{"due_count":1}})"),
            rejected(R"("托盘提醒更新失败")"));
}

TEST(TrayTooltip, Forms) {
  EXPECT_EQ(tray_tooltip_text(3, "  anything "), "Quillmar - 3 个提醒已到期");
  // The ideographic space goes as well, so trimming covers more than ASCII blanks.
  EXPECT_EQ(tray_tooltip_text(0, "\u3000 12-17 \t"), "Quillmar - 下一个提醒 12-17");
  EXPECT_EQ(tray_tooltip_text(0, ""), "Quillmar - 已锁定或暂无到期提醒");
}

TEST_F(ShellCommands, QuitCancelsTheScanClearsTheBridgeAndEndsWithZero) {
  // A scan's flag and one planted capture give quitting something to cancel and something to
  // clear.
  auto flag = app_->health.begin();
  ASSERT_TRUE(flag);
  (*app_->browser.pending_captures.lock())->emplace("c1", PendingCapture{});
  EXPECT_EQ(invoke("quit_quillmar_app"), ok("null"));
  EXPECT_TRUE((*flag)->load());
  EXPECT_TRUE((*app_->browser.pending_captures.lock())->empty());
  EXPECT_EQ(shell_.exit_code, 0);
}

TEST_F(ShellCommands, CloseToTraySwitchDecidesWhatACloseRequestDoes) {
  ASSERT_TRUE(app_->create_main_window());
  (void)shell_.show_window("main");
  // Closing to the tray is on without any setting. True goes with a window that is hidden but
  // still exists.
  EXPECT_TRUE(app_->on_close_requested("main"));
  EXPECT_FALSE(shell_.windows.at("main").visible);
  EXPECT_EQ(invoke("set_close_to_tray", R"({"enabled":false})"), ok("null"));
  EXPECT_FALSE(app_->on_close_requested("main"));
}

TEST_F(ShellCommands, CaptureProposalsDropExpiredOnes) {
  {
    // The block ends the lock before the command runs, since the command needs the same map.
    auto captures = app_->browser.pending_captures.lock();
    auto& map = **captures;
    const auto proposal = [](std::string id, std::string url, std::string user,
                             std::int64_t expires_at, CaptureState state) {
      PendingCapture capture;
      capture.capture_id = std::move(id);
      capture.operation = "propose_save";
      capture.url = std::move(url);
      capture.title = "T";
      capture.username.append(user);
      capture.expires_at = expires_at;
      capture.state = state;
      return capture;
    };
    // The limits, one by one: `a` expires exactly now and is still listed, `b` expired a second
    // ago and is removed, `c` is already saved and so is unlisted but kept, `d` has no readable
    // address and gets an empty site.
    map["a"] = proposal("a", "https://A.example/login", "用户名", now_, CaptureState::Pending);
    map["b"] = proposal("b", "https://b.example/", "xy", now_ - 1, CaptureState::Pending);
    map["c"] = proposal("c", "https://c.example/", "admin", now_ + 60, CaptureState::Saved);
    map["d"] = proposal("d", "not an address", "ab", now_ + 60, CaptureState::Pending);
  }
  // Hints count characters, not bytes: three characters keep the first and last around `***`,
  // while the two of `ab` become `**`. The site is the host in lower case.
  EXPECT_EQ(invoke("list_browser_capture_proposals"),
            ok(R"([{"captureId":"a","operation":"propose_save","site":"a.example","title":"T",)"
               R"("usernameHint":"用***名","expiresAt":1700000000},)"
               R"({"captureId":"d","operation":"propose_save","site":"","title":"T",)"
               R"("usernameHint":"**","expiresAt":1700000060}])"));
  auto captures = app_->browser.pending_captures.lock();
  EXPECT_EQ((*captures)->count("b"), 0u);
  EXPECT_EQ((*captures)->count("c"), 1u);
}

TEST_F(ShellCommands, EmptyCaptureListWhenNoneArePending) {
  EXPECT_EQ(invoke("list_browser_capture_proposals"), ok("[]"));
}

TEST(ThreadNames, CutToFifteenBytesOnACharacterBoundary) {
  EXPECT_EQ(linux_thread_name("quillmar-browser-bridge"), "quillmar-browse");
  EXPECT_EQ(linux_thread_name("main"), "main");
  // Thirteen letters plus a three-byte character make 16 bytes, so the whole character is dropped
  // and 13 remain.
  EXPECT_EQ(linux_thread_name("abcdefghijklm保险"), "abcdefghijklm");
  bool ran = false;
  // A name over the limit must not keep the thread from starting. The body has finished when the
  // call returns, so `ran` can be read without further waiting.
  ASSERT_TRUE(run_on_thread_with_stack("a-very-long-thread-name", kConfigThreadStack,
                                       [&ran] { ran = true; }));
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace quillmar::testing
