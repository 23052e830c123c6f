// Capture proposals from the extension: proposing, asking about and
// withdrawing them over the bridge, and the window's listing of them.
#include "browser_integration/capture/captures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "browser_integration/origin.h"
#include "browser_integration/protocol.h"
#include "browser_integration/registration/registration_config.h"
#include "browser_integration/server/request_handling.h"
#include "browser_integration/state/bridge_state.h"
#include "browser_paths_support.h"
#include "common/json/value.h"
#include "file_support.h"

namespace quillmar {
namespace {
using quillmar::testing::BrowserPathsTest;
using quillmar::testing::write_file;

// Base time for the fixture's clock. A new proposal lives 120 seconds, so the expected answers
// spell its expiry as the literal 1800000120; changing this value means changing those texts too.
constexpr std::int64_t kCapturesNow = 1'800'000'000;
constexpr const char* kCapturesPage = "https://example.com/login";
constexpr const char* kCapturesEvent = "quillmar://browser-capture-proposed";

// One recorded event. The strings are owned copies, because emit_event is handed views that need
// not outlive the call.
struct CapturesEmitted {
  std::string name;
  std::string payload;
  // How many proposals the map held when the event went out: reading it
  // needs the capture lock, so the handler must have let go of it.
  std::size_t stored = 0;
};

// The shell's event emission, recorded; the other services are not used.
class CapturesShell : public BridgeShell {
 public:
  // Keeps only a reference, so the bridge has to outlive the shell.
  explicit CapturesShell(BrowserBridgeState& bridge) : bridge_(bridge) {}

  void show_main_window() override {}
  Status write_clipboard_text(std::string_view) override { return fail("not used"); }
  Result<std::optional<std::string>> read_clipboard_text() override { return fail("not used"); }
  Status emit_event(std::string_view name, std::string_view payload_json) override {
    CapturesEmitted event{std::string(name), std::string(payload_json), 0};
    // Takes the capture lock from inside the emission. When lock() yields nothing, stored stays 0,
    // so a test expecting 1 also proves that the map could be read at this moment.
    if (auto captures = bridge_.pending_captures.lock()) event.stored = (*captures)->size();
    events.push_back(std::move(event));
    // The failure comes after the event is recorded, so a test with fail_emit set can still count
    // the attempt.
    if (fail_emit) return fail("window gone");
    return {};
  }

  std::vector<CapturesEmitted> events;
  bool fail_emit = false;

 private:
  BrowserBridgeState& bridge_;
};

// Leaves `lock` poisoned: its holder unwinds while holding it.
template <class G>
void captures_poison(G& lock) {
  try {
    // The guard must be a named local: a temporary would release the lock at the end of its own
    // statement, before the throw. Here the unwinding destroys it, and the catch keeps the
    // exception away from the test.
    auto guard = lock.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
}

// Flattens an answer into one text to compare: a failure gives its error code alone, a success
// gives status, a space and the payload, as in "capture_dismissed {}". The comparison is textual,
// so member order and spacing in the payload count.
std::string captures_outcome(const Result<BridgeAnswer>& answer) {
  if (!answer) return answer.error();
  return answer->status + " " + json::to_text(answer->payload);
}

// Sends requests through the real dispatch with a recording shell and a clock set by hand. Tests
// move time through now_ and stand in for the user's decision by setting a stored proposal's state
// with edit_capture.
class CapturesTest : public BrowserPathsTest {
 protected:
  void SetUp() override {
    // The base set-up goes first because paths_ belongs to the base class and is read a few lines
    // below.
    BrowserPathsTest::SetUp();
    shell_ = std::make_shared<CapturesShell>(bridge_);
    services_.bridge = &bridge_;
    services_.paths = paths_;
    // Reads the member at the time of the call, so assigning now_ in the middle of a test changes
    // the time for the next request.
    services_.now_seconds = [this] { return now_; };
    services_.shell = shell_;
  }

  // Writes the whole registration file, so a second call replaces the earlier switches instead of
  // merging with them. A switch left out counts as on, and so does a missing file: tests that
  // never call this can propose freely.
  void store_preferences(std::string_view preferences_json) {
    std::filesystem::create_directories(browser_integration_dir(paths_));
    write_file(registration_config_path(paths_),
               std::string(R"({"preferences":)") + std::string(preferences_json) + "}");
  }

  // A request from `address` (sent in its canonical form) on tab 7, frame 0.
  static BrowserRequest request(std::string_view kind, std::string payload,
                                std::string_view address = kCapturesPage) {
    BrowserRequest r;
    r.protocol_version = 1;
    r.message_type = std::string(kind);
    r.request_id = "req-1";
    r.extension_id = std::string(32, 'a');
    r.tab_id = 7;
    r.frame_id = 0;
    // Spells the address the way the page check expects it, for example with an IDN host in its
    // xn-- form. An address that normalize_origin refuses is sent as given.
    auto page = normalize_origin(address);
    r.normalized_url = page ? page->url : std::string(address);
    r.payload = std::move(payload);
    return r;
  }

  // Through the dispatch, page check included.
  Result<BridgeAnswer> handle(const BrowserRequest& r) {
    return handle_browser_request(services_, r);
  }
  std::string outcome(const BrowserRequest& r) { return captures_outcome(handle(r)); }

  // A new login proposed with `members` (JSON members without braces).
  std::string propose_id(const BrowserRequest& r) {
    // Returns the id of the waiting proposal. It uses EXPECT and an early return because the
    // ASSERT macros only work in functions returning void; after a failure the caller goes on with
    // an empty id.
    auto answer = handle(r);
    EXPECT_TRUE(answer) << answer.error();
    if (!answer) return {};
    EXPECT_EQ(answer->status, "desktop_confirmation_required");
    return answer->payload["captureId"].get<std::string>();
  }

  // Pastes the id in without escaping, which suits generated ids since they hold only letters,
  // digits, '-' and '_'. The dismiss tests send the same payload.
  static std::string confirm_payload(std::string_view id) {
    return R"({"captureId":")" + std::string(id) + "\"}";
  }

  std::size_t capture_count() {
    // A map that cannot be locked also counts as 0. The guard ends with the function, so the lock
    // is free again for the next request.
    auto captures = bridge_.pending_captures.lock();
    return captures ? (*captures)->size() : 0;
  }
  bool has_capture(const std::string& id) {
    auto captures = bridge_.pending_captures.lock();
    return captures && (*captures)->count(id) == 1;
  }
  // Edits the stored proposal `id` in place.
  template <class F>
  void edit_capture(const std::string& id, F edit) {
    // The lock is held while edit runs, so the callback must not send requests or call helpers
    // such as has_capture, which take the same lock. A failed ASSERT leaves only this helper, not
    // the calling test.
    auto captures = bridge_.pending_captures.lock();
    ASSERT_TRUE(captures);
    auto found = (*captures)->find(id);
    ASSERT_NE(found, (*captures)->end()) << id;
    edit(found->second);
  }
  // Puts a proposal straight into the map.
  void put_capture(std::string id, std::string username, std::int64_t expires_at,
                   CaptureState state = CaptureState::Pending,
                   std::string url = "https://example.com/login") {
    // Goes past the value checks, the sweep of expired proposals and the event, so a test can
    // plant states that a request could not create, such as one already expired or one with an
    // unreadable address.
    auto captures = bridge_.pending_captures.lock();
    ASSERT_TRUE(captures);
    PendingCapture capture;
    // Copied here, and again for the title, before id is moved into the map as the key. The key
    // and capture_id have to agree, and moving id earlier would leave them different.
    capture.capture_id = id;
    capture.operation = "propose_save";
    capture.extension_id = std::string(32, 'a');
    capture.origin = "https://example.com";
    capture.username = SecretString(username);
    capture.password = SecretString("pw");
    capture.title = "Title of " + id;
    capture.url = std::move(url);
    capture.tab_id = 7;
    capture.expires_at = expires_at;
    capture.state = state;
    (*captures)->insert_or_assign(std::move(id), std::move(capture));
  }

  // Declared before shell_, which refers to it: members are destroyed in reverse order, so the
  // bridge goes last.
  BrowserBridgeState bridge_;
  std::shared_ptr<CapturesShell> shell_;
  BridgeServices services_;
  std::int64_t now_ = kCapturesNow;
};

// ---------------------------------------------------------------------------
// Proposing: the values' checks, in their order.

TEST_F(CapturesTest, ProposalValueChecksInTheirOrder) {
  // The longest user name and password accepted, in bytes. Rows that add one more character,
  // making 1025 or 4097 bytes, must be refused.
  const std::string u1024(1024, 'u');
  const std::string p4096(4096, 'p');
  // 342 three-byte characters: 1026 bytes, far fewer characters than bytes.
  std::string wide;
  for (int i = 0; i < 342; ++i) wide += "用";
  // A row expecting "stored" must add one proposal and one event. Any other text is the whole
  // error code, and the request must then leave both counts alone.
  struct Row {
    const char* kind;
    std::string payload;
    const char* expected;  // an error code, or "stored"
  };
  // Rows that break two rules at once fix the order of the checks. A blank user name with a
  // 4097-byte password gives capture_value_invalid, so lengths come first; a null payload lacks
  // both values and gives password_missing, so the password is looked at before the user name; the
  // form's target comes last.
  const Row rows[] = {
      // Length limits are in bytes.
      {"propose_save", R"({"username":")" + u1024 + R"(","password":"p"})", "stored"},
      {"propose_save", R"({"username":")" + u1024 + R"(u","password":"p"})",
       "capture_value_invalid"},
      {"propose_save", R"({"username":")" + wide + R"(","password":"p"})", "capture_value_invalid"},
      {"propose_save", R"({"username":"u","password":")" + p4096 + R"("})", "stored"},
      {"propose_save", R"({"username":"u","password":")" + p4096 + R"(p"})",
       "capture_value_invalid"},
      {"propose_update", R"({"password":")" + p4096 + R"(","confirmPassword":")" + p4096 + R"(p"})",
       "capture_value_invalid"},
      {"propose_update", R"({"password":")" + p4096 + R"(","confirmPassword":")" + p4096 + R"("})",
       "stored"},
      // U+0000 anywhere is refused.
      {"propose_save", R"({"username":"a\u0000b","password":"p"})", "capture_value_invalid"},
      {"propose_save", R"({"username":"u","password":"\u0000"})", "capture_value_invalid"},
      {"propose_update", R"({"password":"p","confirmPassword":"p\u0000"})",
       "capture_value_invalid"},
      // The value checks run before the credentials' rules.
      {"propose_save", R"({"username":")" + u1024 + R"(u"})", "capture_value_invalid"},
      {"propose_save", R"({"username":" ","password":")" + p4096 + R"(p"})",
       "capture_value_invalid"},
      // Password: zero bytes is missing, a non-text counts as none, spaces are a password.
      {"propose_save", R"({"username":"u"})", "password_missing"},
      {"propose_save", R"({"username":"u","password":""})", "password_missing"},
      {"propose_save", R"({"username":"u","password":42})", "password_missing"},
      {"propose_update", R"({"username":"u","password":null})", "password_missing"},
      {"propose_save", R"({"username":"u","password":"   "})", "stored"},
      {"propose_save", "null", "password_missing"},
      // A blank user name: refused for a new login, fine for an update.
      {"propose_save", R"({"password":"p"})", "username_missing"},
      {"propose_save", R"({"username":" \t\n","password":"p"})", "username_missing"},
      {"propose_save", R"({"username":"\u3000","password":"p"})", "username_missing"},
      {"propose_save", R"({"username":7,"password":"p"})", "username_missing"},
      {"propose_update", R"({"password":"p"})", "stored"},
      {"propose_update", R"({"username":"  ","password":"p"})", "stored"},
      // The confirmation: empty or absent is no check; otherwise byte for byte.
      {"propose_update", R"({"password":"secret","confirmPassword":""})", "stored"},
      {"propose_update", R"({"password":"secret","confirmPassword":"secret"})", "stored"},
      {"propose_update", R"({"password":"secret","confirmPassword":"Secret"})",
       "password_confirmation_mismatch"},
      {"propose_update", R"({"password":"secret","confirmPassword":"secret "})",
       "password_confirmation_mismatch"},
      {"propose_save", R"({"username":"u","password":"secret","confirmPassword":"other"})",
       "stored"},
      // The form's target.
      {"propose_save",
       R"({"username":"u","password":"p","actionOrigin":"https://example.com/post"})", "stored"},
      {"propose_save", R"({"username":"u","password":"p","actionOrigin":"  "})", "stored"},
      {"propose_save", R"({"username":"u","password":"p","actionOrigin":5})", "stored"},
      {"propose_save", R"({"username":"u","password":"p","actionOrigin":"https://evil.example"})",
       "cross_origin_form_action_blocked"},
      {"propose_save", R"({"username":"u","password":"p","actionOrigin":"http://example.com"})",
       "cross_origin_form_action_blocked"},
      {"propose_update", R"({"password":"p","actionOrigin":"ftp://example.com"})",
       "url_scheme_not_allowed"},
      // Earlier steps win over the form's target.
      {"propose_save", R"({"username":"","password":"p","actionOrigin":"https://evil.example"})",
       "username_missing"},
      {"propose_update",
       R"({"password":"p","confirmPassword":"q","actionOrigin":"https://evil.example"})",
       "password_confirmation_mismatch"},
  };
  std::int64_t tab = 100;
  for (const Row& row : rows) {
    // Every row on a tab of its own, so none answers another's proposal.
    BrowserRequest r = request(row.kind, row.payload);
    r.tab_id = ++tab;
    // Counts are compared as differences, since the stored rows pile up in the same map throughout
    // the loop.
    const std::size_t before = capture_count();
    const std::size_t events_before = shell_->events.size();
    auto answer = handle(r);
    // Cut to 80 bytes because some payloads carry passwords of about 4 KB, which would bury the
    // failure message.
    const std::string context = std::string(row.kind) + " " + row.payload.substr(0, 80);
    if (std::string_view(row.expected) == "stored") {
      // A fatal check, because the next line reads through the answer and needs it to hold a
      // value.
      ASSERT_TRUE(answer) << context << ": " << answer.error();
      EXPECT_EQ(answer->status, "desktop_confirmation_required") << context;
      EXPECT_EQ(capture_count(), before + 1) << context;
      EXPECT_EQ(shell_->events.size(), events_before + 1) << context;
    } else {
      // If the request is accepted by mistake, the flattened text shows its status and payload, so
      // the failure message tells what happened instead.
      EXPECT_EQ(captures_outcome(answer), row.expected) << context;
      EXPECT_EQ(capture_count(), before) << context;
      EXPECT_EQ(shell_->events.size(), events_before) << context;
    }
  }
}

TEST_F(CapturesTest, ProposalIsStoredAsSentAndAnnouncedOnceTheMapIsFree) {
  const std::string payload =
      R"({"username":" alice ","password":"pa ss","title":"  My Bank  ","recordId":"rec-9"})";
  auto answer = handle(request("propose_save", payload));
  ASSERT_TRUE(answer) << answer.error();
  const std::string id = answer->payload["captureId"].get<std::string>();
  // 32 characters from a 64-letter alphabet, six bits apiece, leave room for 192 bits. The
  // alphabet checked below needs no escaping in JSON, which the expected texts built from the id
  // rely on.
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(
      id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos)
      << id;
  EXPECT_EQ(captures_outcome(answer), "desktop_confirmation_required {\"captureId\":\"" + id +
                                          "\",\"expiresAt\":1800000120,\"saved\":false}");

  edit_capture(id, [&](PendingCapture& capture) {
    EXPECT_EQ(capture.capture_id, id);
    EXPECT_EQ(capture.operation, "propose_save");
    EXPECT_EQ(capture.extension_id, std::string(32, 'a'));
    EXPECT_EQ(capture.origin, "https://example.com");
    // The login untrimmed, the title trimmed.
    EXPECT_EQ(capture.username.view(), " alice ");
    EXPECT_EQ(capture.password.view(), "pa ss");
    EXPECT_EQ(capture.title, "My Bank");
    EXPECT_EQ(capture.url, "https://example.com/login");
    EXPECT_EQ(capture.record_id, std::optional<std::string>("rec-9"));
    EXPECT_EQ(capture.tab_id, 7);
    EXPECT_EQ(capture.frame_id, 0);
    EXPECT_EQ(capture.expires_at, kCapturesNow + 120);
    EXPECT_EQ(capture.state, CaptureState::Pending);
  });

  // Fatal, because the lines below index the first event.
  ASSERT_EQ(shell_->events.size(), 1u);
  EXPECT_EQ(shell_->events[0].name, kCapturesEvent);
  // The event names the proposal, its kind and the bare host. The exact match keeps the user name,
  // password and title out of what is announced to the window.
  EXPECT_EQ(
      shell_->events[0].payload,
      "{\"captureId\":\"" + id + "\",\"operation\":\"propose_save\",\"site\":\"example.com\"}");
  // Stored before the event, and the map no longer held.
  EXPECT_EQ(shell_->events[0].stored, 1u);
}

TEST_F(CapturesTest, RecordIdIsKeptOnlyWhenText) {
  // The optional tells "no record id" apart from an empty one: "" is text and is kept, while a
  // number or null leaves nothing stored. Unlike the title, the id keeps its outer spaces.
  struct Row {
    const char* record_id_member;  // appended to the payload
    std::optional<std::string> stored;
  };
  const Row rows[] = {
      {"", std::nullopt},
      {R"(,"recordId":"")", std::string()},
      {R"(,"recordId":" r 1 ")", std::string(" r 1 ")},
      {R"(,"recordId":12)", std::nullopt},
      {R"(,"recordId":null)", std::nullopt},
  };
  std::int64_t tab = 0;
  for (const Row& row : rows) {
    BrowserRequest r =
        request("propose_update", std::string(R"({"password":"p")") + row.record_id_member + "}");
    // A tab for each row; on a shared tab the second row would be answered with the first row's
    // proposal, and its own record id would never be stored.
    r.tab_id = ++tab;
    const std::string id = propose_id(r);
    edit_capture(id, [&](PendingCapture& capture) {
      EXPECT_EQ(capture.record_id, row.stored) << row.record_id_member;
    });
  }
}

TEST(CapturesTitle, TrimmedCutToTwoHundredCharactersOrTheFallback) {
  // 250 characters of three bytes make 750 bytes, and the expected cut keeps 200 of them, or 600
  // bytes. A limit counted in bytes would stop after 66 characters.
  std::string cjk250;
  std::string cjk200;
  for (int i = 0; i < 250; ++i) cjk250 += "题";
  for (int i = 0; i < 200; ++i) cjk200 += "题";
  std::string emoji201;
  // Four bytes a character, so 200 characters are 800 bytes, which is where the expected text is
  // cut. In UTF-16 each of these takes two units, so counting units would keep only 100.
  for (int i = 0; i < 201; ++i) emoji201 += "\xF0\x9F\x94\x91";  // U+1F511
  struct Row {
    json::Value payload;
    std::string expected;
  };
  // Trimming comes before the cut: the two spaces ahead of the 250 characters do not use up any of
  // the 200. A title that is blank, not text or absent gives the fallback, and so does a null
  // payload.
  const Row rows[] = {
      {json::Value::object({{"title", cjk250}}), cjk200},
      {json::Value::object({{"title", "  " + cjk250}}), cjk200},
      {json::Value::object({{"title", std::string(201, 't')}}), std::string(200, 't')},
      {json::Value::object({{"title", emoji201}}), emoji201.substr(0, 800)},
      {json::Value::object({{"title", "\u3000 Bank \t"}}), "Bank"},
      {json::Value::object({{"title", " \n "}}), "host.example"},
      {json::Value::object({{"title", ""}}), "host.example"},
      {json::Value::object({{"title", 5}}), "host.example"},
      {json::Value::object(), "host.example"},
      {json::Value(), "host.example"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(payload_title_text(row.payload, "title", "host.example"), row.expected)
        << json::to_text(row.payload).substr(0, 60);
  }
  // A long fallback is cut as well.
  EXPECT_EQ(payload_title_text(json::Value::object(), "title", std::string(300, 'h')),
            std::string(200, 'h'));
}

TEST_F(CapturesTest, BlankTitleFallsBackToTheHostAndAnIdnPageIsNamedInAscii) {
  const std::string id =
      propose_id(request("propose_save", R"({"username":"u","password":"p","title":"  "})",
                         "https://bücher.example/login"));
  edit_capture(id, [](PendingCapture& capture) {
    EXPECT_EQ(capture.title, "xn--bcher-kva.example");
    EXPECT_EQ(capture.origin, "https://xn--bcher-kva.example");
    EXPECT_EQ(capture.url, "https://xn--bcher-kva.example/login");
  });
  ASSERT_EQ(shell_->events.size(), 1u);
  EXPECT_EQ(shell_->events[0].payload, "{\"captureId\":\"" + id +
                                           "\",\"operation\":\"propose_save\",\"site\":\"xn--bcher-"
                                           "kva.example\"}");
}

// ---------------------------------------------------------------------------
// Preferences and the page.

TEST_F(CapturesTest, PreferenceOffRefusesBeforeAnyValueCheckButAfterThePage) {
  // 5000 bytes is over the 4096 limit, so the error tells which step ran first:
  // browser_capture_disabled means the switch, capture_value_invalid means the value checks.
  const std::string oversize = R"({"username":"u","password":")" + std::string(5000, 'p') + "\"}";
  store_preferences(R"({"allow_save_new_login":false})");
  EXPECT_EQ(outcome(request("propose_save", oversize)), "browser_capture_disabled");
  EXPECT_EQ(outcome(request("propose_save", "null")), "browser_capture_disabled");
  // The other kind has its own switch.
  EXPECT_EQ(outcome(request("propose_update", oversize)), "capture_value_invalid");
  const std::string update_payload = R"({"password":"p"})";
  EXPECT_TRUE(handle(request("propose_update", update_payload)));

  // Replaces the file, which turns saving new logins back on. The services are not rebuilt in
  // between, so this also shows that a change of preferences reaches the next request.
  store_preferences(R"({"allow_password_update":false})");
  EXPECT_EQ(outcome(request("propose_update", oversize)), "browser_capture_disabled");
  BrowserRequest save = request("propose_save", R"({"username":"u","password":"p"})");
  save.tab_id = 8;
  EXPECT_TRUE(handle(save));

  // The page check comes first.
  BrowserRequest unnormalized = request("propose_update", oversize);
  // Set by hand because the request helper would have lowered the host's case. This request is
  // wrong in three ways, address, switch and length, and only the address may be reported.
  unnormalized.normalized_url = "https://Example.com/login";
  EXPECT_EQ(outcome(unnormalized), "url_not_normalized");
  // Only the two accepted proposals are stored, one update and one save; the refusals left nothing
  // behind.
  EXPECT_EQ(capture_count(), 2u);
}

// ---------------------------------------------------------------------------
// Repeats from the same page.

TEST_F(CapturesTest, RepeatFromTheSameContextAnswersTheFirstProposal) {
  const std::string id =
      propose_id(request("propose_save", R"({"username":"alice","password":"one","title":"A"})"));
  // Time moves on so that a renewed expiry would show: the repeat must still answer 1800000120,
  // not 1800000150.
  now_ += 30;
  // Another user name, password, title and record on the same page.
  auto again = handle(
      request("propose_save", R"({"username":"bob","password":"two","title":"B","recordId":"r"})"));
  EXPECT_EQ(captures_outcome(again), "desktop_confirmation_required {\"captureId\":\"" + id +
                                         "\",\"expiresAt\":1800000120,\"saved\":false}");
  EXPECT_EQ(capture_count(), 1u);
  EXPECT_EQ(shell_->events.size(), 1u);
  // The first values stay in place. A later request from the page cannot swap the login that the
  // user is being asked to confirm.
  edit_capture(id, [](PendingCapture& capture) {
    EXPECT_EQ(capture.username.view(), "alice");
    EXPECT_EQ(capture.password.view(), "one");
    EXPECT_EQ(capture.title, "A");
    EXPECT_FALSE(capture.record_id);
  });
}

TEST_F(CapturesTest, AnotherContextGetsAProposalOfItsOwn) {
  const std::string login = R"({"username":"alice","password":"one"})";
  const std::string first = propose_id(request("propose_save", login));
  struct Row {
    const char* what;
    BrowserRequest request;
  };
  // Each row changes one part of what identifies a repeat: frame, tab, address, kind or extension.
  // The last row changes the origin, and with it the address. The login stays the same, so only
  // the context can make the proposal new.
  std::vector<Row> rows;
  rows.push_back({"another frame", request("propose_save", login)});
  rows.back().request.frame_id = 2;
  rows.back().request.payload =
      R"({"username":"alice","password":"one","frameOrigin":"https://example.com"})";
  rows.push_back({"another tab", request("propose_save", login)});
  rows.back().request.tab_id = 8;
  rows.push_back({"another path", request("propose_save", login, "https://example.com/signin")});
  rows.push_back({"another kind", request("propose_update", login)});
  rows.push_back({"another extension", request("propose_save", login)});
  rows.back().request.extension_id = std::string(32, 'b');
  rows.push_back(
      {"another origin", request("propose_save", login, "https://www.example.com/login")});
  // Starts with the first proposal, so the size of this list is also the expected number of stored
  // proposals and of events after each row.
  std::vector<std::string> ids = {first};
  for (const Row& row : rows) {
    const std::string id = propose_id(row.request);
    for (const std::string& seen : ids) EXPECT_NE(id, seen) << row.what;
    ids.push_back(id);
    EXPECT_EQ(capture_count(), ids.size()) << row.what;
    EXPECT_EQ(shell_->events.size(), ids.size()) << row.what;
  }
  // Index 4 is the "another kind" row: the first proposal is 0, then come frame, tab and path.
  // Inserting a row before it shifts this index.
  EXPECT_EQ(shell_->events[4].payload,
            "{\"captureId\":\"" + ids[4] +
                "\",\"operation\":\"propose_update\",\"site\":\"example.com\"}");
}

TEST_F(CapturesTest, RepeatAfterTheDecisionAnswersIt) {
  const std::string login = R"({"username":"alice","password":"one"})";
  struct Row {
    CaptureState state;
    const char* status;
    bool saved;
  };
  // The pending row is the control: it goes through the same edit but must still be answered as
  // waiting. Only the saved state reports saved as true.
  const Row rows[] = {
      {CaptureState::Rejected, "capture_rejected", false},
      {CaptureState::Saved, "capture_already_saved", true},
      {CaptureState::Pending, "desktop_confirmation_required", false},
  };
  for (const Row& row : rows) {
    // Without clearing, the previous row's decided proposal would answer the next propose_id,
    // which expects a waiting one. The temporary guard is released at the end of this statement,
    // before the request needs the lock.
    bridge_.pending_captures.lock().value()->clear();
    const std::string id = propose_id(request("propose_save", login));
    edit_capture(id, [&](PendingCapture& capture) { capture.state = row.state; });
    // Taken after the first proposal was announced, so the check below shows that the repeat sends
    // no event of its own.
    const std::size_t events = shell_->events.size();
    auto again = handle(request("propose_save", login));
    EXPECT_EQ(captures_outcome(again),
              std::string(row.status) + " {\"captureId\":\"" + id +
                  "\",\"expiresAt\":1800000120,\"saved\":" + (row.saved ? "true" : "false") + "}");
    EXPECT_EQ(capture_count(), 1u) << row.status;
    EXPECT_EQ(shell_->events.size(), events) << row.status;
  }
}

// ---------------------------------------------------------------------------
// Expiry.

TEST_F(CapturesTest, ProposalExpiringThisSecondStaysOneSecondLaterItIsGone) {
  const std::string login = R"({"username":"alice","password":"one"})";
  const std::string id = propose_id(request("propose_save", login));
  BrowserRequest other_tab = request("propose_save", login);
  other_tab.tab_id = 9;

  // At its expiry second the proposal is still the one answered.
  now_ = kCapturesNow + 120;
  auto same = handle(request("propose_save", login));
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->payload["captureId"], id);
  EXPECT_EQ(outcome(request("confirm_capture", confirm_payload(id))),
            "desktop_confirmation_pending {\"saved\":false}");

  // One second later any proposal sweeps it away, and the same page makes a
  // new one.
  now_ = kCapturesNow + 121;
  // Comes from another tab, so it does not match the old proposal as a repeat; the old one
  // disappears purely because proposing sweeps the expired ones.
  const std::string swept_by_other = propose_id(other_tab);
  EXPECT_FALSE(has_capture(id));
  EXPECT_TRUE(has_capture(swept_by_other));
  EXPECT_EQ(outcome(request("confirm_capture", confirm_payload(id))), "capture_not_found");
  // The new lifetime is counted from the current time: 121 + 120 gives 1800000241.
  const std::string renewed = propose_id(request("propose_save", login));
  EXPECT_NE(renewed, id);
  edit_capture(renewed, [](PendingCapture& capture) {
    EXPECT_EQ(capture.expires_at, kCapturesNow + 121 + 120);
  });
}

TEST_F(CapturesTest, PurgeDropsOnlyWhatExpiredBeforeNow) {
  // A decided proposal expires like a waiting one: the state does not protect it from the purge.
  put_capture("gone", "u", kCapturesNow - 1, CaptureState::Saved);
  put_capture("edge", "u", kCapturesNow);
  put_capture("later", "u", kCapturesNow + 1, CaptureState::Rejected);
  {
    auto captures = bridge_.pending_captures.lock();
    ASSERT_TRUE(captures);
    // The function works on the map itself and leaves locking to the caller. The checks stay
    // inside this block and read the map directly, because has_capture would ask for the lock
    // already held here.
    purge_expired_captures(**captures, kCapturesNow);
    ASSERT_EQ((*captures)->size(), 2u);
    EXPECT_EQ((*captures)->count("edge"), 1u);
    EXPECT_EQ((*captures)->count("later"), 1u);
    // Those kept keep their login.
    EXPECT_EQ((*captures)->at("edge").username.view(), "u");
    EXPECT_EQ((*captures)->at("later").password.view(), "pw");
  }
}

// ---------------------------------------------------------------------------
// "confirm_capture"

TEST_F(CapturesTest, ConfirmAnswersByStateAndRemovesDecidedProposals) {
  const std::string login = R"({"username":"alice","password":"one"})";
  const std::string id = propose_id(request("propose_save", login));
  // Built once and sent three times, so the changing answers come from the stored state alone.
  const BrowserRequest confirm = request("confirm_capture", confirm_payload(id));

  EXPECT_EQ(outcome(confirm), "desktop_confirmation_pending {\"saved\":false}");
  EXPECT_TRUE(has_capture(id));

  edit_capture(id, [](PendingCapture& capture) { capture.state = CaptureState::Saved; });
  // A decision is delivered once: answering removes the proposal, so the same question afterwards
  // finds nothing.
  EXPECT_EQ(outcome(confirm), "capture_saved {\"saved\":true}");
  EXPECT_FALSE(has_capture(id));
  EXPECT_EQ(outcome(confirm), "capture_not_found");

  // The same page and login can be proposed again, since the saved proposal was removed when it
  // was reported. A rejection comes back as an error code, without a payload.
  const std::string rejected = propose_id(request("propose_save", login));
  edit_capture(rejected, [](PendingCapture& capture) { capture.state = CaptureState::Rejected; });
  EXPECT_EQ(outcome(request("confirm_capture", confirm_payload(rejected))), "user_rejected");
  EXPECT_FALSE(has_capture(rejected));
  EXPECT_EQ(outcome(request("confirm_capture", confirm_payload(rejected))), "capture_not_found");
}

TEST_F(CapturesTest, ConfirmFromAnotherContextOrTooLateDropsTheProposal) {
  const std::string login = R"({"username":"alice","password":"one"})";
  struct Row {
    const char* what;
    std::string address;
    std::int64_t tab;
    std::int64_t frame;
    char extension;
    std::int64_t seconds_later;
    const char* expected;
  };
  // Confirming compares tab, frame, extension and origin, the last including the scheme. The two
  // time rows sit on either side of the limit: 120 seconds later is still in time, 121 is not.
  const Row rows[] = {
      {"same context", kCapturesPage, 7, 0, 'a', 0,
       "desktop_confirmation_pending {\"saved\":false}"},
      // Neither the path nor the kind is compared.
      {"another path", "https://example.com/welcome", 7, 0, 'a', 0,
       "desktop_confirmation_pending {\"saved\":false}"},
      {"at expiry", kCapturesPage, 7, 0, 'a', 120,
       "desktop_confirmation_pending {\"saved\":false}"},
      {"another tab", kCapturesPage, 8, 0, 'a', 0, "capture_context_changed"},
      {"another frame", kCapturesPage, 7, 1, 'a', 0, "capture_context_changed"},
      {"another extension", kCapturesPage, 7, 0, 'b', 0, "capture_context_changed"},
      {"another origin", "https://example.org/login", 7, 0, 'a', 0, "capture_context_changed"},
      {"another scheme", "http://example.com/login", 7, 0, 'a', 0, "capture_context_changed"},
      {"121 s later", kCapturesPage, 7, 0, 'a', 121, "capture_context_changed"},
  };
  for (const Row& row : rows) {
    bridge_.pending_captures.lock().value()->clear();
    // Back to the base time before proposing; otherwise the row after the one at 120 seconds would
    // start from a later clock and get a later expiry.
    now_ = kCapturesNow;
    const std::string id = propose_id(request("propose_save", login));
    now_ = kCapturesNow + row.seconds_later;
    BrowserRequest confirm = request("confirm_capture", confirm_payload(id), row.address);
    confirm.tab_id = row.tab;
    confirm.frame_id = row.frame;
    confirm.extension_id = std::string(32, row.extension);
    EXPECT_EQ(outcome(confirm), row.expected) << row.what;
    const bool changed = std::string_view(row.expected) == "capture_context_changed";
    // A mismatch costs the proposal itself, not just the answer, whereas a matching question
    // leaves it waiting.
    EXPECT_EQ(has_capture(id), !changed) << row.what;
    if (changed) {
      // Gone for the original page too.
      now_ = kCapturesNow;
      EXPECT_EQ(outcome(request("confirm_capture", confirm_payload(id))), "capture_not_found")
          << row.what;
    }
  }
}

TEST_F(CapturesTest, ConfirmNeedsATextIdAndSweepsNothingElse) {
  const std::string id = propose_id(request("propose_save", R"({"username":"u","password":"p"})"));
  // Planted after the proposal above, because proposing would have swept it away. It must survive
  // the confirmations below.
  put_capture("expired-other", "u", kCapturesNow - 5);
  struct Row {
    const char* payload;
    const char* expected;
  };
  // An empty id is still text, so it is looked up and not found; only an absent or non-text id
  // counts as missing.
  const Row rows[] = {
      {"null", "capture_id_missing"},
      {"{}", "capture_id_missing"},
      {R"({"captureId":17})", "capture_id_missing"},
      {R"({"captureId":null})", "capture_id_missing"},
      {R"({"captureId":""})", "capture_not_found"},
      {R"({"captureId":"nope"})", "capture_not_found"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(outcome(request("confirm_capture", row.payload)), row.expected) << row.payload;
  }
  // The failed questions above must not have touched the waiting proposal.
  EXPECT_EQ(outcome(request("confirm_capture", confirm_payload(id))),
            "desktop_confirmation_pending {\"saved\":false}");
  EXPECT_TRUE(has_capture("expired-other"));
}

// ---------------------------------------------------------------------------
// "dismiss_capture"

TEST_F(CapturesTest, DismissAlwaysAnswersTheSameAndRemovesAKnownId) {
  const std::string id = propose_id(request("propose_save", R"({"username":"u","password":"p"})"));
  put_capture("kept", "u", kCapturesNow + 10);
  // Neither an unusable id nor an unknown one is reported as an error, so the extension cannot
  // tell from the answer whether anything was removed.
  const char* payloads[] = {"null", "{}", R"({"captureId":5})", R"({"captureId":"unknown"})",
                            R"({"captureId":""})"};
  for (const char* payload : payloads) {
    EXPECT_EQ(outcome(request("dismiss_capture", payload)), "capture_dismissed {}") << payload;
  }
  EXPECT_EQ(capture_count(), 2u);
  EXPECT_EQ(outcome(request("dismiss_capture", confirm_payload(id))), "capture_dismissed {}");
  EXPECT_FALSE(has_capture(id));
  EXPECT_TRUE(has_capture("kept"));
  EXPECT_EQ(outcome(request("confirm_capture", confirm_payload(id))), "capture_not_found");
  // Dismissing twice is harmless: the second request finds nothing and gives the same answer.
  EXPECT_EQ(outcome(request("dismiss_capture", confirm_payload(id))), "capture_dismissed {}");
}

// ---------------------------------------------------------------------------
// Failures of the surroundings.

TEST_F(CapturesTest, PoisonedCaptureMapRefusesProposalsAndConfirmationsOnly) {
  // Stays poisoned for the rest of this test only, since GoogleTest builds a new fixture, and with
  // it a new bridge, for each test.
  captures_poison(bridge_.pending_captures);
  EXPECT_EQ(outcome(request("propose_save", R"({"username":"u","password":"p"})")),
            "bridge_state_unavailable");
  EXPECT_EQ(outcome(request("propose_update", R"({"password":"p"})")), "bridge_state_unavailable");
  EXPECT_EQ(outcome(request("confirm_capture", confirm_payload("x"))), "bridge_state_unavailable");
  // The missing id is found before the lock is taken.
  EXPECT_EQ(outcome(request("confirm_capture", "{}")), "capture_id_missing");
  // Dismissing reports success even though the map cannot be reached, and the listing below
  // likewise gives an empty list instead of an error.
  EXPECT_EQ(outcome(request("dismiss_capture", confirm_payload("x"))), "capture_dismissed {}");
  EXPECT_TRUE(shell_->events.empty());
  EXPECT_TRUE(list_browser_capture_proposals(bridge_, kCapturesNow).empty());
}

TEST_F(CapturesTest, EventFailuresDoNotChangeTheAnswer) {
  shell_->fail_emit = true;
  const std::string id = propose_id(request("propose_save", R"({"username":"u","password":"p"})"));
  EXPECT_TRUE(has_capture(id));
  EXPECT_EQ(shell_->events.size(), 1u);

  // Now there is no shell at all, a different case from one whose emission fails. The proposal
  // must be stored and answered all the same.
  services_.shell.reset();
  BrowserRequest other = request("propose_save", R"({"username":"u","password":"p"})");
  // Another tab, or the request would be a repeat of the first proposal and store nothing new.
  other.tab_id = 8;
  const std::string second = propose_id(other);
  EXPECT_TRUE(has_capture(second));
  EXPECT_EQ(capture_count(), 2u);
}

// ---------------------------------------------------------------------------
// The window's listing.

TEST(CapturesUsernameHint, FirstAndLastCharacterAroundThreeStars) {
  struct Row {
    std::string username;
    std::string hint;
  };
  // At least three characters are needed: with two, showing the first and last would give away the
  // whole name, so shorter names become two stars. Characters are code points, which is why the
  // four-byte emoji at either end come through whole.
  const Row rows[] = {
      {"用户名", "用***名"},
      {"admin", "a***n"},
      {"abc", "a***c"},
      {"ab", "**"},
      {"a", "**"},
      {"", "**"},
      {"用户", "**"},
      {"\xF0\x9F\x94\x91xy\xF0\x9F\x94\x92", "\xF0\x9F\x94\x91***\xF0\x9F\x94\x92"},
      // "e" and a combining accent are two characters.
      {"e\xCC\x81z", "e***z"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(capture_username_hint(row.username), row.hint) << row.username;
  }

  // Ill-formed bytes give some hint without reading past the text.
  const std::string ill_formed[] = {"\xFF",          "a\xFF",       "\xFF\xFE\xFD",
                                    "ab\xE4",        "\xE4\xBD",    "\x80\x80\x80\x80",
                                    "a\x80\x80\x80", "\xF0\x9F\x94"};
  for (const std::string& text : ill_formed) {
    const std::string hint = capture_username_hint(text);
    EXPECT_FALSE(hint.empty());
    // At most the text's own bytes plus the three stars: a one-byte text may give no more than
    // four bytes.
    EXPECT_LE(hint.size(), text.size() + 3);
    std::string summary;
    // The hint goes on into the listing's JSON, so writing it must also cope with whatever bytes
    // an ill-formed name left in it.
    CaptureProposalSummary{"id", "propose_save", "", "", hint, 0}.write_json(summary);
    EXPECT_FALSE(summary.empty());
  }
}

TEST_F(CapturesTest, ListingShowsPendingProposalsMaskedAndDropsExpiredOnes) {
  // The leading letters of the ids match the order in which the expected text lists them.
  put_capture("a-pending", "用户名", kCapturesNow);  // expires this very second
  put_capture("b-expired", "admin", kCapturesNow - 1);
  put_capture("c-saved", "admin", kCapturesNow + 60, CaptureState::Saved);
  put_capture("d-rejected", "admin", kCapturesNow + 60, CaptureState::Rejected);
  // An address that cannot be read leaves the site empty but does not hide the proposal, so the
  // user can still decide on it.
  put_capture("e-refused-url", "ab", kCapturesNow + 60, CaptureState::Pending, "not an address");
  put_capture("f-idn", "admin", kCapturesNow + 60, CaptureState::Pending,
              "https://xn--bcher-kva.example/a");

  const std::vector<CaptureProposalSummary> listed =
      list_browser_capture_proposals(bridge_, kCapturesNow);
  std::string text;
  for (const CaptureProposalSummary& summary : listed) {
    // Appends to the text and does not clear it, so one string collects the summaries, one to a
    // line.
    summary.write_json(text);
    text += '\n';
  }
  EXPECT_EQ(
      text,
      "{\"captureId\":\"a-pending\",\"operation\":\"propose_save\",\"site\":\"example.com\","
      "\"title\":\"Title of a-pending\",\"usernameHint\":\"用***名\",\"expiresAt\":1800000000}\n"
      "{\"captureId\":\"e-refused-url\",\"operation\":\"propose_save\",\"site\":\"\","
      "\"title\":\"Title of e-refused-url\",\"usernameHint\":\"**\",\"expiresAt\":1800000060}\n"
      "{\"captureId\":\"f-idn\",\"operation\":\"propose_save\",\"site\":\"xn--bcher-kva."
      "example\",\"title\":\"Title of f-idn\",\"usernameHint\":\"a***n\",\"expiresAt\":"
      "1800000060}\n");
  // Listing swept the expired one; the decided ones wait for the extension.
  EXPECT_FALSE(has_capture("b-expired"));
  EXPECT_TRUE(has_capture("c-saved"));
  EXPECT_TRUE(has_capture("d-rejected"));
  // Six were put in and only the expired one was removed, although just three were listed.
  EXPECT_EQ(capture_count(), 5u);

  // A second later the one that expired this second is gone as well.
  const auto later = list_browser_capture_proposals(bridge_, kCapturesNow + 1);
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0].capture_id, "e-refused-url");
  EXPECT_FALSE(has_capture("a-pending"));
}

TEST_F(CapturesTest, AProposalMadeOverTheBridgeIsListed) {
  const std::string id = propose_id(
      request("propose_update", R"({"username":"admin","password":"p","title":"Example login"})"));
  // Asks at the proposal's last valid second, 120 after it was made, so it must still be listed.
  const auto listed = list_browser_capture_proposals(bridge_, kCapturesNow + 120);
  ASSERT_EQ(listed.size(), 1u);
  std::string text;
  listed[0].write_json(text);
  EXPECT_EQ(text, "{\"captureId\":\"" + id +
                      "\",\"operation\":\"propose_update\",\"site\":\"example.com\",\"title\":"
                      "\"Example login\",\"usernameHint\":\"a***n\",\"expiresAt\":1800000120}");
  // Searches for the password with its JSON quotes, since a bare p also occurs in member names
  // such as captureId.
  EXPECT_EQ(text.find("\"p\""), std::string::npos);
}

}  // namespace
}  // namespace quillmar
