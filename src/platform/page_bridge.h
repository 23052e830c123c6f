// The shell's half of the page bridge (gtk/bridge.js): which shell
// operations a page may call and which URLs it may hand to the system.
#pragma once

#include <string_view>
#include <vector>

namespace quillmar {

// One page-callable shell operation: group and name.
struct PageOperation {
  std::string_view group;
  std::string_view name;
};

// The operations granted to the window "main" (98).
const std::vector<PageOperation>& granted_page_operations();

// True when the window `label` may call `group`/`name` from the page.
bool page_operation_allowed(std::string_view window_label, std::string_view group,
                            std::string_view name);

// The opener scope: "mailto:*", "tel:*", "http://*", "https://*".
bool opener_url_allowed(std::string_view url);

}  // namespace quillmar
