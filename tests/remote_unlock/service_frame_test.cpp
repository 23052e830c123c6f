#include "remote_unlock/service_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_test_support.h"
#include "http_stand_in.h"
#include "raw_http_listener.h"

namespace quillmar {
namespace {

using test_support::HttpStandIn;
using test_support::RawHttpListener;

TEST(DeviceVaultPath, EachIdIsOneSegment) {
  struct Case {
    std::string account;
    std::string vault;
    std::string path;
  };
  // A slash, "?", "#", a space, "%" and non-ASCII bytes become uppercase percent escapes, so "%41"
  // turns into "%2541" and is not read as "A". Dots are escaped only when the whole id is "." or
  // "..", which have a meaning as path segments; "..." and "a.." stay as they are.
  const Case cases[] = {
      {"acc", "v-1", "/v1/device-authorization/vaults/acc/v-1"},
      {"0f8fad5b-d9cb-469f-a165-70867728950e", "7c9e6679-7425-40de-944b-e07fc1f90ae7",
       "/v1/device-authorization/vaults/0f8fad5b-d9cb-469f-a165-70867728950e/"
       "7c9e6679-7425-40de-944b-e07fc1f90ae7"},
      {"A.b_c~d", "x", "/v1/device-authorization/vaults/A.b_c~d/x"},
      {"a/b", "c", "/v1/device-authorization/vaults/a%2Fb/c"},
      {"..", ".", "/v1/device-authorization/vaults/%2E%2E/%2E"},
      {"...", "a..", "/v1/device-authorization/vaults/.../a.."},
      {"?q=1", "#top", "/v1/device-authorization/vaults/%3Fq%3D1/%23top"},
      {"a b", "%41", "/v1/device-authorization/vaults/a%20b/%2541"},
      {"é", "\\", "/v1/device-authorization/vaults/%C3%A9/%5C"},
      {"", "", "/v1/device-authorization/vaults//"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device_vault_path(c.account, c.vault), c.path) << c.account << " " << c.vault;
  }
}

TEST(RemoteServiceCall, SendsJsonBodiesAndTheCallersSecretHeadersOnly) {
  HttpStandIn server;
  ASSERT_TRUE(server.started());
  server.answer({.status = 201, .body = "{\"a\":1}"});
  RemoteServiceCall call(std::chrono::seconds{20});
  std::vector<std::pair<std::string, SecretString>> secret;
  secret.emplace_back("x-device-request-secret", SecretString("s3cret"));
  RemoteAnswer posted = call.answer(
      call.post(server.base_url() + "/api", "/v1/x", "{\"k\":\"v\"}", std::move(secret)));
  EXPECT_EQ(posted.status, 201);
  EXPECT_EQ(posted.body, "{\"a\":1}");
  EXPECT_EQ(call.head_status(), 201);
  RemoteAnswer got = call.answer(call.get(server.base_url() + "/api", "/health"));
  EXPECT_TRUE(got.success());

  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/api/v1/x");
  EXPECT_EQ(sent[0].body, "{\"k\":\"v\"}");
  // The helper's entries hold values as well as names here, so this also pins the secret's text.
  // The later GET on the same call object must not repeat either header.
  EXPECT_EQ(client_test::extra_header_names(sent[0].headers),
            (std::vector<std::string>{"Content-Type: application/json",
                                      "x-device-request-secret: s3cret"}));
  EXPECT_EQ(sent[1].method, "GET");
  EXPECT_EQ(sent[1].target, "/api/health");
  EXPECT_TRUE(client_test::extra_header_names(sent[1].headers).empty());
}

TEST(RemoteServiceCall, WhatAnAnswerThatFailedStillTells) {
  RemoteServiceCall call(std::chrono::seconds{20});
  RemoteAnswer nobody = call.answer(call.get(client_test::closed_base_url(), "/"));
  EXPECT_EQ(nobody.status, 0);
  EXPECT_FALSE(nobody.body);

  // A head, then a body that stops short: the status, no body.
  client_test::ShortTimeouts short_timeouts;
  // The head promises 10 bytes and only 4 follow. The pause keeps the connection open, so the
  // client meets a stall and not an early close.
  RawHttpListener listener([](int connection) {
    if (RawHttpListener::send_all(connection,
                                  "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"a\"")) {
      (void)RawHttpListener::pause_unless_closed(connection, std::chrono::seconds{10});
    }
  });
  ASSERT_TRUE(listener.started());
  RemoteServiceCall capped(std::chrono::seconds{20}, std::chrono::seconds{20});
  RemoteAnswer stalled = capped.answer(capped.get(listener.base_url(), "/"));
  EXPECT_EQ(stalled.status, 200);
  EXPECT_FALSE(stalled.body);
  EXPECT_TRUE(stalled.success()) << "judged by its status";

  // The next request starts from no status.
  RemoteAnswer after = capped.answer(capped.get(client_test::closed_base_url(), "/"));
  // The same object saw 200 just before, so a status left over from that request would show here.
  EXPECT_EQ(after.status, 0);
  EXPECT_EQ(capped.head_status(), 0);
}

}  // namespace
}  // namespace quillmar
