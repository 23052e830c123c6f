#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/secret.h"
#include "common/text.h"
#include "http_stand_in.h"
#include "platform/http_thread_cancel.h"
#include "raw_http_listener.h"

namespace quillmar {
namespace {

using platform::HttpFailure;
using platform::HttpMethod;
using platform::HttpRequest;
using test_support::HttpStandIn;
using test_support::RawHttpListener;

class HttpClient : public ::testing::Test {
 protected:
  // A fatal failure here keeps gtest from running the test body, so no test talks to a server that
  // did not start.
  void SetUp() override { ASSERT_TRUE(server_.started()); }

  HttpRequest request(HttpMethod method, const std::string& path) {
    HttpRequest r;
    r.method = method;
    r.url = server_.base_url() + path;
    // Generous, so that a slow machine does not fail a test; a test about time sets its own limit.
    r.timeout = std::chrono::seconds{20};
    return r;
  }

  HttpStandIn server_;
};

TEST_F(HttpClient, PostSendsTheBodyWithOnlyTheCallersHeaders) {
  server_.answer({.status = 200, .body = "{\"ok\":true}"});
  auto r = request(HttpMethod::kPost, "/bot1:a/sendMessage?x=1");
  // Past 1024 bytes curl would otherwise ask for "Expect: 100-continue".
  r.body = std::string(4096, 'b');
  r.headers.emplace_back("Content-Type", "application/json");
  auto response = platform::http_send(r);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "{\"ok\":true}");

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/bot1:a/sendMessage?x=1");
  EXPECT_EQ(requests[0].body, r.body);
  std::set<std::string> names;
  // Names are lowercased because header names ignore case, and the set makes their order
  // irrelevant.
  for (const auto& [name, value] : requests[0].headers) names.insert(ascii_lowercase(name));
  // httplib adds REMOTE_ADDR and friends to what it received.
  names.erase("remote_addr");
  names.erase("remote_port");
  names.erase("local_addr");
  names.erase("local_port");
  // The whole set is compared, so a header that curl added by itself would fail the test as an
  // extra name.
  EXPECT_EQ(names, (std::set<std::string>{"host", "content-length", "content-type"}));
  EXPECT_EQ(requests[0].headers.find("Content-Type")->second, "application/json");
}

TEST_F(HttpClient, PostWithoutContentTypeSendsNone) {
  auto r = request(HttpMethod::kPost, "/p");
  // For a POST body without a type, curl would by default announce a form,
  // application/x-www-form-urlencoded; the client has to hold that back.
  r.body = "x=1";
  ASSERT_TRUE(platform::http_send(r));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.count("Content-Type"), 0u);
}

TEST_F(HttpClient, GetSendsNoBodyAndNoExtraHeaders) {
  server_.answer({.status = 200, .body = "{\"public_ip\":\"1.2.3.4\"}"});
  auto response = platform::http_send(request(HttpMethod::kGet, "/client-context"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "{\"public_ip\":\"1.2.3.4\"}");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/client-context");
  EXPECT_TRUE(requests[0].body.empty());
  for (const char* absent : {"Accept", "User-Agent", "Content-Type", "Expect", "Accept-Encoding"}) {
    EXPECT_EQ(requests[0].headers.count(absent), 0u) << absent;
  }
}

TEST_F(HttpClient, EveryStatusIsAnAnswer) {
  // Error statuses come back as responses too; a failure value is kept for exchanges that gave no
  // usable answer.
  for (int status : {201, 204, 299, 400, 401, 404, 429, 500, 503}) {
    server_.answer({.status = status, .body = "x"});
    auto response = platform::http_send(request(HttpMethod::kGet, "/"));
    ASSERT_TRUE(response) << status;
    EXPECT_EQ(response->status, status);
  }
}

TEST_F(HttpClient, RedirectsAreNotFollowed) {
  // The target is on the same server, so a followed redirect would show up as a second request in
  // the count below.
  server_.answer({.status = 302, .headers = {{"Location", server_.base_url() + "/elsewhere"}}});
  auto response = platform::http_send(request(HttpMethod::kGet, "/start"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(HttpClient, DroppedBodyAndOversizedBody) {
  // One byte over the default cap. With keep_body off the size does not matter, because nothing is
  // kept; the same answer fails the plain request further down.
  server_.answer({.status = 200, .body = std::string(platform::kMaxHttpAnswerBytes + 1, 'x')});
  auto r = request(HttpMethod::kGet, "/");
  r.keep_body = false;
  auto dropped = platform::http_send(r);
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(dropped->body.empty());

  auto kept = platform::http_send(request(HttpMethod::kGet, "/"));
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), HttpFailure::kAnswerTooLarge);
}

TEST_F(HttpClient, PerRequestAnswerCap) {
  // Twice the default, to show that a request can raise its cap. The cap is inclusive: cap bytes
  // arrive, and cap + 1 fail.
  const std::size_t cap = 2 * platform::kMaxHttpAnswerBytes;
  server_.answer({.status = 200, .body = std::string(cap, 'x')});
  auto r = request(HttpMethod::kGet, "/");
  r.max_answer_bytes = cap;
  auto kept = platform::http_send(r);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->body.size(), cap);
  server_.answer({.status = 200, .body = std::string(cap + 1, 'x')});
  auto refused = platform::http_send(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), HttpFailure::kAnswerTooLarge);
}

TEST_F(HttpClient, RetryAfterOfTheAnswer) {
  server_.answer({.status = 429, .headers = {{"Retry-After", " 120 "}}});
  auto limited = platform::http_send(request(HttpMethod::kGet, "/"));
  ASSERT_TRUE(limited);
  // The blanks around the value are trimmed and the rest stays text; it is not turned into a
  // number.
  EXPECT_EQ(limited->retry_after, "120");
  server_.answer({.status = 200, .body = "x"});
  auto plain = platform::http_send(request(HttpMethod::kGet, "/"));
  ASSERT_TRUE(plain);
  // A missing header gives no value at all, which differs from an empty one.
  EXPECT_EQ(plain->retry_after, std::nullopt);
}

TEST_F(HttpClient, SensitiveHeadersAreSentLikeOthers) {
  auto r = request(HttpMethod::kGet, "/api");
  r.headers.emplace_back("User-Agent", "test");
  // Credentials travel in a list of their own as SecretString, yet reach the server as ordinary
  // headers.
  r.sensitive_headers.emplace_back("hibp-api-key", SecretString("secret-key"));
  r.connect_timeout = std::chrono::seconds{8};
  ASSERT_TRUE(platform::http_send(r));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.find("hibp-api-key")->second, "secret-key");
  EXPECT_EQ(requests[0].headers.find("User-Agent")->second, "test");
  // Sending must not use up the credential, so the same request can be sent again.
  EXPECT_EQ(r.sensitive_headers[0].second.view(), "secret-key") << "the caller's copy stays";
}

TEST_F(HttpClient, DeleteIsSentAsDeleteWithItsBody) {
  auto bare = request(HttpMethod::kDelete, "/v/backups/old");
  ASSERT_TRUE(platform::http_send(bare));
  auto with_body = request(HttpMethod::kDelete, "/v/backups/old");
  with_body.body = "{\"keep_latest\":3}";
  // Written in lower case here and looked up as "Content-Type" below; the lookup ignores case.
  with_body.headers.emplace_back("content-type", "application/json");
  ASSERT_TRUE(platform::http_send(with_body));
  auto untyped = request(HttpMethod::kDelete, "/v");
  // A body without a type, the case in which curl would add its form type.
  untyped.body = "x";
  ASSERT_TRUE(platform::http_send(untyped));

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& sent : requests) EXPECT_EQ(sent.method, "DELETE") << sent.target;
  EXPECT_EQ(requests[0].target, "/v/backups/old");
  EXPECT_TRUE(requests[0].body.empty());
  EXPECT_EQ(requests[1].body, "{\"keep_latest\":3}");
  EXPECT_EQ(requests[1].headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(requests[2].body, "x");
  EXPECT_EQ(requests[2].headers.count("Content-Type"), 0u) << "no form type of curl's own";
}

TEST_F(HttpClient, LineBreakInAHeaderSendsNothing) {
  struct Case {
    const char* name;
    std::string header_name;
    std::string value;
    bool sensitive;
  };
  // A line break inside a value would end the header, and "x-injected: 1" would then stand as a
  // header of its own. The NUL row gives its length of 5, because a C string would stop after
  // "ab".
  const Case cases[] = {
      {"CR LF in a value", "x-token", "abc\r\nx-injected: 1", false},
      {"CR LF in a credential", "x-sync-token", "abc\r\nx-injected: 1", true},
      {"LF alone", "x-token", "abc\ndef", false},
      {"NUL", "x-token", std::string("ab\0cd", 5), true},
      {"DEL", "x-token", "ab\x7f", false},
      {"line break in a name", "x-a\r\nx-b", "v", false},
      {"colon in a name", "x-a:b", "v", false},
  };
  for (const auto& c : cases) {
    auto r = request(HttpMethod::kPost, "/");
    r.body = "{}";
    // The rows go through both header lists, since each of them must apply the same check.
    if (c.sensitive) {
      r.sensitive_headers.emplace_back(c.header_name, SecretString(c.value));
    } else {
      r.headers.emplace_back(c.header_name, c.value);
    }
    auto response = platform::http_send(r);
    ASSERT_FALSE(response) << c.name;
    EXPECT_EQ(response.error(), HttpFailure::kHeaderRefused) << c.name;
  }
  // Looked at once after the loop: none of the rows reached the server, so a refusal comes before
  // anything is sent.
  EXPECT_TRUE(server_.requests().empty());

  // A tab inside a value is ordinary header text.
  auto tabbed = request(HttpMethod::kGet, "/");
  tabbed.headers.emplace_back("x-token", "a\tb");
  EXPECT_TRUE(platform::http_send(tabbed));
}

// httplib drops a header whose value is empty, so the wire is read raw.
TEST(HttpClientWire, EmptyHeaderValueIsSentEmpty) {
  RawHttpListener listener;
  ASSERT_TRUE(listener.started());
  HttpRequest r;
  r.url = listener.base_url() + "/e";
  r.timeout = std::chrono::seconds{20};
  // Curl takes a name with nothing after its colon as an order to drop that header, so an empty
  // value has to be handed over in another form.
  r.headers.emplace_back("x-plain", "");
  r.sensitive_headers.emplace_back("x-secret", SecretString(""));
  // Follows the empty headers to show that they do not swallow the one after them.
  r.headers.emplace_back("x-after", "1");
  auto response = platform::http_send(r);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  const auto heads = listener.heads();
  ASSERT_EQ(heads.size(), 1u);
  // The line breaks on both sides make this a whole line, with nothing after the colon, not even a
  // space.
  EXPECT_NE(heads[0].find("\r\nx-plain:\r\n"), std::string::npos) << heads[0];
  EXPECT_NE(heads[0].find("\r\nx-secret:\r\n"), std::string::npos) << heads[0];
  EXPECT_NE(heads[0].find("\r\nx-after: 1\r\n"), std::string::npos) << heads[0];
}

// An id of "." or ".." in a path the caller built stays where it is.
TEST(HttpClientWire, DotSegmentsAreSentAsBuilt) {
  RawHttpListener listener;
  ASSERT_TRUE(listener.started());
  HttpRequest r;
  // Curl by default resolves dot segments before sending, which would turn this path into
  // "/api/v1/" and address something else.
  r.url = listener.base_url() + "/api/v1/sync/vaults/../..";
  r.timeout = std::chrono::seconds{20};
  ASSERT_TRUE(platform::http_send(r));
  const auto heads = listener.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].starts_with("GET /api/v1/sync/vaults/../.. HTTP/1.1\r\n")) << heads[0];
}

// The whole head as it went over the wire: the client adds nothing of its
// own beyond Host and Content-Length (no User-Agent, Accept or Expect, even
// for a body large enough that curl would ask to continue).
TEST(HttpClientWire, OnlyTheCallersHeadersAndWhatHttpNeeds) {
  struct Case {
    const char* name;
    HttpMethod method;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // PORT is a placeholder, filled in below once the listener has its port.
    std::vector<std::string> expected;  // header lines after the request line, in any order
  };
  const Case cases[] = {
      {"GET", HttpMethod::kGet, "", {}, {"Host: 127.0.0.1:PORT"}},
      {"small POST",
       HttpMethod::kPost,
       "{}",
       {{"Content-Type", "application/json"}},
       {"Host: 127.0.0.1:PORT", "Content-Type: application/json", "Content-Length: 2"}},
      {"large POST",
       HttpMethod::kPost,
       std::string(1600000, 'b'),
       {{"Content-Type", "application/json"}},
       {"Host: 127.0.0.1:PORT", "Content-Type: application/json", "Content-Length: 1600000"}},
      {"POST without a type",
       HttpMethod::kPost,
       "x",
       {},
       {"Host: 127.0.0.1:PORT", "Content-Length: 1"}},
  };
  for (const auto& c : cases) {
    RawHttpListener listener;
    ASSERT_TRUE(listener.started());
    HttpRequest r;
    r.method = c.method;
    r.url = listener.base_url() + "/h";
    r.timeout = std::chrono::seconds{20};
    r.body = c.body;
    r.headers = c.headers;
    ASSERT_TRUE(platform::http_send(r)) << c.name;
    const auto heads = listener.heads();
    ASSERT_EQ(heads.size(), 1u) << c.name;
    std::vector<std::string> lines;
    std::string_view rest = heads[0];
    while (!rest.empty()) {
      const auto end = rest.find("\r\n");
      lines.emplace_back(rest.substr(0, end));
      // The 2 steps over the CRLF. A last piece without one is taken whole, so the loop always
      // comes to an end.
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
    }
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(lines.front(),
              (c.method == HttpMethod::kGet ? "GET /h HTTP/1.1" : "POST /h HTTP/1.1"))
        << c.name;
    lines.erase(lines.begin());
    // The listener's port is whatever follows the last colon of its base URL.
    const std::string port = listener.base_url().substr(listener.base_url().rfind(':') + 1);
    std::vector<std::string> expected;
    for (std::string line : c.expected) {
      if (const auto at = line.find("PORT"); at != std::string::npos) line.replace(at, 4, port);
      expected.push_back(line);
    }
    // Both sides are sorted because header order does not matter here. They stay vectors and not
    // sets, so a header sent twice still fails.
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected) << c.name;
  }
}

// The answer body's own limit, counted from the end of the head: a head in
// time and a body slower than its limit fails; a body that outlasts the
// head's limit but not its own arrives; a late head fails on the head's
// limit. Limits are small and the listener's pauses far from them.
TEST(HttpClientWire, BodyTimeOutCountsFromTheBody) {
  using std::chrono::milliseconds;
  // A head at once, then `pieces` bytes of the body `pause` apart; a head
  // only after `head_delay` when set.
  auto trickle = [](int pieces, milliseconds pause, milliseconds head_delay = milliseconds{0}) {
    // Everything is captured by value, because the writer runs after trickle has returned.
    return [=](int connection) {
      if (head_delay.count() > 0 && !RawHttpListener::pause_unless_closed(connection, head_delay)) {
        return;
      }
      // The announced length equals the number of pieces, so an answer cut off midway is a broken
      // body and not merely a short one.
      const std::string head =
          "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(pieces) +
          "\r\n\r\n";
      if (!RawHttpListener::send_all(connection, head)) return;
      for (int i = 0; i < pieces; ++i) {
        if (!RawHttpListener::pause_unless_closed(connection, pause)) return;
        if (!RawHttpListener::send_all(connection, "x")) return;
      }
    };
  };
  struct Case {
    const char* name;
    RawHttpListener::Writer writer;
    milliseconds timeout;
    std::optional<milliseconds> body_timeout;
    std::optional<HttpFailure> failure;  // none: the whole body arrives
    long head_status;
  };
  // 100 pieces 100 ms apart take 10 s and break the 300 ms limit. Eight take 800 ms: too long for
  // a 300 ms head limit, but well within 20 s for the body. Without a body limit the 300 ms cover
  // the whole exchange, and the cut then counts as a broken body, not as a timeout. In the last
  // row the head would come after 10 s against a limit of 200 ms.
  const Case cases[] = {
      {"body slower than its limit", trickle(100, milliseconds{100}), milliseconds{20000},
       milliseconds{300}, HttpFailure::kTimedOut, 200},
      {"body past the head's limit, within its own", trickle(8, milliseconds{100}),
       milliseconds{300}, milliseconds{20000}, std::nullopt, 200},
      {"the same body without a limit of its own", trickle(8, milliseconds{100}), milliseconds{300},
       std::nullopt, HttpFailure::kBodyBroken, 200},
      {"head later than the head's limit", trickle(1, milliseconds{0}, milliseconds{10000}),
       milliseconds{200}, milliseconds{20000}, HttpFailure::kTimedOut, 0},
  };
  for (const auto& c : cases) {
    RawHttpListener listener(c.writer);
    ASSERT_TRUE(listener.started());
    HttpRequest r;
    r.url = listener.base_url() + "/slow";
    r.timeout = c.timeout;
    r.body_timeout = c.body_timeout;
    // Starts at a value that no row expects, so the 0 for a head that never came must have been
    // written by http_send. A status of 200 is reported even where the body then fails.
    long head_status = -1;
    r.head_status = &head_status;
    auto response = platform::http_send(r);
    EXPECT_EQ(head_status, c.head_status) << c.name;
    if (c.failure) {
      ASSERT_FALSE(response) << c.name;
      EXPECT_EQ(response.error(), *c.failure) << c.name;
    } else {
      ASSERT_TRUE(response) << c.name;
      EXPECT_EQ(response->body, "xxxxxxxx") << c.name;
    }
  }
}

TEST_F(HttpClient, SilentServerTimesOut) {
  // The server takes the request but holds back its answer, so only the 200 ms limit below can end
  // the call.
  server_.answer({.hold = true});
  auto r = request(HttpMethod::kGet, "/");
  r.timeout = std::chrono::milliseconds{200};
  auto response = platform::http_send(r);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), HttpFailure::kTimedOut);
}

// A lock moves the generation on once and is done within a millisecond:
// the held request still ends, and every later one of the same scope sends
// nothing; a scope started in the new generation sends again.
TEST_F(HttpClient, AGenerationMovedOnceEndsAHeldRequest) {
  server_.answer({.status = 200, .body = "late", .hold = true});
  // A scope is tied to the number it was opened with, so moving the counter from 7 to 8 cancels
  // the scope of 7 for good.
  platform::HttpCancelGeneration generation{7};
  std::optional<Result<platform::HttpResponse, HttpFailure>> outcome;
  // http_send blocks, so it runs on its own thread. The scope is opened there too, because it
  // applies to the thread that opens it.
  std::thread caller([&] {
    const platform::HttpThreadCancelScope scope(generation, 7);
    outcome.emplace(platform::http_send(request(HttpMethod::kGet, "/held")));
    // Still the same scope: a second request of the command sends nothing.
    auto refused = platform::http_send(request(HttpMethod::kGet, "/never"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), HttpFailure::kCancelled);
  });
  // Without this wait the counter could move before the request was out, and the test would show a
  // refusal and not a cut-off request.
  ASSERT_TRUE(server_.wait_until_holding(std::chrono::seconds(10)));
  const auto asked = std::chrono::steady_clock::now();
  generation.fetch_add(1);
  caller.join();
  // The request itself allows 20 s, so an end within half a second can only come from the moved
  // generation.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500));
  // The outcome is written by the other thread; the join above makes it readable here without a
  // lock.
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error(), HttpFailure::kCancelled);
  server_.release();
  const auto requests = server_.requests();
  // Only "/held" arrived: "/never" was refused before anything was sent.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/held");

  server_.answer({.status = 200, .body = "ok"});
  {
    // The counter stands at 8 since the move, so a scope opened with 8 is live and its request
    // goes out.
    const platform::HttpThreadCancelScope scope(generation, 8);
    auto answered = platform::http_send(request(HttpMethod::kGet, "/now"));
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->body, "ok");
  }
  // The counter is now 9, which matches neither scope, yet the request below succeeds because no
  // scope is open.
  generation.fetch_add(1);
  // Outside every scope the generation is not looked at.
  EXPECT_EQ(platform::thread_http_cancel(), nullptr);
  EXPECT_TRUE(platform::http_send(request(HttpMethod::kGet, "/free")));
}

TEST(HttpClientFailures, NobodyListening) {
  std::string url;
  {
    HttpStandIn gone;
    url = gone.base_url() + "/";
  }
  HttpRequest r;
  r.url = url;
  auto response = platform::http_send(r);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), HttpFailure::kNoAnswer);
}

TEST(HttpClientFailures, OnlyWebAddressesAreCalled) {
  // An address without a scheme is refused as well, although curl by itself would guess one.
  // Expecting kUrlRefused and not kNoAnswer shows that the address is judged before any call is
  // tried.
  for (const char* url : {"ftp://127.0.0.1/", "file:///etc/passwd", "127.0.0.1/", "",
                          "gopher://127.0.0.1/", "HTTPS//x"}) {
    HttpRequest r;
    r.url = url;
    auto response = platform::http_send(r);
    ASSERT_FALSE(response) << url;
    EXPECT_EQ(response.error(), HttpFailure::kUrlRefused) << url;
  }
}

}  // namespace
}  // namespace quillmar
