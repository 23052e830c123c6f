#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/json/reader.h"
#include "common/text.h"
#include "import_export/apply.h"

namespace quillmar {
namespace {

// What validate_import_records reads of one record.
struct RecordRefs {
  std::string_view id;
  bool titled = false;
  std::string_view category_id;
  std::string_view template_id;
  std::string_view project_id;
};

// The ids a document's records may name.
struct KnownIds {
  std::unordered_set<std::string_view> categories;
  std::unordered_set<std::string_view> templates;
  std::unordered_set<std::string_view> projects;
};

// The record rules, over the records in stored order; the first failure ends it.
template <class Records>
Status check_records(const KnownIds& known, const Records& records, std::size_t count) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(count);
  for (const RecordRefs& record : records) {
    if (record.id.empty() || !seen.insert(record.id).second) {
      return fail("import_record_id_duplicate");
    }
    if (!record.titled || !known.categories.contains(record.category_id) ||
        !known.templates.contains(record.template_id) ||
        (!record.project_id.empty() && !known.projects.contains(record.project_id))) {
      return fail("import_candidate_invalid");
    }
  }
  return {};
}

// The references of a record of the document, as the rules read them.
class DocumentRecords {
 public:
  explicit DocumentRecords(const std::vector<Record>& records) : records_(records) {}
  class Iterator {
   public:
    explicit Iterator(std::vector<Record>::const_iterator at) : at_(at) {}
    RecordRefs operator*() const {
      return {at_->id, !trim_white_space(at_->title).empty(), at_->category_id, at_->template_id,
              at_->project_id};
    }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return at_ != other.at_; }

   private:
    std::vector<Record>::const_iterator at_;
  };
  Iterator begin() const { return Iterator(records_.begin()); }
  Iterator end() const { return Iterator(records_.end()); }

 private:
  const std::vector<Record>& records_;
};

// The members of the elements of one list that the rules read: of each
// object, the string members named in `keys`; everything else is skipped.
// Fails on text that is not JSON or on a named member that is not a string.
template <std::size_t N>
Status read_members(json::Reader& reader, const std::array<std::string_view, N>& keys,
                    std::vector<std::array<std::string, N>>& out) {
  if (auto s = reader.begin_array(); !s) return s;
  std::string key;
  for (;;) {
    auto more = reader.next_element();
    if (!more) return Err{std::move(more).error()};
    if (!*more) return {};
    std::array<std::string, N>& element = out.emplace_back();
    if (auto s = reader.begin_object(); !s) return s;
    for (;;) {
      auto member = reader.next_key(key);
      if (!member) return Err{std::move(member).error()};
      if (!*member) break;
      const auto named = std::find(keys.begin(), keys.end(), key);
      if (named == keys.end()) {
        if (auto s = reader.skip_value(); !s) return s;
        continue;
      }
      std::string& value = element[static_cast<std::size_t>(named - keys.begin())];
      value.clear();
      if (auto s = reader.read_string(value); !s) return s;
    }
  }
}

// What the rules read of the records of a document's text, in stored order.
// Each record keeps its id; the ids it refers to are kept once each (a vault
// refers to few), its title only as there or not: a hundred thousand records
// read back make one text each instead of five.
struct TextRecords {
  struct Entry {
    std::string id;
    bool titled = false;
    std::string_view category_id;
    std::string_view template_id;
    std::string_view project_id;
  };
  std::vector<Entry> entries;
  // Node-based: the views above stay valid as it grows.
  std::unordered_set<std::string> referred;

  std::string_view refer(const std::string& id) { return *referred.insert(id).first; }
};

// The "records" list into `out`; the same reading as read_members: the last
// of a repeated member counts, a missing one is empty, a named member that
// is not a string fails.
Status read_record_refs(json::Reader& reader, TextRecords& out) {
  if (auto s = reader.begin_array(); !s) return s;
  std::string key;
  std::string value;
  for (;;) {
    auto more = reader.next_element();
    if (!more) return Err{std::move(more).error()};
    if (!*more) return {};
    TextRecords::Entry entry;
    if (auto s = reader.begin_object(); !s) return s;
    for (;;) {
      auto member = reader.next_key(key);
      if (!member) return Err{std::move(member).error()};
      if (!*member) break;
      // Compared as views: most keys differ in length from all five.
      const std::string_view name = key;
      std::string_view* reference = name == "category_id"   ? &entry.category_id
                                    : name == "template_id" ? &entry.template_id
                                    : name == "project_id"  ? &entry.project_id
                                                            : nullptr;
      if (!reference && name != "id" && name != "title") {
        if (auto s = reader.skip_value(); !s) return s;
        continue;
      }
      std::string& target = name == "id" ? entry.id : value;
      target.clear();
      if (auto s = reader.read_string(target); !s) return s;
      if (reference) {
        *reference = out.refer(value);
      } else if (name == "title") {
        entry.titled = !trim_white_space(value).empty();
      }
    }
    out.entries.push_back(std::move(entry));
  }
}

}  // namespace

Status validate_import_records(const VaultData& data) {
  KnownIds known;
  for (const Category& element : data.categories) known.categories.insert(element.id);
  for (const Template& element : data.templates) known.templates.insert(element.id);
  for (const Project& element : data.projects) known.projects.insert(element.id);
  return check_records(known, DocumentRecords(data.records), data.records.size());
}

Result<std::size_t> validate_import_records_text(std::string_view text) {
  constexpr std::string_view kUnreadable = "import_post_write_data_invalid";
  static constexpr std::array<std::string_view, 1> kIdKey = {"id"};
  TextRecords records;
  std::vector<std::array<std::string, 1>> categories, templates, projects;
  json::Reader reader(text);
  std::string key;
  if (!reader.begin_object()) return fail(std::string(kUnreadable));
  for (;;) {
    auto member = reader.next_key(key);
    if (!member) return fail(std::string(kUnreadable));
    if (!*member) break;
    Status read;
    if (key == "records") {
      read = read_record_refs(reader, records);
    } else if (key == "categories") {
      read = read_members(reader, kIdKey, categories);
    } else if (key == "templates") {
      read = read_members(reader, kIdKey, templates);
    } else if (key == "projects") {
      read = read_members(reader, kIdKey, projects);
    } else {
      read = reader.skip_value();
    }
    // The reader's error may quote decrypted text: dropped.
    if (!read) return fail(std::string(kUnreadable));
  }
  if (!reader.finish()) return fail(std::string(kUnreadable));
  KnownIds known;
  for (const auto& [id] : categories) known.categories.insert(id);
  for (const auto& [id] : templates) known.templates.insert(id);
  for (const auto& [id] : projects) known.projects.insert(id);
  std::vector<RecordRefs> refs;
  refs.reserve(records.entries.size());
  // Views into the entries, taken once the list no longer grows.
  for (const TextRecords::Entry& entry : records.entries) {
    refs.push_back(
        {entry.id, entry.titled, entry.category_id, entry.template_id, entry.project_id});
  }
  if (auto s = check_records(known, refs, refs.size()); !s) return Err{std::move(s).error()};
  return refs.size();
}

}  // namespace quillmar
