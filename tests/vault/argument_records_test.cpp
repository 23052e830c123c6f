// The argument records of the catalogue and connection commands: required
// keys, array form, optional keys and the exact reader texts.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "common/json/value.h"
#include "vault/organisation_commands.h"
#include "vault/server_connection.h"
#include "vault/template_commands.h"

namespace quillmar {
namespace {

using Reader = std::function<Status(const json::Value&)>;

// Wraps a record type's from_command_arg in one common signature, so that records of different
// types fit in a single table. The record read is dropped; only success or the error text gets
// through.
template <class T>
Reader reader() {
  return [](const json::Value& value) -> Status {
    auto read = T::from_command_arg(value);
    // The text is passed on unchanged, because the table compares it character for character.
    if (!read) return Err{read.error()};
    return {};
  };
}

// One reading attempt. The JSON is kept as text, so it can also name the row in a failure trace.
struct Case {
  const char* record;
  Reader read;
  const char* json;
  const char* error;  // nullptr: accepted
};

// Checks that each record can be read from an object or from an array by position, and that a
// refusal carries the exact text.
TEST(ArgumentRecords, RequiredKeysArrayFormAndReaderTexts) {
  const auto category = reader<CategoryInput>();
  const auto rename = reader<RenameCategoryInput>();
  const auto project = reader<ProjectInput>();
  const auto project_update = reader<ProjectUpdateInput>();
  const auto template_input = reader<TemplateInput>();
  const auto template_update = reader<TemplateUpdateInput>();
  const auto connection = reader<ServerConnectionInput>();
  // A short array fails at the first required position it lacks, and optional positions before it
  // are passed over. For TemplateInput, ["n"] lacks position 1 and reports length 1, while ["n",
  // "t"] skips the optional position 2, lacks position 3 and reports length 3. In objects the
  // first missing key in record order is named, so {"host": "h"} reports `protocol` although port
  // and username are absent too. An optional key may be left out but not be null, and an unknown
  // key such as "own" is ignored.
  const Case cases[] = {
      {"CategoryInput", category, "[]",
       "invalid length 0, expected struct CategoryInput with 3 elements"},
      {"CategoryInput", category, "{}", "missing field `name`"},
      {"CategoryInput", category, R"({"icon": "tag"})", "missing field `name`"},
      {"CategoryInput", category, R"(["Work"])", nullptr},
      {"CategoryInput", category, R"(["a", "b", "c", "d"])",
       "invalid length 4, expected fewer elements in array"},
      {"CategoryInput", category, "5", "invalid type: integer `5`, expected struct CategoryInput"},
      {"CategoryInput", category, R"({"name": "a", "icon": null})",
       "invalid type: null, expected a string"},
      {"RenameCategoryInput", rename, R"(["id-1"])",
       "invalid length 1, expected struct RenameCategoryInput with 4 elements"},
      {"RenameCategoryInput", rename, R"({"name": "a"})", "missing field `id`"},
      {"RenameCategoryInput", rename, R"({"id": "x"})", "missing field `name`"},
      {"ProjectInput", project, "[]",
       "invalid length 0, expected struct ProjectInput with 2 elements"},
      {"ProjectInput", project, R"({"name": "n", "own": 1})", nullptr},
      {"ProjectInput", project, R"(["n"])", nullptr},
      {"ProjectInput", project, "{}", "missing field `name`"},
      {"ProjectInput", project, R"({"name": "n", "description": null})",
       "invalid type: null, expected a string"},
      {"ProjectUpdateInput", project_update, R"(["id"])",
       "invalid length 1, expected struct ProjectUpdateInput with 3 elements"},
      {"ProjectUpdateInput", project_update, R"(["id", "n"])", nullptr},
      // "color" is optional, so a short array names the position of "fields".
      {"TemplateInput", template_input, R"(["n", "t"])",
       "invalid length 3, expected struct TemplateInput with 4 elements"},
      {"TemplateInput", template_input, R"(["n"])",
       "invalid length 1, expected struct TemplateInput with 4 elements"},
      {"TemplateInput", template_input, R"({"name": "n", "type": "t"})", "missing field `fields`"},
      {"TemplateInput", template_input, R"({"name": "n", "type": "t", "fields": {}})",
       "invalid type: map, expected a sequence"},
      {"TemplateInput", template_input, R"(["n", "t", "", []])", nullptr},
      {"TemplateInput", template_input, "null",
       "invalid type: null, expected struct TemplateInput"},
      {"TemplateUpdateInput", template_update, R"(["i", "n", "t"])",
       "invalid length 4, expected struct TemplateUpdateInput with 5 elements"},
      {"TemplateUpdateInput", template_update, R"(["i", "n"])",
       "invalid length 2, expected struct TemplateUpdateInput with 5 elements"},
      {"ServerConnectionInput", connection, R"(["ssh", "h", "22"])",
       "invalid length 3, expected struct ServerConnectionInput with 4 elements"},
      {"ServerConnectionInput", connection, R"({"protocol": "ssh", "port": "", "username": ""})",
       "missing field `host`"},
      {"ServerConnectionInput", connection, R"({"host": "h"})", "missing field `protocol`"},
      {"ServerConnectionInput", connection,
       R"({"protocol": "ssh", "host": "h", "port": 22, "username": ""})",
       "invalid type: integer `22`, expected a string"},
      {"ServerConnectionInput", connection, R"("ssh")",
       "invalid type: string \"ssh\", expected struct ServerConnectionInput"},
      {"ServerConnectionInput", connection, R"(["ssh", "h", "", "", "x"])",
       "invalid length 5, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    // Many rows share a record name, so the trace adds the JSON to tell them apart.
    SCOPED_TRACE(std::string(c.record) + " " + c.json);
    auto value = json::parse(c.json);
    // A row must hold well-formed JSON; otherwise the failure would come from the parser and say
    // nothing about the record reader.
    ASSERT_TRUE(value);
    auto read = c.read(*value);
    if (c.error == nullptr) {
      EXPECT_TRUE(read) << (read ? "" : read.error());
    } else {
      // Fatal, so that error() is read only when there is one.
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

TEST(ArgumentRecords, OptionalKeysDefaultToEmptyAndFieldsReadTheirDefaults) {
  // The parse result is dereferenced unchecked, which is fine only because the literal is valid
  // JSON; keep it so when editing.
  auto category = CategoryInput::from_command_arg(*json::parse(R"({"name": " Work "})"));
  ASSERT_TRUE(category);
  // Reading keeps the spaces around the name, so any trimming has to happen after this step.
  EXPECT_EQ(category->name, " Work ");
  EXPECT_EQ(category->icon, "");
  EXPECT_EQ(category->default_template_id, "");

  // The field object gives only key and label, to show which values the reader fills in by itself.
  auto input = TemplateInput::from_command_arg(
      *json::parse(R"({"name": "n", "type": "t", "fields": [{"key": "k", "label": "L"}]})"));
  ASSERT_TRUE(input);
  EXPECT_EQ(input->color, "");
  // Fatal, since the next line indexes the first field.
  ASSERT_EQ(input->fields.size(), 1u);
  // An omitted field type reads as "text" and not as an empty string, unlike the optional strings
  // above.
  EXPECT_EQ(input->fields[0].field_type, "text");

  // Array positions map to protocol, host, port and username in that order. Swapping two of them
  // in the record would still read without error, as all four are strings, so the checks on the
  // first and last value guard the order.
  auto connection =
      ServerConnectionInput::from_command_arg(*json::parse(R"(["SSH", "h", "2222", "root"])"));
  ASSERT_TRUE(connection);
  // The protocol keeps its upper case; the reader does not normalise it.
  EXPECT_EQ(connection->protocol, "SSH");
  EXPECT_EQ(connection->username, "root");
}

}  // namespace
}  // namespace quillmar
