#include "platform/host_info.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace quillmar::platform {

HostInfo host_info() {
  HostInfo info;
  std::array<char, 256> name{};
  // A name that fills the buffer may come without its terminator.
  if (gethostname(name.data(), name.size() - 1) == 0) info.host_name = name.data();
  utsname system{};
  if (uname(&system) == 0) {
    if (system.sysname[0] != '\0') info.system = system.sysname;
    info.machine = system.machine;
  }
  return info;
}

}  // namespace quillmar::platform
