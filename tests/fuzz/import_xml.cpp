// The import XML pull reader on any bytes: every read ends, every event's
// text lies in the input (a reference's character aside), start and end tags
// pair up, and the events written back as XML read again as the same events.
// The KeePass XML reader on the same bytes answers one of its codes, or
// records whose fields agree with their raw String pairs, and whose
// protected names are custom fields of the entry.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "import_export/keepass_xml.h"
#include "import_export/xml_reader.h"

using quillmar::XmlEventKind;
using quillmar::XmlPullReader;
using quillmar::fuzz::check;

namespace {

constexpr std::size_t kMaxInput = 64 * 1024;

struct Seen {
  XmlEventKind kind;
  std::string text;
  bool operator==(const Seen&) const = default;
};

// Reads the whole input; false when the reader stopped on an error or a
// document type declaration.
bool read_all(std::string_view input, std::vector<Seen>& events) {
  XmlPullReader reader(input);
  std::vector<std::string> open;
  // Each event but the end consumes at least one byte.
  for (std::size_t steps = 0; steps <= input.size() + 1; ++steps) {
    auto event = reader.next();
    if (!event) {
      check(event.error().offset <= input.size(), "an error offset beyond the input");
      check(!reader.next(), "the reader goes on after an error");
      return false;
    }
    const std::string_view text = event->text;
    if (event->kind == XmlEventKind::end_of_input) {
      check(open.empty(), "the input ended with an element open");
      check(reader.next()->kind == XmlEventKind::end_of_input, "the end is not repeated");
      return true;
    }
    if (event->kind == XmlEventKind::doctype) {
      check(!reader.next(), "the reader goes on after a document type declaration");
      return false;
    }
    if (event->kind == XmlEventKind::reference) {
      check(!text.empty() && text.size() <= 4, "a reference is not one character");
    } else {
      check(text.data() >= input.data() && text.data() + text.size() <= input.data() + input.size(),
            "an event's text lies outside the input");
    }
    switch (event->kind) {
      case XmlEventKind::start_tag:
        check(!text.empty(), "a start tag without a name");
        check(event->attributes.empty() || (event->attributes.data() == text.data() + text.size() &&
                                            event->attributes.data() + event->attributes.size() <=
                                                input.data() + input.size()),
              "a tag's attributes do not follow its name in the input");
        open.emplace_back(text);
        break;
      case XmlEventKind::end_tag:
        check(!open.empty() && open.back() == text, "an end tag that does not match");
        open.pop_back();
        break;
      case XmlEventKind::text:
        check(!text.empty(), "an empty text piece");
        check(text.find_first_of("<&") == std::string_view::npos, "markup inside a text piece");
        break;
      default:
        break;
    }
    check(reader.open_elements() == open.size(), "the reader's open count differs");
    events.push_back({event->kind, std::string(text)});
  }
  check(false, "the read does not end");
  return false;
}

void check_keepass(std::string_view input) {
  auto parsed = quillmar::read_keepass_xml(input);
  const bool declares = input.find("<!DOCTYPE") != std::string_view::npos ||
                        input.find("<!ENTITY") != std::string_view::npos;
  if (!parsed) {
    const std::string& code = parsed.error();
    check(code == "import_xml_dtd_forbidden" || code == "import_xml_invalid" ||
              code == "import_xml_invalid_text" || code == "import_xml_limit" ||
              code == "import_record_limit" || code == "import_field_too_large",
          "an unknown error code");
    check(!declares || code == "import_xml_dtd_forbidden", "a declaration passed the pre-check");
    return;
  }
  check(!declares, "a document that declares something was read");
  check(parsed->source_fields.size() >= 6 && parsed->unknown_fields.empty(),
        "the wrong source fields");
  // Beyond the six standard keys, every listed field is placed by the reader:
  // an entry's own string, or the group path.
  for (std::size_t i = 6; i < parsed->source_fields.size(); ++i) {
    check(parsed->placed_fields.contains(parsed->source_fields[i]), "a listed field not placed");
  }
  std::size_t no_entries = 0;
  for (const auto& issue : parsed->issues) {
    if (issue.code == "no_entries") {
      ++no_entries;
    } else {
      check(issue.code == "attachment_not_imported" && !issue.blocking && issue.row >= 1 &&
                issue.row <= parsed->records.size(),
            "an attachment issue that names no entry");
    }
  }
  check(parsed->records.empty() == (no_entries == 1) && no_entries <= 1,
        "no_entries and the records disagree");
  const char* standard[] = {"Title", "UserName", "Password", "URL", "Notes", "TOTP"};
  for (const auto& record : parsed->records) {
    const std::string* fields[] = {&record.title, &record.username, &record.password,
                                   &record.url,   &record.notes,    &record.totp};
    std::size_t standard_present = 0;
    for (std::size_t i = 0; i < 6; ++i) {
      const auto it = record.raw_fields.find(standard[i]);
      if (it != record.raw_fields.end()) ++standard_present;
      check(*fields[i] == (it == record.raw_fields.end() ? std::string() : it->second),
            "a standard field differs from its String pair");
    }
    check(record.remaining_fields.size() + standard_present == record.raw_fields.size(),
          "remaining fields are not the raw fields without the standard keys");
    for (const auto& [key, value] : record.remaining_fields) {
      const auto it = record.raw_fields.find(key);
      check(it != record.raw_fields.end() && it->second == value, "a remaining field is not raw");
    }
    for (const auto& key : record.secret_fields) {
      check(record.remaining_fields.contains(key), "a protected name that is no custom field");
    }
  }
}

std::string write_back(const std::vector<Seen>& events) {
  std::string out;
  for (const Seen& e : events) {
    switch (e.kind) {
      case XmlEventKind::start_tag:
        out += "<" + e.text + ">";
        break;
      case XmlEventKind::empty_tag:
        out += "<" + e.text + "/>";
        break;
      case XmlEventKind::end_tag:
        out += "</" + e.text + ">";
        break;
      case XmlEventKind::text:
        out += e.text;
        break;
      case XmlEventKind::reference: {
        // A predefined entity for the five, a character reference for the rest.
        if (e.text == "&") {
          out += "&amp;";
        } else if (e.text == "<") {
          out += "&lt;";
        } else {
          out += "<![CDATA[" + e.text + "]]>";
        }
        break;
      }
      case XmlEventKind::cdata:
        out += "<![CDATA[" + e.text + "]]>";
        break;
      case XmlEventKind::comment:
        out += "<!--" + e.text + "-->";
        break;
      case XmlEventKind::processing_instruction:
        out += "<?" + e.text + "?>";
        break;
      default:
        break;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return -1;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_keepass(input);
  std::vector<Seen> events;
  if (!read_all(input, events)) return 0;

  // References other than '&' and '<' come back as CDATA, so compare
  // character data by what it says, not by how it was written.
  std::vector<Seen> again;
  check(read_all(write_back(events), again), "the events written back do not read");
  auto flatten = [](const std::vector<Seen>& list) {
    std::vector<Seen> out;
    for (const Seen& e : list) {
      const bool chars = e.kind == XmlEventKind::text || e.kind == XmlEventKind::reference ||
                         e.kind == XmlEventKind::cdata;
      if (chars) {
        if (!out.empty() && out.back().kind == XmlEventKind::text) {
          out.back().text += e.text;
        } else {
          out.push_back({XmlEventKind::text, e.text});
        }
      } else {
        out.push_back(e);
      }
    }
    return out;
  };
  check(flatten(again) == flatten(events), "the events written back read differently");
  return 0;
}
