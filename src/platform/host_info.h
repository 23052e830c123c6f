// What this computer calls itself, for the device lists other computers
// show: the host name, the system and the machine's architecture.
#pragma once

#include <string>

namespace quillmar::platform {

struct HostInfo {
  // gethostname(); empty when it cannot be read.
  std::string host_name;
  // uname's system ("Linux") and machine ("x86_64", "aarch64"); "Linux" and
  // empty when uname fails.
  std::string system = "Linux";
  std::string machine;
};

HostInfo host_info();

}  // namespace quillmar::platform
