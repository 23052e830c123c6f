/*
 * Turns the user's choices about imported duplicates into actions and reports the resulting plan
 * as JSON, applying nothing itself. Both JSON routes for an action, the streaming reader and the
 * parsed tree, go through one name table, which also supplies the names written back. A dry run
 * locks the vault session and then the import session, has the plan worked out by run_import_plan,
 * and serialises it while both locks are held. DuplicateActions indexes a request's decisions by
 * imported row, so that each lookup can weigh a decision, a suggestion and the default.
 */
#include "import_export/plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "common/json/codec.h"
#include "common/json/writer.h"
#include "import_export/apply.h"

namespace quillmar {
namespace {

// Indexed by the numeric value of Variant in both directions, so the order must follow the enum.
// If kCount grows without a name added here, the array still compiles with an empty last entry,
// and an empty name would then match that variant.
constexpr std::array<std::string_view, DuplicateAction::kCount> kActionNames = {
    "skip", "overwrite", "merge", "keep_both"};

// For "replace" this gives: unknown variant `replace`, expected one of `skip`, `overwrite`,
// `merge`, `keep_both`.
std::string unknown_action(std::string_view name) {
  std::string message = fmt::format("unknown variant `{}`, expected one of ", name);
  for (std::size_t i = 0; i < kActionNames.size(); ++i) {
    if (i) message += ", ";
    message += fmt::format("`{}`", kActionNames[i]);
  }
  return message;
}

// A name, or {"<name>": null}.
Status read_action(json::Reader& r, DuplicateAction& out) {
  // `out` is assigned only after the whole form has been accepted, so a failed read leaves the
  // caller's action as it was.
  switch (r.peek()) {
    case json::Token::kString: {
      std::string name;
      if (auto s = r.read_string(name); !s) return s;
      auto action = DuplicateAction::match_json_variant(name);
      if (!action) return fail(r.error_here(action.error()));
      out = *action;
      return {};
    }
    case json::Token::kObject: {
      if (auto s = r.begin_object(); !s) return s;
      std::string name;
      auto more = r.next_key(name);
      if (!more) return Err{std::move(more).error()};
      // An empty object names no action; it gets the same message as one with too many keys.
      if (!*more) {
        return fail(r.error_here("invalid value: map, expected map with a single key"));
      }
      auto action = DuplicateAction::match_json_variant(name);
      if (!action) return fail(r.error_here(action.error()));
      // Only null may follow the name: {"merge": null} passes, {"merge": 1} is refused.
      if (r.peek() != json::Token::kNull) return fail(r.invalid_type("unit"));
      if (auto s = r.read_null(); !s) return s;
      // Asking for another key is how the end of the object is checked: {"skip": null, "merge":
      // null} fails here although its first member was good.
      auto second = r.next_key(name);
      if (!second) return Err{std::move(second).error()};
      if (*second) return fail(r.error_here("invalid value: map, expected map with a single key"));
      out = *action;
      return {};
    }
    default:
      return fail(r.invalid_type("string or map"));
  }
}

}  // namespace

// --- DuplicateAction --------------------------------------------------------

std::string_view DuplicateAction::name() const {
  // The index is not range-checked, so the variant must be one of the named ones.
  return kActionNames[static_cast<std::size_t>(variant)];
}

// The match is exact, case included: "merge" is found, "Merge" is an error listing the accepted
// names.
Result<DuplicateAction> DuplicateAction::match_json_variant(std::string_view name) {
  for (std::size_t i = 0; i < kActionNames.size(); ++i) {
    if (kActionNames[i] == name) return DuplicateAction(static_cast<Variant>(i));
  }
  return fail(unknown_action(name));
}

// The same two forms as read_action, but on a parsed value, so its own errors carry no reader
// position.
Result<DuplicateAction> DuplicateAction::from_command_arg(const json::Value& value) {
  if (value.is_string()) return match_json_variant(value.get_ref<const std::string&>());
  if (value.is_object()) {
    // Must come before begin() is used: an empty object has no first member to look at.
    if (value.size() != 1) return fail("invalid value: map, expected map with a single key");
    auto member = value.begin();
    auto action = match_json_variant(member.key());
    if (!action) return action;
    if (!member.value().is_null()) return fail(json::invalid_type(member.value(), "unit"));
    return action;
  }
  return fail(json::invalid_type(value, "string or map"));
}

Status json_read(json::Reader& reader, DuplicateAction& out) { return read_action(reader, out); }
Status json_read(json::Value& value, DuplicateAction& out) {
  // The cast picks the const overload below; without it this function would call itself without
  // end.
  return json_read(static_cast<const json::Value&>(value), out);
}
Status json_read(const json::Value& value, DuplicateAction& out) {
  auto action = DuplicateAction::from_command_arg(value);
  if (!action) return Err{std::move(action).error()};
  out = *action;
  return {};
}
void json_write(std::string& out, const DuplicateAction& value) {
  json::write_string(out, value.name());
}
// Must write the same text as the string overload above, or the counted size would differ from
// what is written.
void json_write(json::SizeCounter& out, const DuplicateAction& value) {
  json::write_string(out, value.name());
}
json::Value json_tree(const DuplicateAction& value) {
  return json::Value(std::string(value.name()));
}
// An action holds no text of its own, as its name comes from the constant table, so there is
// nothing to wipe.
void json_wipe(DuplicateAction&) noexcept {}

}  // namespace quillmar

namespace quillmar::json {

template <>
struct Describe<FieldMapping> {
  using T = FieldMapping;
  static constexpr std::string_view name = "struct FieldMapping";
  static constexpr auto fields = std::make_tuple(required("source_field", &T::source_field),
                                                 required("target_field", &T::target_field));
};

template <>
struct Describe<DuplicateDecision> {
  using T = DuplicateDecision;
  static constexpr std::string_view name = "struct DuplicateDecision";
  static constexpr auto fields =
      std::make_tuple(required("import_index", &T::import_index), required("action", &T::action));
};

template <>
struct Describe<ImportPlanRequest> {
  using T = ImportPlanRequest;
  static constexpr std::string_view name = "struct ImportPlanRequest";
  static constexpr auto fields =
      std::make_tuple(required("session_id", &T::session_id), field("mappings", &T::mappings),
                      field("default_duplicate_action", &T::default_duplicate_action),
                      field("duplicate_decisions", &T::duplicate_decisions),
                      field("target_category_id", &T::target_category_id),
                      field("target_template_id", &T::target_template_id),
                      field("target_project_id", &T::target_project_id));
};

}  // namespace quillmar::json

namespace quillmar {

// Placed after the Describe specialisations because C++ needs an explicit specialisation declared
// before any use that would instantiate the template.
QUILLMAR_JSON_DEFINE_STORED_TYPE(FieldMapping)
QUILLMAR_JSON_DEFINE_STORED_TYPE(DuplicateDecision)
QUILLMAR_JSON_DEFINE_STORED_TYPE(ImportPlanRequest)

// --- Candidates and plans ---------------------------------------------------

void write_duplicate_candidate(std::string& out, const DuplicateCandidate& candidate) {
  out += "{\"import_index\":";
  json::write_uint(out, candidate.import_index);
  out += ",\"existing_record_id\":";
  json::write_string(out, candidate.existing_record_id);
  out += ",\"kind\":";
  json::write_string(out, candidate.kind);
  out += ",\"imported_title\":";
  json::write_string(out, candidate.imported_title);
  out += ",\"existing_title\":";
  json::write_string(out, candidate.existing_title);
  out += ",\"password_conflict\":";
  json::write_bool(out, candidate.password_conflict);
  out += ",\"totp_conflict\":";
  json::write_bool(out, candidate.totp_conflict);
  out += ",\"custom_field_conflict\":";
  json::write_bool(out, candidate.custom_field_conflict);
  out += ",\"suggested_action\":";
  json::write_string(out, candidate.suggested_action.name());
  out += ",\"existing_import_index\":";
  // A missing index is written as null rather than left out, so both index keys appear in every
  // candidate.
  const auto write_index = [&out](const std::optional<std::size_t>& index) {
    if (index) {
      json::write_uint(out, *index);
    } else {
      out += "null";
    }
  };
  write_index(candidate.existing_import_index);
  out += ",\"repeats_import_index\":";
  write_index(candidate.repeats_import_index);
  out.push_back('}');
}

void write_import_plan(std::string& out, const ImportPlan& plan) {
  out += "{\"session_id\":";
  json::write_string(out, plan.session_id);
  out += ",\"source_label\":";
  json::write_string(out, plan.source_label);
  // The keys are appended without escaping, which holds only while they are plain literals like
  // these.
  const std::pair<std::string_view, std::size_t> counts[] = {
      {"original_count", plan.original_count},   {"candidate_count", plan.candidate_count},
      {"invalid_count", plan.invalid_count},     {"duplicate_count", plan.duplicate_count},
      {"create_count", plan.create_count},       {"skip_count", plan.skip_count},
      {"merge_count", plan.merge_count},         {"overwrite_count", plan.overwrite_count},
      {"keep_both_count", plan.keep_both_count}, {"undecided_count", plan.undecided_count},
      {"warning_count", plan.warning_count},
  };
  for (const auto& [key, count] : counts) {
    out += ",\"";
    out += key;
    out += "\":";
    json::write_uint(out, count);
  }
  out += ",\"duplicates\":[";
  for (std::size_t i = 0; i < plan.duplicates.size(); ++i) {
    if (i) out.push_back(',');
    write_duplicate_candidate(out, plan.duplicates[i]);
  }
  out += "],\"ready\":";
  json::write_bool(out, plan.ready);
  out.push_back('}');
}

DuplicateActions::DuplicateActions(const ImportPlanRequest& request)
    : default_(request.default_duplicate_action) {
  decided_.reserve(request.duplicate_decisions.size());
  for (const DuplicateDecision& d : request.duplicate_decisions) {
    // try_emplace keeps the first decision for a row: with merge and then skip both given for row
    // 3, row 3 merges.
    decided_.try_emplace(d.import_index, d.action);
  }
}

// Looks at the decision and the default only. Unlike for_candidate it ignores the suggestion and
// always has an answer, so the two can differ for the same row.
DuplicateAction DuplicateActions::for_index(std::size_t import_index) const {
  const auto found = decided_.find(import_index);
  return found != decided_.end() ? found->second : default_;
}

bool has_sensitive_conflict(const DuplicateCandidate& candidate) {
  return candidate.password_conflict || candidate.totp_conflict || candidate.custom_field_conflict;
}

// An explicit decision wins, then a suggestion other than skip, then the default. No value means
// the user still has to choose.
std::optional<DuplicateAction> DuplicateActions::for_candidate(
    const DuplicateCandidate& candidate) const {
  const auto found = decided_.find(candidate.import_index);
  if (found != decided_.end()) return found->second;
  if (candidate.suggested_action != DuplicateAction::skip) return candidate.suggested_action;
  // Skipping by default would silently drop a differing secret. With skip suggested, a password
  // conflict and no decision, a default of skip yields no value, while a default of merge yields
  // merge. An explicit skip has already returned above.
  if (default_ == DuplicateAction::skip && has_sensitive_conflict(candidate)) return std::nullopt;
  return default_;
}

namespace {

template <class List>
bool has_id(const List& list, std::string_view id) {
  return std::any_of(list.begin(), list.end(), [&](const auto& item) { return item.id == id; });
}

}  // namespace

// An empty target id means none was chosen and passes; any other must exist in the vault. The
// first failure is the one reported, with the session id checked before the targets.
Status check_import_request(const ImportSession& session, const VaultData& vault,
                            const ImportPlanRequest& request) {
  if (request.session_id != session.session_id) return fail("import_session_mismatch");
  if (!request.target_category_id.empty() &&
      !has_id(vault.categories, request.target_category_id)) {
    return fail("import_category_invalid");
  }
  if (!request.target_template_id.empty() && !has_id(vault.templates, request.target_template_id)) {
    return fail("import_template_invalid");
  }
  if (!request.target_project_id.empty() && !has_id(vault.projects, request.target_project_id)) {
    return fail("import_project_invalid");
  }
  return {};
}

Result<ImportPlan> plan_import(const ImportSession& session, const VaultData& vault,
                               const ImportPlanRequest& request) {
  auto run = run_import_plan(session, vault, request);
  if (!run) return Err{std::move(run).error()};
  // Only the plan is moved out; whatever else the run holds is dropped on return.
  return std::move(run->plan);
}

// The vault lock is taken first and kept to the end, since `unlocked` refers into the guarded
// slot. Code needing both locks must take them in this same order, or two threads could each hold
// one and wait for the other.
Result<std::string> dry_run_import(Guarded<SessionSlot>& session, ImportSessionSlot& import_session,
                                   const ImportPlanRequest& request) {
  auto vault = session.lock();
  // Two cases share this answer: the lock could not be had, or the slot holds no vault. The second
  // test relies on the first having passed.
  if (!vault || !**vault) return fail(std::string(kVaultNotUnlocked));
  const UnlockedVault& unlocked = ***vault;
  if (unlocked.ui_locked) return fail(std::string(kAppUiLocked));
  std::string out;
  {
    // The import lock lasts for this block only, covering both the planning and the writing of its
    // JSON.
    auto pending = import_session.lock();
    if (!pending) return fail("import_session_unavailable");
    if (!**pending) return fail("import_session_expired");
    auto plan = plan_import(***pending, unlocked.data, request);
    if (!plan) return Err{std::move(plan).error()};
    write_import_plan(out, *plan);
  }
  return out;
}

}  // namespace quillmar
