// The hosted sync stand-in as a program for window tests: prints the service
// port and then the control port, one line each, and serves until stdin
// closes or the process is killed.
#include <cstdio>
#include <iostream>

#include "hosted_sync_stand_in/hosted_sync_stand_in.h"

int main() {
  quillmar::test_support::HostedSyncStandIn stand_in;
  quillmar::test_support::HostedSyncStandInControl control(stand_in);
  if (!stand_in.started() || !control.started()) {
    std::cerr << "quillmar-hosted-sync-stand-in: no loopback port\n";
    return 1;
  }
  std::cout << stand_in.port() << "\n" << control.port() << std::endl;
  char buffer[256];
  while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
  }
  return 0;
}
