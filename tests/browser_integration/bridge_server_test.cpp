// The bridge server over real sockets: one connection served at a time
// (socketpair), the listener's set-up in a temporary folder, and the serving
// loop. The handler, the secure store and the clock are fakes.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "bridge_server_support.h"
#include "browser_integration/bridge_token.h"
#include "browser_integration/registration/manifest.h"
#include "browser_integration/registration/registration_config.h"
#include "file_support.h"
#include "platform/secure_store.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using namespace quillmar::bridge_test;
using quillmar::testing::mode_of;
using quillmar::testing::read_file;
using quillmar::testing::write_file;
using std::chrono::milliseconds;

// The fake clock's start. Requests are stamped from the same constant, so the time checks can be
// tested to the exact second, whatever the real time is.
constexpr std::int64_t kServerTestNow = 1'700'000'000;

// Gives each test its own folder, token, clock, handler and bridge state. Most tests build an
// envelope, pass it through serve() and then compare three things: the reply's bytes, the recorded
// events and the calls that reached the handler. State builds up within one test, so claimed
// nonces, rate counts and events of earlier requests are still there for later ones.
class BridgeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short, so socket addresses fit.
    char pattern[] = "/tmp/qbsrv-XXXXXX";
    // mkdtemp writes the final name into its argument, so the pattern has to be a writable array
    // and not a string literal.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    services_.bridge = &state_;
    services_.paths.data_dir = root_ / "data";
    services_.paths.home = root_ / "home";
    services_.now_seconds = [this] { return now_.load(); };
    // Registered: the Chrome id kRegisteredId and the Edge id kEdgeId.
    RegistrationConfig config;
    config.chrome_extension_id = std::string(kRegisteredId);
    config.edge_extension_id = std::string(kEdgeId);
    fs::create_directories(registration_config_path(services_.paths).parent_path());
    write_file(registration_config_path(services_.paths), config.write_json_pretty());
    // The bytes run 0, 7, 14 up to 217, so none overflows and every run signs with the same token.
    // The stored token must equal token_, because the tests sign with token_ while the server
    // reads the store.
    for (std::size_t i = 0; i < token_.size(); ++i) token_[i] = static_cast<unsigned char>(i * 7);
    ASSERT_TRUE(secure_store_write(kBridgeTokenItem, token_));
    options_.handler = handler_.handler();
    // Short, so that the tests which wait for the deadline end quickly. A test that depends on the
    // server's usual deadline has to set it itself.
    options_.frame_deadline = milliseconds(300);
    options_.retry_pause = milliseconds(50);
    // SetUp does not create these folders. A test that wants to place something at the socket's
    // path first must create the parent folder.
    options_.socket_path = root_ / "run" / "quillmar" / "browser-bridge.sock";
  }
  void TearDown() override {
    // The overload with an error code does not throw, so a leftover that cannot be removed does
    // not fail the test.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Serves one connection over a socket pair: `bytes` in, the reply out.
  std::string serve(std::string_view bytes, const BridgeServerOptions* options = nullptr) {
    // The client keeps its writing side open, so the server learns only from the length prefix
    // where the body ends. Pass whole frames or a bad length here; a cut-off frame would be
    // answered only after the deadline.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
    UniqueFd client(pair[0]);
    // The descriptor travels as a plain int and gets its owner inside the thread. From there
    // serve_bridge_connection owns it, and its closing is what ends the client's read. Without
    // `options` the fixture's own are used.
    std::thread server([this, fd = pair[1], options] {
      serve_bridge_connection(services_, options ? *options : options_, UniqueFd(fd));
    });
    send_all(client.get(), bytes);
    // Read before the join: a reply near the frame limit may not fit the socket's buffer, and the
    // server could then not finish while nobody reads.
    std::string reply = read_to_end(client.get());
    server.join();
    return reply;
  }
  // Each call signs with a new bridge nonce, but the request's own nonce stays as the caller made
  // it. Callers that repeat a request therefore build a new one with request_at.
  Reply serve_request(const BrowserRequest& request) {
    return parse_reply(serve(envelope_frame(signed_envelope(token_, request))));
  }

  // A copy taken under the lock, newest event first: front() is the event of the request served
  // last. The lock is released on return, so the server can record again while a test looks at the
  // copy.
  std::vector<BrowserSecurityEvent> events() {
    auto held = state_.security_events.lock();
    return std::vector<BrowserSecurityEvent>((*held)->begin(), (*held)->end());
  }
  // Empty until an answer has gone out successfully. Refusals and failed answers leave the value
  // as it was, which several tests check by comparing it before and after.
  std::optional<std::string> last_connection() { return **state_.last_connected_at.lock(); }

  fs::path root_;
  // Atomic because the server's thread reads it through now_seconds while the test's thread may
  // move it.
  std::atomic<std::int64_t> now_{kServerTestNow};
  platform::FakeSecureStore store_;
  // Must stay below store_: members are destroyed in reverse order, so the scope that refers to
  // the fake store ends before the store does.
  platform::ScopedSecureStore scoped_store_{store_};
  BrowserBridgeState state_;
  BridgeServices services_;
  RecordingHandler handler_;
  BridgeServerOptions options_;
  std::array<unsigned char, 32> token_{};
};

// ---------------------------------------------------------------------------
// Replies before any request could be read.

TEST_F(BridgeServer, EarlyRefusalsAreExactAndRecordNothing) {
  // The refusal of a zero length, byte for byte: 81 bytes of body.
  const std::string size_refusal = early_refusal_body("message_size_invalid");
  ASSERT_EQ(size_refusal.size(), 81u);
  // 81 is 0x51, and the length goes out with its low byte first. The explicit size of 4 is needed,
  // since a string built from the literal alone would stop at the first zero byte.
  EXPECT_EQ(serve(length_bytes(0)), std::string("\x51\x00\x00\x00", 4) + size_refusal);

  const std::string valid = envelope_frame(signed_envelope(token_, request_at(kServerTestNow)));
  struct Row {
    std::string name;
    std::string bytes;
    std::string status;
  };
  // The two oversize rows send a length and nothing more, so their reply can only come from the
  // length. In the "trailing text" row the length counts the extra "x": the frame is whole and it
  // is the parsing that refuses it. "two bytes of length" and "half a body" stop in the middle of
  // the prefix and of the body.
  const std::vector<Row> rows = {
      {"above the limit, body never read", length_bytes(262145), "message_size_invalid"},
      {"largest length", length_bytes(0xffffffff), "message_size_invalid"},
      {"empty object", framed("{}"), "message_schema_invalid"},
      {"not JSON", framed("envelope"), "message_schema_invalid"},
      {"a request with an extra key",
       framed(R"({"origin":"x","request":{"foo":1},"bridge_nonce":"n","bridge_mac":"m"})"),
       "message_schema_invalid"},
      {"trailing text", framed(*unframed(valid) + "x"), "message_schema_invalid"},
      {"two bytes of length", length_bytes(16).substr(0, 2), "bridge_disconnected"},
      {"half a body", valid.substr(0, valid.size() / 2), "bridge_disconnected"},
      {"nothing at all", "", "bridge_disconnected"},
  };
  for (const Row& row : rows) {
    // Not serve(), because these rows also need the client's writing side closed. The server then
    // sees the end of a cut-off frame at once instead of waiting for its deadline, and the client
    // can still read the reply.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd client(pair[0]);
    std::thread server(
        [this, fd = pair[1]] { serve_bridge_connection(services_, options_, UniqueFd(fd)); });
    send_all(client.get(), row.bytes);
    ::shutdown(client.get(), SHUT_WR);  // a cut-off frame ends here
    const std::string reply = read_to_end(client.get());
    server.join();
    EXPECT_EQ(reply, framed(early_refusal_body(row.status))) << row.name;
  }
  // Events name an operation and an extension, and none of these rows gave the server a request to
  // take them from.
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(handler_.seen().empty());
}

// ---------------------------------------------------------------------------
// The checks, one row each, in their order.

struct CheckRow {
  std::string name;
  // What it changes is covered by the signature, so a refusal comes from the check under test and
  // not from a wrong MAC. Null when the row leaves the envelope as it is.
  std::function<void(BridgeEnvelope&)> change;  // applied before signing
  std::string status;                           // "" when it passes
  // Breaks an envelope that was signed correctly. Rows that leave it out get an empty function,
  // which the loop tests for before calling.
  std::function<void(BridgeEnvelope&)> after;   // applied after signing
};

// All rows share one fixture, so each gets a fresh nonce and is judged by the newest event. Only
// eight rows pass, which keeps the test well below the 30 requests admitted from one tab and page;
// many more passing rows would start to fail as rate_limited.
TEST_F(BridgeServer, EveryCheckRefusesWithItsStatusAndRecordsIt) {
  const std::int64_t T = kServerTestNow;
  // The rows using this pin four limits. A request may be issued at most 30 seconds ahead, may
  // live at most 30 seconds (T-10 to T+20 passes, T+21 does not), is still good in the second it
  // expires, and must expire after it was issued. The rows with extreme values also cover the
  // arithmetic: T+10 minus the lowest 64-bit value does not fit in 64 bits.
  auto times = [](std::int64_t issued, std::int64_t expires) {
    return [issued, expires](BridgeEnvelope& e) {
      e.request.issued_at = issued;
      e.request.expires_at = expires;
    };
  };
  // The nonce comes out longer than `size`, by a dash and the digits of the number. 21 gives 21 +
  // 1 + 2 = 24 bytes, 124 gives 128, 125 gives 129 and 5000 gives 5005.
  auto nonce_of = [](std::size_t size) {
    return [size](BridgeEnvelope& e) {
      e.request.nonce = std::string(size, 'n') + "-" + std::to_string(size);
    };
  };
  auto mac_change = [](std::function<void(std::string&)> f) {
    return [f](BridgeEnvelope& e) { f(e.bridge_mac); };
  };
  // Sixteen letters pass the check of the origin's form, where the row with fifteen fails. This id
  // therefore gets as far as the question whether it is registered.
  const std::string unregistered(16, 'z');
  const std::vector<CheckRow> rows = {
      // Order: the first failing check decides.
      {"protocol 2 with a malformed origin",
       [](BridgeEnvelope& e) {
         // Two faults at once: the status shows that the version is checked before the origin.
         e.request.protocol_version = 2;
         e.origin = "chrome-extension://ABC/";
       },
       "protocol_version_unsupported"},
      {"kind in another case", [](BridgeEnvelope& e) { e.request.message_type = "Status"; },
       "message_type_unknown"},
      {"unknown kind before a bad tab",
       [](BridgeEnvelope& e) {
         // Again two faults: a negative tab alone would be context_invalid, so the kind is checked
         // first.
         e.request.message_type = "foo";
         e.request.tab_id = -1;
       },
       "message_type_unknown"},
      {"request_id of 4097 bytes",
       [](BridgeEnvelope& e) { e.request.request_id = std::string(4097, 'r'); }, "field_invalid"},
      {"empty normalized_url", [](BridgeEnvelope& e) { e.request.normalized_url.clear(); },
       "field_invalid"},
      {"tab character in extension_id",
       [](BridgeEnvelope& e) { e.request.extension_id.insert(3, "\t"); }, "field_invalid"},
      {"U+0085 in request_id", [](BridgeEnvelope& e) { e.request.request_id = "a\xc2\x85z"; },
       "field_invalid"},
      {"DEL in the nonce", [](BridgeEnvelope& e) { e.request.nonce += "\x7f"; }, "field_invalid"},
      {"nonce of 5000 bytes", nonce_of(5000), "field_invalid"},
      {"negative tab", [](BridgeEnvelope& e) { e.request.tab_id = -1; }, "context_invalid"},
      {"negative frame", [](BridgeEnvelope& e) { e.request.frame_id = -1; }, "context_invalid"},
      // The window around now = T.
      {"issued T+30, expires T+31", times(T + 30, T + 31), ""},
      {"issued T+31", times(T + 31, T + 40), "request_expired"},
      {"issued T-10, expires T+20", times(T - 10, T + 20), ""},
      {"issued T-10, expires T+21", times(T - 10, T + 21), "request_expired"},
      {"issued T-5, expires T", times(T - 5, T), ""},
      {"issued T-5, expires T-1", times(T - 5, T - 1), "request_expired"},
      {"expires equal to issued", times(T, T), "request_expired"},
      {"issued at the lowest 64-bit value", times(std::numeric_limits<std::int64_t>::min(), T + 10),
       "request_expired"},
      {"issued at the highest 64-bit value",
       times(std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()),
       "request_expired"},
      {"expires at the highest 64-bit value", times(T, std::numeric_limits<std::int64_t>::max()),
       "request_expired"},
      {"nonce of 23 bytes", [](BridgeEnvelope& e) { e.request.nonce = std::string(23, 'n'); },
       "nonce_invalid"},
      {"nonce of 24 bytes", nonce_of(21), ""},
      {"nonce of 128 bytes", nonce_of(124), ""},
      {"nonce of 129 bytes", nonce_of(125), "nonce_invalid"},
      // The origin and the id.
      {"origin without the final slash", [](BridgeEnvelope& e) { e.origin.pop_back(); },
       "extension_origin_invalid"},
      {"origin in upper case",
       [](BridgeEnvelope& e) {
         // Origin and id change together. If only one did, the row could be refused as a mismatch
         // and would say nothing about upper case.
         e.origin = "chrome-extension://" + std::string("ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP") + "/";
         e.request.extension_id = "ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP";
       },
       "extension_origin_invalid"},
      {"origin of another scheme",
       [](BridgeEnvelope& e) { e.origin = "moz-extension://" + e.request.extension_id + "/"; },
       "extension_origin_invalid"},
      {"id of 15 characters",
       [](BridgeEnvelope& e) {
         // The origin is rebuilt from the shortened id, so the two still agree and only the length
         // is wrong.
         e.request.extension_id = std::string(15, 'a');
         e.origin = origin_of(e.request.extension_id);
       },
       "extension_origin_invalid"},
      {"id one letter off",
       [](BridgeEnvelope& e) {
         // Only the origin changes. It is well formed, as kRegisteredId ends in "p" and "q" is as
         // good a letter, so what remains to refuse is that it differs from the request's id.
         std::string other = e.request.extension_id;
         other.back() = 'q';
         e.origin = origin_of(other);
       },
       "extension_id_mismatch"},
      {"unregistered 16-character id",
       [unregistered](BridgeEnvelope& e) {
         e.request.extension_id = unregistered;
         e.origin = origin_of(unregistered);
       },
       "extension_not_allowed"},
      {"the Edge id with browser chrome",
       [](BridgeEnvelope& e) {
         e.request.extension_id = std::string(kEdgeId);
         e.origin = origin_of(kEdgeId);
         // Already the value set by request_at; written out because the row is about this pair.
         // The registered Edge id is accepted whatever browser the request names here.
         e.request.browser = BrowserKind::kChrome;
       },
       ""},
      {"the product's own id",
       [](BridgeEnvelope& e) {
         // SetUp registers two other ids in the config, so this one is admitted through the
         // built-in default.
         e.request.extension_id = std::string(default_browser_extension_id());
         e.origin = origin_of(e.request.extension_id);
       },
       ""},
      {"request_id of 4096 bytes",
       [](BridgeEnvelope& e) { e.request.request_id = std::string(4096, 'r'); }, ""},
      // The signature.
      {"MAC in upper case", nullptr, "bridge_authentication_failed",
       mac_change([](std::string& mac) {
         // toupper is defined only for values of unsigned char, hence the inner cast. The refusal
         // shows that the MAC is compared with its letter case.
         for (char& c : mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       })},
      {"MAC one character short", nullptr, "bridge_authentication_failed",
       mac_change([](std::string& mac) { mac.pop_back(); })},
      {"MAC with one character changed", nullptr, "bridge_authentication_failed",
       mac_change([](std::string& mac) { mac[10] = mac[10] == '0' ? '1' : '0'; })},
      {"bridge nonce changed after signing", nullptr, "bridge_authentication_failed",
       [](BridgeEnvelope& e) { e.bridge_nonce[0] = e.bridge_nonce[0] == 'A' ? 'B' : 'A'; }},
      {"request changed after signing", nullptr, "bridge_authentication_failed",
       [](BridgeEnvelope& e) { e.request.tab_id = 8; }},
  };
  for (const CheckRow& row : rows) {
    // Built anew for each row, since a nonce used by an earlier passing row would be refused as a
    // replay.
    BrowserRequest request = request_at(T);
    request.request_id = "row";
    BridgeEnvelope envelope;
    envelope.origin = origin_of(request.extension_id);
    envelope.request = request;
    if (row.change) row.change(envelope);
    // Made after `change` ran, so a row that wants to alter the bridge nonce or the MAC has to do
    // it in `after`.
    envelope.bridge_nonce = make_bridge_nonce();
    envelope.bridge_mac =
        compute_bridge_mac(token_, envelope.origin, envelope.bridge_nonce, envelope.request)
            .value();
    if (row.after) row.after(envelope);
    // The handler remembers the calls of earlier rows too, so the row is judged by the difference:
    // one more when it passes, none when it is refused.
    const std::size_t calls = handler_.seen().size();

    const Reply reply = parse_reply(serve(envelope_frame(envelope)));
    ASSERT_TRUE(reply.parsed) << row.name;
    // The id comes back even when it is the reason for the refusal, as in the row with 4097 bytes.
    // The comparison uses the envelope as sent, after both changes.
    EXPECT_EQ(reply.request_id, envelope.request.request_id) << row.name;
    // events() returns a temporary, so this has to be a copy of the event and not a reference into
    // it.
    const auto event = events().front();
    // The kind is recorded as it was sent, so an unknown one such as "Status" or "foo" appears in
    // the event too.
    EXPECT_EQ(event.operation, envelope.request.message_type) << row.name;
    EXPECT_EQ(event.extension_id, envelope.request.extension_id) << row.name;
    if (row.status.empty()) {
      EXPECT_TRUE(reply.ok) << row.name << ": " << reply.status;
      EXPECT_EQ(reply.status, "vault_unlocked") << row.name;
      EXPECT_EQ(handler_.seen().size(), calls + 1) << row.name;
      EXPECT_TRUE(event.success) << row.name;
    } else {
      EXPECT_FALSE(reply.ok) << row.name;
      EXPECT_EQ(reply.status, row.status) << row.name;
      EXPECT_FALSE(reply.payload) << row.name;
      EXPECT_EQ(handler_.seen().size(), calls) << row.name;
      EXPECT_FALSE(event.success) << row.name;
      EXPECT_EQ(event.reason, row.status) << row.name;
    }
  }
}

TEST_F(BridgeServer, TheTokenDecidesAfterTheOriginChecks) {
  const BridgeEnvelope signed_now = signed_envelope(token_, request_at(kServerTestNow));
  struct Row {
    std::string name;
    std::function<void()> arrange;
    std::string status;
  };
  const std::array<unsigned char, 31> short_token{};
  std::array<unsigned char, 32> other_token = token_;
  // Flips one bit of the first byte, here 0 to 1. The length stays right, so the token is read
  // without trouble and only the signature no longer fits.
  other_token[0] ^= 1;
  const std::vector<Row> rows = {
      {"no token item", [] { ASSERT_TRUE(secure_store_delete(kBridgeTokenItem)); },
       "browser_integration_not_registered"},
      {"a token of 31 bytes",
       [&] { ASSERT_TRUE(secure_store_write(kBridgeTokenItem, short_token)); },
       "browser_token_invalid"},
      {"a failing store", [this] { store_.fail_next(-2); }, "browser_token_read_failed"},
      {"a token replaced since signing",
       [&] { ASSERT_TRUE(secure_store_write(kBridgeTokenItem, other_token)); },
       "bridge_authentication_failed"},
  };
  for (const Row& row : rows) {
    // Puts the right token back, so that what the row before did to the store does not carry over.
    ASSERT_TRUE(secure_store_write(kBridgeTokenItem, token_));
    // Has to come after the write above: fail_next would otherwise hit that write and not the
    // server's read. Signing below uses token_ directly and does not touch the store.
    row.arrange();
    BridgeEnvelope envelope = signed_envelope(token_, request_at(kServerTestNow));
    const Reply reply = parse_reply(serve(envelope_frame(envelope)));
    EXPECT_EQ(reply.status, row.status) << row.name;
    EXPECT_EQ(events().front().reason, row.status) << row.name;
  }
  // A malformed origin is refused before the token is even looked at.
  ASSERT_TRUE(secure_store_delete(kBridgeTokenItem));
  BridgeEnvelope bad_origin = signed_now;
  // The signature no longer fits either, and the token is gone. The origin's status still wins
  // over both, which is what shows the order.
  bad_origin.origin = "chrome-extension://short/";
  EXPECT_EQ(parse_reply(serve(envelope_frame(bad_origin))).status, "extension_origin_invalid");
  EXPECT_TRUE(handler_.seen().empty());
}

TEST_F(BridgeServer, ReplaysAndRatesAreClaimedAfterTheSignature) {
  // The same envelope twice: both recorded, the second refused.
  const std::string once = envelope_frame(signed_envelope(token_, request_at(kServerTestNow)));
  EXPECT_TRUE(parse_reply(serve(once)).ok);
  // The same bytes, so the signature is still right and only the memory of the first request can
  // refuse it.
  EXPECT_EQ(parse_reply(serve(once)).status, "nonce_replayed");
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(events()[0].reason, "nonce_replayed");
  EXPECT_TRUE(events()[1].success);
  EXPECT_EQ(handler_.seen().size(), 1u);

  // A forged signature does not use up the nonce.
  BridgeEnvelope forged = signed_envelope(token_, request_at(kServerTestNow));
  forged.bridge_mac[0] = forged.bridge_mac[0] == 'a' ? 'b' : 'a';
  EXPECT_EQ(parse_reply(serve(envelope_frame(forged))).status, "bridge_authentication_failed");
  // Keeps both nonces of the forged envelope and gets only a new MAC. Had the forged one claimed a
  // nonce, this would be refused as a replay.
  BridgeEnvelope genuine = forged;
  genuine.bridge_mac =
      compute_bridge_mac(token_, genuine.origin, genuine.bridge_nonce, genuine.request).value();
  EXPECT_TRUE(parse_reply(serve(envelope_frame(genuine))).ok);

  // 30 from one tab and page (two are in already), the 31st refused, the
  // same page in another tab still admitted; at t + 11 admitted again.
  for (int i = 0; i < 28; ++i) EXPECT_TRUE(serve_request(request_at(kServerTestNow)).ok) << i;
  // The two admitted before are the first envelope and the genuine one: 2 + 28 = 30. The replay
  // and the forgery did not count, or the last round of the loop would already have been refused.
  EXPECT_EQ(serve_request(request_at(kServerTestNow)).status, "rate_limited");
  BrowserRequest other_tab = request_at(kServerTestNow);
  // Only the tab differs, so the count is kept per tab and not for the extension as a whole.
  other_tab.tab_id = 8;
  EXPECT_TRUE(serve_request(other_tab).ok);
  // All 30 were admitted at the start time. At an age of 10 seconds they still count, at 11 they
  // no longer do.
  now_ = kServerTestNow + 10;
  EXPECT_EQ(serve_request(request_at(kServerTestNow + 10)).status, "rate_limited");
  now_ = kServerTestNow + 11;
  EXPECT_TRUE(serve_request(request_at(kServerTestNow + 11)).ok);
}

// ---------------------------------------------------------------------------
// The three reply forms and what each records.

TEST_F(BridgeServer, AnswersRefusalsAndHandlerErrors) {
  // The keys are given out of order on purpose: the reply is expected with "alpha" before "zeta",
  // while the outer keys keep their fixed order.
  handler_.answer_with("vault_unlocked",
                       json::Value::object({{"zeta", 1}, {"alpha", json::Value::array({true})}}));
  BrowserRequest request = request_at(kServerTestNow);
  // Quotes must come back escaped, the slash and the two UTF-8 bytes of the accented letter
  // unchanged. The exact comparison below would show any other way of writing them.
  request.request_id = "r-\"7\"/\xc3\xa9";
  const std::string answer = serve(envelope_frame(signed_envelope(token_, request)));
  EXPECT_EQ(answer,
            framed("{\"protocol_version\":1,\"request_id\":\"r-\\\"7\\\"/\xc3\xa9\",\"ok\":true,"
                   R"("status":"vault_unlocked","payload":{"alpha":[true],"zeta":1}})"));
  ASSERT_TRUE(last_connection());
  const std::string stamped = *last_connection();
  EXPECT_EQ(events().front().reason, "vault_unlocked");
  EXPECT_EQ(events().front().origin_digest, origin_digest(request.normalized_url));

  // A handler's error: refused with its code, recorded, no new stamp.
  handler_.fail_with("vault_locked_for_fill");
  std::this_thread::sleep_for(milliseconds(2));  // a new stamp would differ
  request = request_at(kServerTestNow);
  request.request_id = "r-8";
  EXPECT_EQ(serve(envelope_frame(signed_envelope(token_, request))),
            framed(R"({"protocol_version":1,"request_id":"r-8","ok":false,)"
                   R"("status":"vault_locked_for_fill"})"));
  EXPECT_FALSE(events().front().success);
  EXPECT_EQ(events().front().reason, "vault_locked_for_fill");
  // The peer was genuine and got a reply, yet only a successful answer moves the stamp.
  EXPECT_EQ(last_connection(), stamped);

  // A null payload is still a payload.
  handler_.answer_with("shown", nullptr);
  // answer_with also cleared the error set by fail_with; the handler would otherwise go on
  // failing.
  request = request_at(kServerTestNow);
  request.request_id = "r-9";
  EXPECT_EQ(serve(envelope_frame(signed_envelope(token_, request))),
            framed(R"({"protocol_version":1,"request_id":"r-9","ok":true,)"
                   R"("status":"shown","payload":null})"));
}

TEST_F(BridgeServer, AnAnswerTooLargeForOneFrameIsRefusedAndLoggedAsFailed) {
  // A thousand matches of about 300 bytes each.
  json::Value matches = json::Value::array();
  // Each entry takes a little over 300 bytes as JSON, so the whole passes 300,000, while a length
  // of 262145 is already refused.
  for (int i = 0; i < 1000; ++i) {
    matches.push_back(json::Value::object(
        {{"recordId", "record-" + std::to_string(i)}, {"title", std::string(280, 't')}}));
  }
  handler_.answer_with("matches_found", json::Value::object({{"matches", matches}}));
  BrowserRequest request = request_at(kServerTestNow);
  request.request_id = "big";
  // Unlike the refusals before a request was read, this one carries the request's id, so the
  // caller can tell which request failed.
  EXPECT_EQ(serve(envelope_frame(signed_envelope(token_, request))),
            framed(R"({"protocol_version":1,"request_id":"big","ok":false,)"
                   R"("status":"message_size_invalid"})"));
  // One event, not two: the handler's success is not recorded before it is known whether the
  // answer fits.
  ASSERT_EQ(events().size(), 1u);
  EXPECT_FALSE(events().front().success);
  EXPECT_EQ(events().front().reason, "message_size_invalid");
  EXPECT_FALSE(last_connection());

  // At exactly the limit the answer goes out whole.
  request = request_at(kServerTestNow);
  request.request_id = "edge";
  const std::string head =
      R"({"protocol_version":1,"request_id":"edge","ok":true,"status":"s","payload":")";
  // `head` ends with the payload's opening quote, and the 2 is for the closing quote and brace.
  // Head, text and those two make exactly kMaxBridgeFrame, as an "x" needs no escape and takes one
  // byte.
  const std::string text(kMaxBridgeFrame - head.size() - 2, 'x');
  handler_.answer_with("s", text);
  const std::string whole = serve(envelope_frame(signed_envelope(token_, request)));
  EXPECT_EQ(whole, framed(head + text + "\"}"));
  EXPECT_TRUE(events().front().success);
  EXPECT_TRUE(last_connection());
  // An answer that cannot be written at all (nested past the writer's
  // limit) is logged as the failure it is, not as the handler's success.
  json::Value deep = json::Value::array();
  // Each round wraps the value once more, which gives 201 arrays inside each other with the empty
  // one at the centre.
  for (int i = 0; i < 200; ++i) deep = json::Value::array({std::move(deep)});
  handler_.answer_with("s", deep);
  request = request_at(kServerTestNow);
  request.request_id = "deep";
  const std::string stamp_before = *last_connection();
  // The reply has an empty request_id and not "deep": it is the same fixed body that is sent when
  // no request could be read. The event is recorded all the same.
  EXPECT_EQ(serve(envelope_frame(signed_envelope(token_, request))),
            framed(early_refusal_body("response_encode_failed")));
  EXPECT_FALSE(events().front().success);
  EXPECT_EQ(events().front().reason, "response_encode_failed");
  EXPECT_EQ(last_connection(), stamp_before);
  // One byte more than the limit is refused.
  request = request_at(kServerTestNow);
  // As long as "edge", so the rest of the reply keeps its size and the added "x" makes it exactly
  // one byte too many.
  request.request_id = "edgf";
  handler_.answer_with("s", text + "x");
  EXPECT_EQ(parse_reply(serve(envelope_frame(signed_envelope(token_, request)))).status,
            "message_size_invalid");
}

// ---------------------------------------------------------------------------
// Peers that hold the thread, and peers of another user.

TEST_F(BridgeServer, APeerThatSendsNothingOrTricklesIsCutOffAtTheDeadline) {
  for (const bool trickle : {false, true}) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd client(pair[0]);
    // Set by the server's thread once the connection is done, so the loop below can stop early
    // without joining.
    std::atomic<bool> served{false};
    std::thread server([&, fd = pair[1]] {
      serve_bridge_connection(services_, options_, UniqueFd(fd));
      served = true;
    });
    // The trickler sends one byte every 20 ms of a frame that would take
    // far longer than the deadline; it stops as soon as the server closed.
    const std::string frame = envelope_frame(signed_envelope(token_, request_at(kServerTestNow)));
    std::size_t sent = 0;
    // Bounded so a server without a deadline fails here instead of hanging.
    for (int i = 0; i < 3000 && !served; ++i) {
      if (trickle && sent < frame.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the test program. Only bytes really taken are counted.
        if (::send(client.get(), frame.data() + sent, 1, MSG_NOSIGNAL) == 1) ++sent;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    // Noted before the shutdown below, which would itself make the server finish and hide that the
    // deadline never came.
    const bool cut_off = served;
    if (!cut_off) ::shutdown(client.get(), SHUT_WR);
    const std::string reply = read_to_end(client.get());
    server.join();
    EXPECT_TRUE(cut_off);
    // At one byte every 20 ms about 15 bytes arrive within the 300 ms. The deadline thus covers
    // the whole frame; one that started again with each byte would let the trickler send
    // everything.
    EXPECT_LT(sent, frame.size());
    EXPECT_EQ(reply, framed(early_refusal_body("bridge_disconnected"))) << trickle;
  }
  EXPECT_TRUE(events().empty());
}

TEST_F(BridgeServer, APeerOfAnotherUserIsClosedUnreadAndUnanswered) {
  BridgeServerOptions other = options_;
  // A user id that is certainly not the test's own, so no second account is needed. The change is
  // made in a copy, because the last check serves with the fixture's unchanged options.
  other.expected_uid = ::geteuid() + 1;
  const std::string reply =
      serve(envelope_frame(signed_envelope(token_, request_at(kServerTestNow))), &other);
  EXPECT_EQ(reply, "");
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(handler_.seen().empty());
  // And the same envelope from our own user is then accepted: its nonce was
  // never claimed.
  const BridgeEnvelope envelope = signed_envelope(token_, request_at(kServerTestNow));
  EXPECT_EQ(serve(envelope_frame(envelope), &other), "");
  EXPECT_TRUE(parse_reply(serve(envelope_frame(envelope))).ok);
}

// ---------------------------------------------------------------------------
// Setting the listener up.

class BridgeListener : public BridgeServer {
 protected:
  fs::path socket_path() const { return options_.socket_path; }
  // A socket bound at the path; `keep` listening or closed at once (stale).
  UniqueFd bind_socket(bool keep) {
    // Built from plain system calls, so the socket at the path does not depend on the code under
    // test.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed, so the path stays terminated without copying a zero. It has to be
    // shorter than sun_path, which the short temporary folder ensures.
    std::memcpy(address.sun_path, socket_path().c_str(), socket_path().native().size());
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd.get(), 4), 0);
    // Closing a socket does not remove its file. What stays behind is a path that nobody listens
    // on, and the returned descriptor is then empty.
    if (!keep) fd.reset();
    return fd;
  }
};

TEST_F(BridgeListener, CreatesThePrivateFolderAndAPrivateSocket) {
  // A folder that exists already with wider permissions is narrowed.
  fs::create_directories(socket_path().parent_path());
  // Set explicitly, because the mode that create_directories leaves depends on the umask.
  ASSERT_EQ(::chmod(socket_path().parent_path().c_str(), 0755), 0);
  auto listener = open_bridge_listener(socket_path());
  ASSERT_TRUE(listener) << listener.error();
  EXPECT_EQ(mode_of(socket_path().parent_path()), 0700u);
  EXPECT_EQ(mode_of(socket_path()), 0600u);
  struct stat st {};
  // lstat does not follow links, so it is the path itself that has to be the socket.
  ASSERT_EQ(::lstat(socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  UniqueFd client;
  EXPECT_EQ(platform::connect_unix_socket(socket_path(), client), 0);
}

TEST_F(BridgeListener, OtherObjectsAtThePathKeepTheBridgeDownAndStayUntouched) {
  fs::create_directories(socket_path().parent_path());
  struct Row {
    std::string name;
    std::function<void()> make;
    std::function<bool()> unchanged;
  };
  // Never created, so the link points at nothing. It must still be treated as an object in the way
  // and not as a free path.
  const fs::path target = root_ / "elsewhere";
  const std::vector<Row> rows = {
      {"regular file", [&] { write_file(socket_path(), "keep me"); },
       [&] { return read_file(socket_path()) == "keep me"; }},
      {"directory", [&] { fs::create_directory(socket_path()); },
       [&] { return fs::is_directory(socket_path()); }},
      {"symbolic link", [&] { fs::create_symlink(target, socket_path()); },
       [&] { return fs::is_symlink(socket_path()) && fs::read_symlink(socket_path()) == target; }},
  };
  for (const Row& row : rows) {
    // Clears what the row before left. For a link this removes the link itself.
    fs::remove_all(socket_path());
    row.make();
    EXPECT_FALSE(open_bridge_listener(socket_path())) << row.name;
    EXPECT_TRUE(row.unchanged()) << row.name;
  }
  // A path that cannot be a socket address fails before looking.
  EXPECT_FALSE(open_bridge_listener(root_ / std::string(120, 'p') / "browser-bridge.sock"));
  // The path above is longer than the 108 bytes Linux has for a socket address. This one would
  // fit, but it is relative and names no folder, and it is refused too.
  EXPECT_FALSE(open_bridge_listener("browser-bridge.sock"));
}

TEST_F(BridgeListener, AStaleSocketIsReplacedAndALiveOneNeverTakenOver) {
  fs::create_directories(socket_path().parent_path());
  bind_socket(/*keep=*/false);
  // Makes sure the stale file is really there; without it the test would only show that a socket
  // can be created at a free path.
  ASSERT_TRUE(fs::exists(socket_path()));
  {
    auto listener = open_bridge_listener(socket_path());
    ASSERT_TRUE(listener) << listener.error();
    UniqueFd client;
    EXPECT_EQ(platform::connect_unix_socket(socket_path(), client), 0);
  }

  // The listener is closed by now, but its file may remain, and bind fails when the path exists.
  fs::remove(socket_path());
  UniqueFd live = bind_socket(/*keep=*/true);
  EXPECT_FALSE(open_bridge_listener(socket_path()));
  // The owner still has its socket and saw the probe come and go unsent.
  UniqueFd probe(::accept4(live.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(probe.valid());
  char byte = 0;
  // A read of 0 bytes means the other side closed without sending anything. The attempt to open
  // the listener found out that the socket was alive just by connecting.
  EXPECT_EQ(::read(probe.get(), &byte, 1), 0);
  UniqueFd client;
  EXPECT_EQ(platform::connect_unix_socket(socket_path(), client), 0);
  // Taken from the original listener, which shows that the path still leads to it and not to a new
  // socket.
  UniqueFd accepted(::accept4(live.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_TRUE(accepted.valid());
}

// ---------------------------------------------------------------------------
// The serving loop.

TEST_F(BridgeServer, TheLoopRetriesItsSetUpThenServesConnectionsOneAfterTheOther) {
  fs::create_directories(options_.socket_path.parent_path());
  write_file(options_.socket_path, "not yet");
  ServerThread server(services_, options_);
  // Down while the file is there; up once it is gone.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(read_file(options_.socket_path), "not yet");
  fs::remove(options_.socket_path);
  ASSERT_TRUE(server.wait_until_listening());

  // A stalled peer and a trickling one hold the thread only until the
  // deadline; the request behind them is served.
  UniqueFd stalled;
  ASSERT_EQ(platform::connect_unix_socket(options_.socket_path, stalled), 0);
  UniqueFd trickling;
  ASSERT_EQ(platform::connect_unix_socket(options_.socket_path, trickling), 0);
  // Announces a body of 100 bytes that never comes, so the server is past the prefix when the
  // deadline ends the wait.
  send_all(trickling.get(), length_bytes(100));
  const Reply served = parse_reply(exchange_at(
      options_.socket_path, envelope_frame(signed_envelope(token_, request_at(kServerTestNow)))));
  EXPECT_TRUE(served.ok) << served.status;
  // Both replies were sent while the test was busy with the real request; they wait in the sockets
  // until they are read here.
  EXPECT_EQ(read_to_end(stalled.get()), framed(early_refusal_body("bridge_disconnected")));
  EXPECT_EQ(read_to_end(trickling.get()), framed(early_refusal_body("bridge_disconnected")));
  // The probes of wait_until_listening and the two silent peers are connections too, but none of
  // them brought a request.
  EXPECT_EQ(handler_.seen().size(), 1u);
}

// Peers of the same user that connect and send nothing each have the whole
// frame deadline; six of them must not make a real request wait six
// deadlines (and expire): it is answered while they still wait.
TEST_F(BridgeServer, StalledPeersDoNotHoldARealRequestBack) {
  // The fixture's 300 ms would prove nothing: six of them one after the other take 1.8 s, which is
  // still within the 3 s allowed below.
  options_.frame_deadline = kBridgeFrameDeadline;
  ServerThread server(services_, options_);
  ASSERT_TRUE(server.wait_until_listening());
  // Declared after the server and so destroyed before it. The peers are closed by the time its
  // destructor joins the thread, and it need not wait for their deadlines.
  std::vector<UniqueFd> stalled(6);
  for (UniqueFd& peer : stalled) {
    ASSERT_EQ(platform::connect_unix_socket(options_.socket_path, peer), 0);
  }
  UniqueFd client;
  ASSERT_EQ(platform::connect_unix_socket(options_.socket_path, client), 0);
  send_all(client.get(), envelope_frame(signed_envelope(token_, request_at(kServerTestNow))));
  pollfd ready{client.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 3000), 1) << "the request waited behind the stalled peers";
  const Reply served = parse_reply(read_to_end(client.get()));
  EXPECT_TRUE(served.ok) << served.status;
  EXPECT_EQ(handler_.seen().size(), 1u);
  // The stalled peers are still within their deadline, unanswered.
  for (UniqueFd& peer : stalled) {
    // A timeout of 0 only looks. The result 0 means neither a reply nor a close has arrived, so
    // the real request was answered first.
    pollfd waiting{peer.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 0), 0);
  }
}

TEST_F(BridgeServer, ConnectionsAreRefusedUnansweredOnceTheServicesAreGone) {
  // Declared before the server, whose thread reads it through the hook until the server is
  // destroyed.
  std::atomic<bool> open{true};
  // The server hands the work on one connection to this hook. Calling serve_one inside it keeps
  // the services in place while the connection is served; returning false without the call says
  // they are gone.
  options_.hold_services = [&](const std::function<void()>& serve_one) {
    if (!open) return false;
    serve_one();
    return true;
  };
  ServerThread server(services_, options_);
  ASSERT_TRUE(server.wait_until_listening());
  const std::string frame = envelope_frame(signed_envelope(token_, request_at(kServerTestNow)));
  // Closed only now, because the server has to be up first for the exchange below to reach it.
  open = false;
  EXPECT_EQ(exchange_at(options_.socket_path, frame), "");
  open = true;
  // The same bytes are accepted, so the refused attempt did not use up the nonce and a client may
  // simply send its envelope again.
  EXPECT_TRUE(parse_reply(exchange_at(options_.socket_path, frame)).ok);
}

}  // namespace
}  // namespace quillmar
