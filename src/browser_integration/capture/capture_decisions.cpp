#include "browser_integration/capture/capture_decisions.h"

namespace quillmar {

bool login_already_saved(const std::vector<Record>&, std::string_view, const PendingCapture&) {
  return false;
}

Status decide_browser_capture(const CaptureDecisionContext&, std::string_view, bool) {
  return fail("not built");
}

}  // namespace quillmar
