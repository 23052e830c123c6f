// The import plan request as the page sends it: snake_case keys or the array
// form, the defaults, the duplicate-action forms and the readers' refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/json/reader.h"
#include "import_export/plan.h"

namespace quillmar {
namespace {

// Reads through the tree (the command path) and through the text reader;
// both must agree on success, and a failure's message must hold `error`.
// `text_error`, when given, is what the text reader says instead.
void expect_plan_request(const std::string& text, const std::string& error,
                         const std::string& text_error) {
  // The cases share the assertions below, so each failure needs the request text printed with it
  // to tell which one broke.
  SCOPED_TRACE(text);
  // The tree path parses the whole text before the request is read, while the text path pulls from
  // the reader as it goes. That is why the two can word the same refusal differently, and why both
  // results are kept for comparison.
  auto tree = ImportPlanRequest::from_command_arg(json::Value::parse(text));
  json::Reader reader(text);
  auto pulled = ImportPlanRequest::from_json_text(reader);
  // An accepted case checks only that both paths succeed. The values read are checked in
  // ValuesAndDefaults, through the tree.
  if (error.empty()) {
    EXPECT_TRUE(tree) << tree.error();
    EXPECT_TRUE(pulled) << pulled.error();
    return;
  }
  // Both results must be known failures before their messages are asked for. A failed ASSERT
  // leaves only this helper, so the caller's loop still goes on to its next case.
  ASSERT_FALSE(tree);
  ASSERT_FALSE(pulled);
  EXPECT_NE(tree.error().find(error), std::string::npos) << tree.error();
  // An empty `text_error` means that both paths use the same words, so a row spells out a second
  // message only where they differ.
  const std::string& pulled_error = text_error.empty() ? error : text_error;
  EXPECT_NE(pulled.error().find(pulled_error), std::string::npos) << pulled.error();
}

TEST(ImportPlanRequestReader, AcceptsAndRefuses) {
  struct Case {
    std::string text;
    std::string error;  // part of the message; empty: read
    // The default lets a row stop after two strings.
    std::string text_error = {};
  };
  // The rows fix several rules. Unknown keys are ignored, so `sessionId` beside `session_id` is
  // harmless but alone leaves the field missing. An explicit null is refused, not treated as
  // absent. An action is a name or a map of exactly one name to null, so `{"merge":1}` fails with
  // "expected unit". An object lacking several fields reports the first one: an empty mapping
  // names `source_field`. The array form takes one to seven elements; given eight, the tree
  // reports the length, while the text reader reports trailing characters.
  const std::vector<Case> cases = {
      {R"({})", "missing field `session_id`"},
      {R"({"sessionId":"s"})", "missing field `session_id`"},
      {R"({"session_id":"s","sessionId":"t","extra":[1,{}]})", ""},
      {R"({"session_id":null})", "invalid type: null"},
      {R"({"session_id":"s","default_duplicate_action":"replace"})",
       "unknown variant `replace`, expected one of `skip`, `overwrite`, `merge`, `keep_both`"},
      {R"({"session_id":"s","default_duplicate_action":"Merge"})", "unknown variant `Merge`"},
      {R"({"session_id":"s","default_duplicate_action":{"merge":1}})", "expected unit"},
      {R"({"session_id":"s","default_duplicate_action":{"merge":null,"skip":null}})",
       "expected map with a single key"},
      {R"({"session_id":"s","default_duplicate_action":{}})", "expected map with a single key"},
      {R"({"session_id":"s","default_duplicate_action":{"replace":null}})",
       "unknown variant `replace`"},
      {R"({"session_id":"s","default_duplicate_action":3})", "expected string or map"},
      {R"({"session_id":"s","default_duplicate_action":["merge"]})", "expected string or map"},
      {R"({"session_id":"s","target_project_id":null})", "invalid type: null"},
      {R"({"session_id":"s","target_category_id":7})", "invalid type"},
      {R"({"session_id":"s","duplicate_decisions":[{"import_index":-1,"action":"skip"}]})",
       "invalid value: integer `-1`"},
      {R"({"session_id":"s","duplicate_decisions":[{"import_index":1.5,"action":"skip"}]})",
       "invalid type: floating point `1.5`"},
      {R"({"session_id":"s","duplicate_decisions":[{"import_index":1}]})",
       "missing field `action`"},
      {R"({"session_id":"s","duplicate_decisions":[{"x":1}]})", "missing field `import_index`"},
      {R"({"session_id":"s","duplicate_decisions":[[1,"merge"],{"import_index":2,"action":"x"}]})",
       "unknown variant `x`"},
      {R"({"session_id":"s","duplicate_decisions":{}})", "invalid type"},
      {R"({"session_id":"s","mappings":[{"target_field":"title"}]})",
       "missing field `source_field`"},
      {R"({"session_id":"s","mappings":[{}]})", "missing field `source_field`"},
      {R"({"session_id":"s","mappings":[{"source_field":"a"}]})", "missing field `target_field`"},
      {R"({"session_id":"s","mappings":[["a","b","c"]]})", "invalid length 3",
       "trailing characters"},
      {R"({"session_id":"s","mappings":"a"})", "invalid type"},
      {R"(["s",[["a","title"]]])", ""},
      {R"(["s",[],"merge",[[0,"keep_both"]],"c","t","p"])", ""},
      {R"([])", "invalid length 0"},
      {R"(["s",[],"skip",[],"","","",""])", "invalid length 8", "trailing characters"},
      {R"("s")", "invalid type"},
      {R"(null)", "invalid type"},
  };
  for (const auto& c : cases) expect_plan_request(c.text, c.error, c.text_error);
}

// Checks three shapes through the tree: only the required field, every field, and an array cut
// short.
TEST(ImportPlanRequestReader, ValuesAndDefaults) {
  auto only_id = ImportPlanRequest::from_command_arg(json::Value::parse(R"({"session_id":" s "})"));
  ASSERT_TRUE(only_id) << only_id.error();
  // The blanks around the id survive, so reading must not trim it.
  EXPECT_EQ(only_id->session_id, " s ");
  EXPECT_TRUE(only_id->mappings.empty());
  // Skip is what a request gets when it names no action; the other absent fields come out as empty
  // lists and empty strings.
  EXPECT_EQ(only_id->default_duplicate_action, DuplicateAction::skip);
  EXPECT_TRUE(only_id->duplicate_decisions.empty());
  EXPECT_EQ(only_id->target_category_id, "");
  EXPECT_EQ(only_id->target_template_id, "");
  EXPECT_EQ(only_id->target_project_id, "");

  // The keys are out of order on purpose, and each list mixes an object element with an array
  // element, since the form is chosen per element and not once for the whole request. The unknown
  // `x` in the first mapping must be passed over.
  auto full = ImportPlanRequest::from_command_arg(json::Value::parse(R"({
      "target_project_id":"p","session_id":"s",
      "mappings":[{"source_field":"E-Mail","target_field":"custom_field","x":1},["Name","title"]],
      "default_duplicate_action":{"merge":null},
      "duplicate_decisions":[{"action":"overwrite","import_index":3},[4,{"keep_both":null}]],
      "target_category_id":"c","target_template_id":"t"})"));
  ASSERT_TRUE(full) << full.error();
  ASSERT_EQ(full->mappings.size(), 2u);
  EXPECT_EQ(full->mappings[0].source_field, "E-Mail");
  EXPECT_EQ(full->mappings[0].target_field, "custom_field");
  EXPECT_EQ(full->mappings[1].source_field, "Name");
  EXPECT_EQ(full->mappings[1].target_field, "title");
  // `{"merge":null}` means the same as the plain string "merge".
  EXPECT_EQ(full->default_duplicate_action, DuplicateAction::merge);
  ASSERT_EQ(full->duplicate_decisions.size(), 2u);
  // This decision gave its action before its index, which an object allows. The array form `[4,
  // ...]` depends on position: index first, then action.
  EXPECT_EQ(full->duplicate_decisions[0].import_index, 3u);
  EXPECT_EQ(full->duplicate_decisions[0].action, DuplicateAction::overwrite);
  EXPECT_EQ(full->duplicate_decisions[1].import_index, 4u);
  EXPECT_EQ(full->duplicate_decisions[1].action, DuplicateAction::keep_both);
  EXPECT_EQ(full->target_category_id, "c");
  EXPECT_EQ(full->target_template_id, "t");
  EXPECT_EQ(full->target_project_id, "p");

  // Elements are taken by position, here the id and then the mappings. Those left off the end keep
  // the same defaults as absent keys.
  auto array = ImportPlanRequest::from_command_arg(json::Value::parse(R"(["s",[["a","b"]]])"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->session_id, "s");
  ASSERT_EQ(array->mappings.size(), 1u);
  EXPECT_EQ(array->mappings[0].target_field, "b");
  EXPECT_EQ(array->default_duplicate_action, DuplicateAction::skip);
  EXPECT_TRUE(array->duplicate_decisions.empty());
}

// A tree keeps one member per key, so only the text reader sees a repeat.
TEST(ImportPlanRequestReader, RepeatedKeyInText) {
  // A repeat is refused even when both values are equal, as with the two `"s"` ids, and also
  // inside a nested decision.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"session_id":"s","mappings":[],"mappings":[]})", "duplicate field `mappings`"},
      {R"({"session_id":"s","session_id":"s"})", "duplicate field `session_id`"},
      {R"({"session_id":"s","duplicate_decisions":[{"import_index":1,"import_index":2,"action":"skip"}]})",
       "duplicate field `import_index`"},
  };
  // expect_plan_request does not fit here, because it demands that the tree path fail as well.
  for (const auto& [text, error] : cases) {
    json::Reader reader(text);
    auto read = ImportPlanRequest::from_json_text(reader);
    ASSERT_FALSE(read) << text;
    EXPECT_NE(read.error().find(error), std::string::npos) << read.error();
  }
}

TEST(ImportPlanRequestReader, ActionNamesAndDecisionLookup) {
  // Each action's name must lead back to the same action, so the written and the read spellings
  // cannot drift apart.
  for (auto action : {DuplicateAction::skip, DuplicateAction::overwrite, DuplicateAction::merge,
                      DuplicateAction::keep_both}) {
    const DuplicateAction a(action);
    auto back = DuplicateAction::match_json_variant(a.name());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, action);
  }
  ImportPlanRequest request;
  request.default_duplicate_action = DuplicateAction::merge;
  // Index 2 is listed twice with different actions to show which entry counts.
  request.duplicate_decisions = {
      {2, DuplicateAction::skip}, {2, DuplicateAction::overwrite}, {5, DuplicateAction::keep_both}};
  // The first decision for an index wins: skip, not the later overwrite.
  EXPECT_EQ(DuplicateActions(request).for_index(2), DuplicateAction::skip);
  EXPECT_EQ(DuplicateActions(request).for_index(5), DuplicateAction::keep_both);
  // Row 0 has no decision and falls back to the request's own default, merge here, rather than to
  // the built-in skip.
  EXPECT_EQ(DuplicateActions(request).for_index(0), DuplicateAction::merge);
}

}  // namespace
}  // namespace quillmar
