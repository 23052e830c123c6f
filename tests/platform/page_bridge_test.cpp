/*
 * Pins down which window label may call which page operation, and which URLs the opener accepts.
 * Both tests are tables of accepted values and near misses.
 */
#include "platform/page_bridge.h"

#include <gtest/gtest.h>

namespace quillmar {
namespace {

TEST(PageAllowList, GrantsTheMainWindowItsOperationsOnly) {
  // The exact count makes any net addition or removal show up here, even for operations without a
  // row below.
  EXPECT_EQ(granted_page_operations().size(), 98u);
  struct Case {
    std::string_view label, group, name;
    bool allowed;
  };
  // Label, group and name decide together: "hide" is granted to "main" but not to "Main".
  const Case cases[] = {
      {"main", "clipboard", "write_text", true},
      {"main", "clipboard", "read_text", true},
      {"main", "dialog", "open", true},
      {"main", "dialog", "save", true},
      {"main", "dialog", "message", false},
      {"main", "dialog", "ask", false},
      {"main", "window", "is_minimized", true},
      {"main", "window", "hide", true},
      {"main", "window", "minimize", false},
      {"main", "window", "close", false},
      {"main", "window", "set_content_protected", false},
      {"main", "global_shortcut", "register", false},
      {"main", "opener", "open_path", false},
      {"other", "clipboard", "read_text", false},
      {"Main", "window", "hide", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page_operation_allowed(c.label, c.group, c.name), c.allowed)
        << c.label << " " << c.group << " " << c.name;
  }
}

TEST(PageAllowList, OpenerScope) {
  for (auto url : {"mailto:a@b.c", "tel:+123", "http://example.com", "https://x.y/z?q=1"}) {
    EXPECT_TRUE(opener_url_allowed(url)) << url;
  }
  // The upper-case scheme and the leading space are refused, so a URL is not normalised before it
  // is matched.
  for (auto url : {"file:///etc/passwd", "quillmar://x", "javascript:alert(1)", "HTTP://x", "",
                   " https://x", "ftp://x"}) {
    EXPECT_FALSE(opener_url_allowed(url)) << url;
  }
}

}  // namespace
}  // namespace quillmar
