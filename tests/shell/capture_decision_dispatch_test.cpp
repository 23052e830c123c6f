// The capture decision through the dispatcher: its arguments, and the
// application's vault, bridge state, browser paths and clock behind it.
#include "browser_integration/registration/commands.h"
#include "browser_integration/state/bridge_state.h"
#include "shell_fixture.h"
#include "vault/command_support.h"

namespace quillmar::testing {
namespace {

// Puts the unlocked vault prepared by the base fixture into a real application, so that a decision
// passes through the dispatcher and ends in the vault file the base fixture made.
class CaptureDecisionDispatch : public VaultCommandTest {
 protected:
  void SetUp() override {
    VaultCommandTest::SetUp();
    AppOptions options;
    options.paths = temp_app_paths(dir_ / "app");
    // The clock reads the member at each call, so a test moves the application's time by changing
    // `now_`.
    options.now_seconds = [this] { return now_; };
    app_ = std::make_unique<Application>(shell_, std::move(options));
    // The slot must share the application's save steps before it is moved into the session; after
    // the move `slot_` no longer owns it.
    slot_->save_steps = app_->vault.save_steps;
    **app_->vault.session.lock() = std::move(slot_);
  }
  void TearDown() override {
    // The application holds the vault session, so it goes before the base fixture cleans up
    // beneath it.
    app_.reset();
    VaultCommandTest::TearDown();
  }

  void propose(std::string id) {
    PendingCapture capture;
    capture.capture_id = id;
    capture.operation = "propose_save";
    capture.origin = "https://example.com";
    capture.username = SecretString("alice");
    capture.password = SecretString("s3cret");
    capture.title = "Example";
    capture.url = "https://example.com/login";
    capture.expires_at = now_ + kCaptureLifetimeSeconds;
    (**app_->browser.pending_captures.lock())[id] = std::move(capture);
  }
  CaptureState state_of(const std::string& id) {
    // `at` throws for an unknown id, so a proposal that vanished fails the test instead of reading
    // as a fresh one.
    return (**app_->browser.pending_captures.lock()).at(id).state;
  }
  InvokeAnswer decide(std::string payload) {
    return invoke_on(*app_, "decide_browser_capture", std::move(payload));
  }
  // Adds the outer quotes but escapes nothing; a message that contains quotes must be passed with
  // them already escaped, as in the row for "yes".
  static InvokeAnswer rejected(std::string text) { return {false, "\"" + text + "\""}; }

  std::int64_t now_ = 1'700'000'000;
  FakeDesktopShell shell_;
  std::unique_ptr<Application> app_;
};

TEST_F(CaptureDecisionDispatch, RefusesBadArgumentsBeforeLookingAtTheProposal) {
  // The proposal is real and could be decided, so finding it still pending at the end shows that
  // no refused call touched it.
  propose("c1");
  struct Case {
    const char* payload;
    std::string answer;
  } cases[] = {
      {"{}",
       "invalid args `captureId` for command `decide_browser_capture`: command "
       "decide_browser_capture missing required key captureId"},
      {R"({"captureId":1,"approve":true})",
       "invalid args `captureId` for command `decide_browser_capture`: invalid type: integer "
       "`1`, expected a string"},
      {R"({"captureId":"c1"})",
       "invalid args `approve` for command `decide_browser_capture`: command "
       "decide_browser_capture missing required key approve"},
      {R"({"captureId":"c1","approve":"yes"})",
       "invalid args `approve` for command `decide_browser_capture`: invalid type: string "
       "\\\"yes\\\", expected a boolean"},
      {R"({"captureId":"c1","approve":null})",
       "invalid args `approve` for command `decide_browser_capture`: invalid type: null, "
       "expected a boolean"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide(c.payload), rejected(c.answer)) << c.payload;
  }
  EXPECT_EQ(state_of("c1"), CaptureState::Pending);
}

TEST_F(CaptureDecisionDispatch, ApprovesAndRejectsThroughTheApplicationsState) {
  // The preferences the application's browser paths lead to.
  BrowserPreferences preferences;
  // Differs from the `exact_host` default, so finding it in the saved record proves that the
  // stored preferences were read.
  preferences.default_match_mode = "base_domain";
  ASSERT_TRUE(save_browser_integration_preferences(app_->options().paths.browser, preferences));
  propose("c1");
  propose("c2");
  propose("c3");

  EXPECT_EQ(decide(R"({"captureId":"c1","approve":true})"), (InvokeAnswer{true, "null"}));
  EXPECT_EQ(state_of("c1"), CaptureState::Saved);
  // Decrypts the file itself with the session's key, so the record is shown to be saved and not
  // just held in memory.
  const VaultData disk = data_on_disk(path_, (**app_->vault.session.lock())->vault_key);
  ASSERT_EQ(disk.records.size(), 1u);
  EXPECT_EQ(disk.records[0].fields.at("username"), "alice");
  EXPECT_EQ(disk.records[0].fields.at("browser_match_mode"), "base_domain");

  EXPECT_EQ(decide(R"({"captureId":"c2","approve":false})"), (InvokeAnswer{true, "null"}));
  EXPECT_EQ(state_of("c2"), CaptureState::Rejected);

  EXPECT_EQ(decide(R"({"captureId":"nope","approve":true})"), rejected("capture_not_found"));
  // The application's clock decides expiry.
  now_ += kCaptureLifetimeSeconds + 1;
  // The clock now stands one second past the end of c3's lifetime.
  EXPECT_EQ(decide(R"({"captureId":"c3","approve":true})"), rejected("capture_expired"));

  (**app_->vault.session.lock())->ui_locked = true;
  // Back to the original time, so c3 is no longer expired and the locked interface is the only
  // reason left to refuse. That it is still pending afterwards shows that neither refusal changed
  // its state.
  now_ -= kCaptureLifetimeSeconds + 1;
  EXPECT_EQ(decide(R"({"captureId":"c3","approve":true})"), rejected("应用界面已锁定"));
  EXPECT_EQ(state_of("c3"), CaptureState::Pending);
}

}  // namespace
}  // namespace quillmar::testing
