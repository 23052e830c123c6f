#include "import_export/keepass_xml.h"

#include <algorithm>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "common/secret.h"
#include "common/text.h"
#include "import_export/xml_reader.h"

namespace quillmar {

namespace {

constexpr std::size_t kMaxDepth = 64;
constexpr std::size_t kMaxStartTags = 1'000'000;
constexpr std::size_t kMaxEntries = 100'000;
constexpr std::size_t kMaxTextPiece = 1'048'576;

constexpr std::string_view kTitle = "Title";
constexpr std::string_view kUserName = "UserName";
constexpr std::string_view kPassword = "Password";
constexpr std::string_view kUrl = "URL";
constexpr std::string_view kNotes = "Notes";
constexpr std::string_view kTotp = "TOTP";
constexpr std::string_view kStandardKeys[] = {kTitle, kUserName, kPassword, kUrl, kNotes, kTotp};
// The preview's name of an entry's group path.
constexpr std::string_view kGroupField = "Group";

bool is_standard_key(std::string_view key) {
  for (std::string_view standard : kStandardKeys) {
    if (key == standard) return true;
  }
  return false;
}

// Copies straight into the record's field: a returned temporary would leave
// a short secret behind in its own buffer.
void copy_value(std::string& field, const ImportFieldMap& fields, std::string_view key) {
  const auto it = fields.find(std::string(key));
  if (it != fields.end()) field = it->second;
}

void wipe_and_clear(ImportFieldMap& fields) noexcept {
  wipe_values(fields);
  fields.clear();
}

// Whether a Value tag's attributes mark it protected: ProtectInMemory="True".
bool is_protected(std::string_view attributes) {
  constexpr std::string_view kName = "ProtectInMemory";
  const std::size_t at = attributes.find(kName);
  if (at == std::string_view::npos) return false;
  std::string_view rest = trim_white_space(attributes.substr(at + kName.size()));
  if (!rest.starts_with('=')) return false;
  rest = trim_white_space(rest.substr(1));
  if (rest.size() < 2 || (rest[0] != '"' && rest[0] != '\'')) return false;
  const std::size_t close = rest.find(rest[0], 1);
  return close != std::string_view::npos &&
         equals_ignoring_ascii_case(rest.substr(1, close - 1), "true");
}

// Which text of the current String the latest start tag collects.
enum class Collecting { nothing, key, value };

// One pass over the pull reader's events. Element names are compared as
// bytes: a name that is not valid UTF-8 never equals an ASCII name, with or
// without replacement characters, so no decoding is needed to compare.
class KeePassXmlReader {
 public:
  KeePassXmlReader(std::string_view text, std::size_t entry_tags) : xml_(text) {
    // Room for every record at once: moving a list of a hundred thousand
    // records as it grows costs more than reading them. Entries in a History
    // are counted too; room that is never filled is never touched.
    records_.reserve(std::min(entry_tags, kMaxEntries));
  }
  ~KeePassXmlReader() {
    wipe_and_clear(fields_);
    value_.clear();
  }

  Result<ParsedImportSource> read() {
    for (;;) {
      auto event = xml_.next();
      if (!event) return fail("import_xml_invalid");
      Status step;
      switch (event->kind) {
        case XmlEventKind::start_tag:
          step = start_tag(event->text);
          if (step && event->text == "Value" && in_string_ && skip_depth_ == 0) {
            protected_ = is_protected(event->attributes);
          }
          break;
        case XmlEventKind::end_tag:
          step = end_tag(event->text);
          break;
        case XmlEventKind::text:
        case XmlEventKind::reference:
        case XmlEventKind::cdata:
          step = characters(event->text);
          break;
        case XmlEventKind::doctype:
          return fail("import_xml_dtd_forbidden");
        case XmlEventKind::end_of_input:
          return finish();
        case XmlEventKind::empty_tag:
        case XmlEventKind::comment:
        case XmlEventKind::processing_instruction:
          break;
      }
      if (!step) return Err<std::string>{std::move(step).error()};
    }
  }

 private:
  Status start_tag(std::string_view name) {
    if (++depth_ > kMaxDepth) return fail("import_xml_limit");
    if (++start_tags_ > kMaxStartTags) return fail("import_xml_limit");
    collecting_ = name == "Key"     ? Collecting::key
                  : name == "Value" ? Collecting::value
                                    : Collecting::nothing;
    if (skip_depth_ != 0) return {};
    if (entry_depth_ == 0) {
      if (name == "Group") {
        groups_.push_back({depth_, {}});
      } else if (name == "Name" && groups_.size() > 1 && depth_ == groups_.back().depth + 1) {
        // The top group's name is the database's, never part of a folder.
        in_group_name_ = true;
      }
    }
    if (name == "Entry") {
      if (entry_depth_ == 0) {
        entry_depth_ = depth_;
        wipe_and_clear(fields_);
        protected_keys_.clear();
        attachments_.clear();
        in_string_ = false;
        in_binary_ = false;
      } else {
        // An Entry inside an Entry is an older copy kept in the entry's
        // History: the entry is imported once, as it stands now.
        skip_depth_ = depth_;
      }
    } else if (name == "String" && entry_depth_ != 0) {
      key_.clear();
      value_.clear();
      in_string_ = true;
      protected_ = false;
    } else if (name == "Binary" && entry_depth_ != 0) {
      key_.clear();
      in_binary_ = true;
    }
    return {};
  }

  Status end_tag(std::string_view name) {
    in_group_name_ = false;
    if (entry_depth_ == 0 && skip_depth_ == 0 && name == "Group" && !groups_.empty() &&
        groups_.back().depth == depth_) {
      groups_.pop_back();
    }
    if (skip_depth_ != 0) {
      if (depth_ == skip_depth_) skip_depth_ = 0;
    } else if (name == "Binary" && in_binary_) {
      attachments_.push_back(key_);
      in_binary_ = false;
    } else if (name == "String" && in_string_) {
      auto [it, inserted] = fields_.try_emplace(key_);
      if (!inserted) wipe(it->second);
      it->second.assign(value_.view());
      value_.clear();
      in_string_ = false;
      if (protected_) protected_keys_.push_back(key_);
    } else if (name == "Entry" && entry_depth_ != 0) {
      if (records_.size() >= kMaxEntries) return fail("import_record_limit");
      records_.push_back(keepass_xml_record(fields_));
      NormalizedImportRecord& record = records_.back();
      record.folder = folder_path();
      any_folder_ = any_folder_ || !record.folder.empty();
      for (const auto& [key, value] : fields_) {
        if (!is_standard_key(key) && listed_.insert(key).second) custom_keys_.push_back(key);
      }
      // The entry's own protected strings are secret, whatever their name;
      // the standard ones are placed by name (a protected user name stays one).
      for (const std::string& key : protected_keys_) {
        if (is_standard_key(key)) continue;
        record.secret_fields.push_back(key);
        secret_keys_.insert(key);
      }
      protected_keys_.clear();
      // An attachment is not imported: said per entry, never dropped unseen.
      for (const std::string& attachment : attachments_) {
        issues_.push_back(ImportIssue{"attachment_not_imported", "附件未导入：" + attachment,
                                      records_.size(), /*blocking=*/false});
      }
      attachments_.clear();
      wipe_and_clear(fields_);
      entry_depth_ = 0;
    }
    if (depth_ > 0) --depth_;
    // Text after any end tag belongs to no Key or Value, even before the
    // enclosing end tag.
    collecting_ = Collecting::nothing;
    return {};
  }

  // Text, references and CDATA alike: one piece of character data.
  Status characters(std::string_view piece) {
    if (in_group_name_ && skip_depth_ == 0 && entry_depth_ == 0) {
      std::string& group = groups_.back().name;
      if (group.size() + piece.size() > kMaxTextPiece) return fail("import_field_too_large");
      group += is_valid_utf8(piece) ? std::string(piece) : utf8_lossy_string(piece);
      return {};
    }
    if (entry_depth_ == 0 || skip_depth_ != 0 || !(in_string_ || in_binary_)) return {};
    // Of an attachment only its name is read.
    if (!in_string_ && collecting_ != Collecting::key) return {};
    if (!is_valid_utf8(piece)) return fail("import_xml_invalid_text");
    if (piece.size() > kMaxTextPiece) return fail("import_field_too_large");
    if (collecting_ == Collecting::key) {
      key_.append(piece);
    } else if (collecting_ == Collecting::value && in_string_) {
      value_.append(piece);
    }
    return {};
  }

  Result<ParsedImportSource> finish() {
    ParsedImportSource parsed;
    parsed.records = std::move(records_);
    parsed.issues = std::move(issues_);
    if (parsed.records.empty()) {
      parsed.issues.push_back(ImportIssue{"no_entries", "XML 中没有可导入的条目", 0, true});
    }
    parsed.source_fields.assign(std::begin(kStandardKeys), std::end(kStandardKeys));
    // The entries' own strings and their groups are placed by the reader:
    // listed, so the preview shows them, and never mapped a second time.
    for (std::string& key : custom_keys_) {
      const bool secret = secret_keys_.contains(key);
      parsed.placed_fields.emplace(
          key, PlacedImportField{secret ? "敏感自定义字段" : "自定义字段", secret});
      parsed.source_fields.push_back(std::move(key));
    }
    // A string of that name already has the line (the folder is imported all the same).
    if (any_folder_ && !listed_.contains(std::string(kGroupField))) {
      parsed.source_fields.emplace_back(kGroupField);
      parsed.placed_fields.emplace(kGroupField, PlacedImportField{"文件夹", false});
    }
    return parsed;
  }

  // The names of the groups that hold the entry, below the top group (the
  // database itself), joined by "/"; unnamed groups are left out.
  std::string folder_path() const {
    std::string path;
    for (std::size_t i = 1; i < groups_.size(); ++i) {
      if (is_blank(groups_[i].name)) continue;
      if (!path.empty()) path += '/';
      path += groups_[i].name;
    }
    return path;
  }

  struct OpenGroup {
    std::size_t depth;
    std::string name;
  };

  XmlPullReader xml_;
  std::size_t depth_ = 0;
  std::size_t start_tags_ = 0;
  std::size_t entry_depth_ = 0;  // depth of the open outermost Entry, 0 outside one
  std::size_t skip_depth_ = 0;   // depth of the nested Entry being skipped, 0 when none
  bool in_string_ = false;
  bool protected_ = false;  // the open String's Value is marked protected
  bool in_binary_ = false;  // inside an attachment of the entry
  std::vector<std::string> protected_keys_;
  std::vector<std::string> attachments_;  // the entry's attachment names
  std::vector<ImportIssue> issues_;
  std::vector<OpenGroup> groups_;  // the open groups, the outermost first
  bool in_group_name_ = false;     // inside the Name of the innermost open group
  bool any_folder_ = false;
  std::vector<std::string> custom_keys_;  // the entries' own string keys, first seen first
  std::set<std::string> listed_;
  std::set<std::string> secret_keys_;  // keys some entry protects
  Collecting collecting_ = Collecting::nothing;
  std::string key_;
  SecretString value_;
  ImportFieldMap fields_;
  std::vector<NormalizedImportRecord> records_;
};

}  // namespace

Result<ParsedImportSource> read_keepass_xml(std::string_view text) {
  // One pass over the markup before reading: entities are never expanded,
  // and a document that declares any is refused outright, wherever the
  // declaration hides (comments and CDATA included); the Entry start tags
  // give the room the records need.
  std::size_t entry_tags = 0;
  for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    const std::string_view rest = text.substr(at);
    if (rest.starts_with("<!DOCTYPE") || rest.starts_with("<!ENTITY"))
      return fail("import_xml_dtd_forbidden");
    if (rest.starts_with("<Entry") && rest.size() > 6 &&
        (rest[6] == '>' || rest[6] == ' ' || rest[6] == '\t' || rest[6] == '\n' ||
         rest[6] == '\r')) {
      ++entry_tags;
    }
  }
  return KeePassXmlReader(text, entry_tags).read();
}

NormalizedImportRecord keepass_xml_record(const ImportFieldMap& fields) {
  NormalizedImportRecord record;
  record.source_label = "KeePass XML";
  copy_value(record.title, fields, kTitle);
  copy_value(record.username, fields, kUserName);
  copy_value(record.password, fields, kPassword);
  copy_value(record.url, fields, kUrl);
  copy_value(record.notes, fields, kNotes);
  copy_value(record.totp, fields, kTotp);
  for (const auto& [key, value] : fields) {
    if (!is_standard_key(key)) record.remaining_fields.emplace(key, value);
  }
  record.raw_fields = fields;
  return record;
}

}  // namespace quillmar
