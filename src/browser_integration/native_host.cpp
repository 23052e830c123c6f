#include "browser_integration/native_host.h"

namespace quillmar {

bool is_native_host_process() { return false; }

Status run_native_host() { return fail("desktop_not_running"); }

}  // namespace quillmar
