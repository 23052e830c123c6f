// The native-messaging host: one run per message of the extension. It checks
// the caller's origin, signs the request with the bridge token and relays it
// to the running application over the bridge socket, starting the
// application when nobody answers. Single-threaded; writes nothing but the
// reply frame.
#pragma once

#include <string_view>

#include "common/result.h"

namespace quillmar {

inline constexpr std::string_view kNativeHostProgram = "quillmar-browser-host";

// True when the running executable's file stem is "quillmar-browser-host".
bool is_native_host_process();

// One exchange from the process's arguments, standard input and output.
// The error codes never reach the browser: the entry exits 1 on any.
Status run_native_host();

}  // namespace quillmar
