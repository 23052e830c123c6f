// Small builders shared by the vault tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"
#include "document/elements.h"

namespace quillmar::testing {

// The text must be a valid time: the result of the parse is taken without a check.
inline TimePoint at(std::string_view rfc3339) { return parse_rfc3339(rfc3339).value(); }

// The field is optional and has no options; a test that needs a required one calls
// TemplateField::make itself.
inline TemplateField field(std::string key, std::string label, std::string type = "text",
                           bool sensitive = false) {
  return TemplateField::make(std::move(key), std::move(label), std::move(type), sensitive, false,
                             {});
}

// Sets id, type and fields and leaves the other members at their defaults, so name and colour
// should not matter to the caller.
inline Template template_with(std::string id, std::string type, std::vector<TemplateField> fields) {
  Template element;
  element.id = std::move(id);
  element.type = std::move(type);
  element.fields = std::move(fields);
  return element;
}

// The clock stands at `now` for the whole test.
class FixedClockTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kNow = "2026-06-01T12:00:00Z";
  TestClock clock_{at(kNow)};
  ScopedClock use_clock_{clock_};
};

}  // namespace quillmar::testing
