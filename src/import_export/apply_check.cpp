#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/json/parallel_list.h"
#include "common/json/reader.h"
#include "common/secret.h"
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

// The ids met so far, for a hundred thousand records: positions in an open
// table by the ids' hash, no block per id.
class SeenIds {
 public:
  explicit SeenIds(std::size_t count) {
    std::size_t slots = 16;
    while (slots < count * 2) slots *= 2;
    slots_.assign(slots, kFree);
    ids_.reserve(count);
  }
  // False when the id was met before.
  bool insert(std::string_view id) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = std::hash<std::string_view>{}(id)&mask;; i = (i + 1) & mask) {
      if (slots_[i] == kFree) {
        slots_[i] = static_cast<std::uint32_t>(ids_.size());
        ids_.push_back(id);
        return true;
      }
      if (ids_[slots_[i]] == id) return false;
    }
  }

 private:
  static constexpr std::uint32_t kFree = UINT32_MAX;
  std::vector<std::uint32_t> slots_;
  std::vector<std::string_view> ids_;
};

// The record rules, over the records in stored order; the first failure ends it.
template <class Records>
Status check_records(const KnownIds& known, const Records& records, std::size_t count) {
  SeenIds seen(count);
  for (const RecordRefs& record : records) {
    if (record.id.empty() || !seen.insert(record.id)) {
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

// What the rules read of one record of a document's text, as offsets into
// that text: a hundred thousand records read back make no text of their own.
// The list is read in pieces on threads (json::ParallelListCodec), so the
// elements, and whether and where the reading fails, are those of one pass.
struct RecordSpans {
  struct Span {
    std::uint32_t at = 0;
    std::uint32_t size = 0;
  };
  Span id, category_id, template_id, project_id;
  bool titled = false;
  // A reference written with an escape: its raw text is not its value, so
  // the document is read in one pass instead.
  bool escaped = false;
};

// The raw text of the string value at hand, past it; fails unless a string.
Result<std::string_view> raw_string(json::Reader& reader) {
  if (reader.peek() != json::Token::kString) return fail(reader.invalid_type("a string"));
  const std::size_t start = reader.offset();
  if (auto s = reader.skip_value(); !s) return Err{std::move(s).error()};
  return reader.input().substr(start + 1, reader.offset() - start - 2);
}

Status json_read(json::Reader& reader, RecordSpans& out) {
  if (auto s = reader.begin_object(); !s) return s;
  std::string key;
  for (;;) {
    auto member = reader.next_key(key);
    if (!member) return Err{std::move(member).error()};
    if (!*member) return {};
    const std::string_view name = key;
    RecordSpans::Span* span = name == "id"            ? &out.id
                              : name == "category_id" ? &out.category_id
                              : name == "template_id" ? &out.template_id
                              : name == "project_id"  ? &out.project_id
                                                      : nullptr;
    if (!span && name != "title") {
      if (auto s = reader.skip_value(); !s) return s;
      continue;
    }
    auto raw = raw_string(reader);
    if (!raw) return Err{std::move(raw).error()};
    const bool plain = raw->find('\\') == std::string_view::npos;
    if (span) {
      *span = {static_cast<std::uint32_t>(raw->data() - reader.input().data()),
               static_cast<std::uint32_t>(raw->size())};
      out.escaped = out.escaped || !plain;
    } else if (plain) {
      out.titled = !trim_white_space(*raw).empty();
    } else {
      // A title with an escape (a quote, a tab): read as text, then wiped.
      std::string quoted = "\"" + std::string(*raw) + '"';
      std::string title;
      json::Reader one(quoted);
      const auto read = one.read_string(title);
      out.titled = read && !trim_white_space(title).empty();
      wipe(quoted);
      wipe(title);
      if (!read) return read;
    }
  }
}

// Records are written with their id first.
struct RecordSpansCut {
  static constexpr std::string_view first_key = "id";
};

// The references of the records read as spans of `text`, as the rules read them.
class SpanRecords {
 public:
  SpanRecords(std::string_view text, const std::vector<RecordSpans>& records)
      : text_(text), records_(records) {}
  class Iterator {
   public:
    Iterator(std::string_view text, std::vector<RecordSpans>::const_iterator at)
        : text_(text), at_(at) {}
    RecordRefs operator*() const {
      const auto view = [this](RecordSpans::Span span) { return text_.substr(span.at, span.size); };
      return {view(at_->id), at_->titled, view(at_->category_id), view(at_->template_id),
              view(at_->project_id)};
    }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return at_ != other.at_; }

   private:
    std::string_view text_;
    std::vector<RecordSpans>::const_iterator at_;
  };
  Iterator begin() const { return Iterator(text_, records_.begin()); }
  Iterator end() const { return Iterator(text_, records_.end()); }

 private:
  std::string_view text_;
  const std::vector<RecordSpans>& records_;
};

constexpr std::string_view kUnreadable = "import_post_write_data_invalid";

// validate_import_records_text, its records read in pieces on threads, or
// in one pass (`in_pieces` false). Sets `escaped` when read in pieces and a
// reference was written with an escape: nothing is decided then.
Result<std::size_t> check_records_text(std::string_view text, bool in_pieces, bool& escaped) {
  static constexpr std::array<std::string_view, 1> kIdKey = {"id"};
  TextRecords records;
  std::vector<RecordSpans> spans;
  std::vector<std::array<std::string, 1>> categories, templates, projects;
  json::Reader reader(text);
  std::string key;
  if (!reader.begin_object()) return fail(std::string(kUnreadable));
  for (;;) {
    auto member = reader.next_key(key);
    if (!member) return fail(std::string(kUnreadable));
    if (!*member) break;
    Status read;
    if (key == "records" && in_pieces) {
      std::vector<RecordSpans> list;
      read = json::ParallelListCodec<RecordSpans, RecordSpansCut>::read(reader, list);
      spans.insert(spans.end(), list.begin(), list.end());
    } else if (key == "records") {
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
  if (in_pieces) {
    escaped = std::any_of(spans.begin(), spans.end(), [](const auto& r) { return r.escaped; });
    if (escaped) return fail(std::string(kUnreadable));
    if (auto s = check_records(known, SpanRecords(text, spans), spans.size()); !s) {
      return Err{std::move(s).error()};
    }
    return spans.size();
  }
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

}  // namespace

Status validate_import_records(const VaultData& data) {
  KnownIds known;
  for (const Category& element : data.categories) known.categories.insert(element.id);
  for (const Template& element : data.templates) known.templates.insert(element.id);
  for (const Project& element : data.projects) known.projects.insert(element.id);
  return check_records(known, DocumentRecords(data.records), data.records.size());
}

Result<std::size_t> validate_import_records_text(std::string_view text) {
  // Offsets of 32 bits reach any vault file's text.
  bool escaped = false;
  if (text.size() <= UINT32_MAX) {
    auto counted = check_records_text(text, true, escaped);
    if (!escaped) return counted;
  }
  return check_records_text(text, false, escaped);
}

}  // namespace quillmar
