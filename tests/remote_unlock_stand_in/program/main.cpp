// The remote-unlock stand-in as a program for window tests: prints the
// service port and then the control port, one line each, and serves until
// stdin closes or the process is killed.
#include <cstdio>
#include <iostream>

#include "remote_unlock_stand_in/remote_unlock_stand_in.h"

int main() {
  quillmar::test_support::RemoteUnlockStandIn stand_in;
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
