// The remote-unlock stand-in as a program for window tests: prints the
// service port and then the control port, one line each, and serves until
// stdin closes or the process is killed.
//
// An optional argument names the control port of a running hosted sync
// stand-in program: device tokens are then obtained from its
// "POST /device-tokens", so that the hosted stand-in accepts them as the
// hosted service accepts the remote-unlock service's tokens.
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "remote_unlock_stand_in/remote_unlock_stand_in.h"

namespace {

using quillmar::test_support::RemoteUnlockStandIn;

RemoteUnlockStandIn::TokenIssuer hosted_token_issuer(int control_port) {
  return
      [control_port](std::string_view account, std::string_view vault,
                     std::string_view device_id) -> std::optional<RemoteUnlockStandIn::TokenPair> {
        httplib::Client control("127.0.0.1", control_port);
        const nlohmann::json body{{"account_id", std::string(account)},
                                  {"vault_id", std::string(vault)},
                                  {"device_id", std::string(device_id)}};
        const auto result = control.Post("/device-tokens", body.dump(), "application/json");
        if (!result || result->status != 200) {
          std::cerr << "quillmar-remote-unlock-stand-in: the hosted stand-in issued no tokens\n";
          return std::nullopt;
        }
        const auto answer = nlohmann::json::parse(result->body, nullptr, false);
        const auto text = [&answer](const char* key) {
          return answer.is_object() && answer.contains(key) && answer[key].is_string()
                     ? answer[key].get<std::string>()
                     : std::string();
        };
        RemoteUnlockStandIn::TokenPair pair{text("backup_upload_token"), text("device_sync_token")};
        if (pair.backup_upload_token.empty() || pair.device_sync_token.empty()) return std::nullopt;
        return pair;
      };
}

}  // namespace

int main(int argc, char** argv) {
  int hosted_control_port = 0;
  if (argc > 2 || (argc == 2 && (hosted_control_port = std::atoi(argv[1])) <= 0)) {
    std::cerr << "usage: quillmar-remote-unlock-stand-in [hosted-sync-control-port]\n";
    return 2;
  }
  RemoteUnlockStandIn stand_in;
  if (hosted_control_port > 0) stand_in.set_token_issuer(hosted_token_issuer(hosted_control_port));
  quillmar::test_support::RemoteUnlockStandInControl control(stand_in);
  if (!stand_in.started() || !control.started()) {
    std::cerr << "quillmar-remote-unlock-stand-in: no loopback port\n";
    return 1;
  }
  std::cout << stand_in.port() << "\n" << control.port() << std::endl;
  char buffer[256];
  while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
  }
  return 0;
}
