// One member of a stored type written by the caller instead of from the stored
// value, so that a view of a large value (the page's masked document) is
// written straight from the value without copying it first.
#pragma once

#include <string>
#include <string_view>

namespace quillmar::json {

struct MemberOverride {
  // The member's key; it keeps its place in the key table's order.
  std::string_view key;
  // Leaves the key out, as the member's omission rule would for the shown value.
  bool omit = false;
  // Appends the value's compact JSON.
  void (*write)(std::string& out, const void* context) = nullptr;
  const void* context = nullptr;
};

// An override writing through `write(out)`, which must outlive the call.
template <class F>
MemberOverride override_member(std::string_view key, const F& write, bool omit = false) {
  return {key, omit, [](std::string& out, const void* f) { (*static_cast<const F*>(f))(out); },
          &write};
}

}  // namespace quillmar::json
