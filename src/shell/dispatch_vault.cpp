// The vault's commands: records, catalogue, templates, drafts, reminders,
// login history, the recycle bin and the values a sync replaced.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "browser_integration/autofill/fill_copy.h"
#include "common/json/value.h"
#include "common/secret.h"
#include "shell/answer.h"
#include "shell/arguments.h"
#include "shell/bridge_link.h"
#include "shell/dispatch_frame.h"
#include "shell/dispatch_rows.h"
#include "sync_merge/replaced_values.h"
#include "vault/drafts.h"
#include "vault/login_history.h"
#include "vault/organisation_commands.h"
#include "vault/record_commands.h"
#include "vault/record_usage.h"
#include "vault/record_view_commands.h"
#include "vault/recycle_bin_commands.h"
#include "vault/reminders.h"
#include "vault/server_connection.h"
#include "vault/template_commands.h"

namespace quillmar {
namespace {

// Serves the page's commands on the vault's contents. Arguments are decoded first, then the work
// runs on the open session. in_session and element_in_session take the responder and answer
// themselves, while with_session returns the outcome to handlers that write the answer text by
// hand. The Touches argument tells the helper which records a change concerns; calls without it
// use the default. Callbacks capture the decoded arguments by reference, so the helpers must run
// them before returning. The commands are split over two tables, exported separately at the end.
void handle_add_category(Application& app, const CommandArgs& args,
                         const InvokeResponder& respond) {
  auto input = args.structured<CategoryInput>("category");
  if (!input) return respond(rejected_answer(input.error()));
  element_in_session(
      app, respond, [&](SessionSlot& s) { return add_category(s, *input); }, Touches::kNoRecords);
}

void handle_add_project(Application& app, const CommandArgs& args, const InvokeResponder& respond) {
  auto input = args.structured<ProjectInput>("project");
  if (!input) return respond(rejected_answer(input.error()));
  element_in_session(
      app, respond, [&](SessionSlot& s) { return add_project(s, *input); }, Touches::kNoRecords);
}

void handle_add_template(Application& app, const CommandArgs& args,
                         const InvokeResponder& respond) {
  auto input = args.structured<TemplateInput>("template");
  if (!input) return respond(rejected_answer(input.error()));
  element_in_session(
      app, respond, [&](SessionSlot& s) { return add_template(s, *input); }, Touches::kNoRecords);
}

void handle_clear_drafts(Application& app, const CommandArgs&, const InvokeResponder& respond) {
  in_session(
      app, respond, [](SessionSlot& s) { return clear_drafts(s); }, Touches::kNoRecords);
}

void handle_clear_login_history(Application& app, const CommandArgs&,
                                const InvokeResponder& respond) {
  in_session(
      app, respond, [](SessionSlot& s) { return clear_login_history(s); }, Touches::kNoRecords);
}

void handle_delete_category(Application& app, const CommandArgs& args,
                            const InvokeResponder& respond) {
  auto id = args.text("categoryId");
  if (!id) return respond(rejected_answer(id.error()));
  // kNoRecords is a promise to the session helper. If delete_category ever alters what the helper
  // counts as a record, this argument has to change with it.
  in_session(
      app, respond, [&](SessionSlot& s) { return delete_category(s, *id); }, Touches::kNoRecords);
}

void handle_delete_draft(Application& app, const CommandArgs& args,
                         const InvokeResponder& respond) {
  auto id = args.text("draftId");
  if (!id) return respond(rejected_answer(id.error()));
  in_session(
      app, respond, [&](SessionSlot& s) { return delete_draft(s, *id); }, Touches::kNoRecords);
}

void handle_delete_project(Application& app, const CommandArgs& args,
                           const InvokeResponder& respond) {
  auto id = args.text("projectId");
  if (!id) return respond(rejected_answer(id.error()));
  in_session(
      app, respond, [&](SessionSlot& s) { return delete_project(s, *id); }, Touches::kNoRecords);
}

void handle_delete_record(Application& app, const CommandArgs& args,
                          const InvokeResponder& respond) {
  auto id = args.text("recordId");
  if (!id) return respond(rejected_answer(id.error()));
  // in_session takes the ids by pointer, so they need a named vector that lives until it returns.
  // Deleting "r7" passes kUnknown together with the list {"r7"}, which names the record the answer
  // is not relied on to identify.
  const std::vector<std::string> touched{*id};
  in_session(
      app, respond, [&](SessionSlot& s) { return delete_record(s, *id); }, Touches::kUnknown,
      &touched);
}

void handle_delete_reminder(Application& app, const CommandArgs& args,
                            const InvokeResponder& respond) {
  auto id = args.text("reminderId");
  if (!id) return respond(rejected_answer(id.error()));
  // Leaves Touches at its default, unlike toggle_reminder, which passes kNoRecords.
  in_session(app, respond, [&](SessionSlot& s) { return delete_reminder(s, *id); });
}

void handle_delete_template(Application& app, const CommandArgs& args,
                            const InvokeResponder& respond) {
  auto id = args.text("templateId");
  if (!id) return respond(rejected_answer(id.error()));
  in_session(
      app, respond, [&](SessionSlot& s) { return delete_template(s, *id); }, Touches::kNoRecords);
}

void handle_get_draft_for_edit(Application& app, const CommandArgs& args,
                               const InvokeResponder& respond) {
  auto id = args.text("draftId");
  if (!id) return respond(rejected_answer(id.error()));
  element_in_session(app, respond, [&](SessionSlot& s) { return get_draft_for_edit(s, *id); });
}

// Uses with_session because the answer is put together by hand: the record's own JSON object gets
// one more member, edit_digest, before it is sent.
void handle_get_record_for_edit(Application& app, const CommandArgs& args,
                                const InvokeResponder& respond) {
  auto id = args.text("recordId");
  if (!id) return respond(rejected_answer(id.error()));
  auto answer = with_session(app, [&](SessionSlot& s) -> Result<InvokeAnswer> {
    auto record = get_record_for_edit(s, *id);
    if (!record) return Err{std::move(record).error()};
    // With the digest update_record takes back in place of the record; the
    // room is reserved whole, so no grown copy of the secrets is left behind.
    InvokeAnswer written{true, {}};
    // The 128 spare characters are for the added member. The text ,"edit_digest": takes 15 and the
    // digest's quotes 2, while the final brace replaces the one removed, so a digest of up to 111
    // characters fits. A longer digest or another member needs a larger reserve, or the string
    // grows and leaves its old buffer behind.
    written.json.reserve(answer_detail::answer_size(*record) + 128);
    write_answer(written.json, *record);
    // Drops the record's closing brace so that a member can follow: {"a":1} becomes
    // {"a":1,"edit_digest":"..."}. This relies on the record being written as an object with at
    // least one member, since {} would turn into {, and no longer parse.
    written.json.pop_back();
    written.json += ',';
    json::write_key(written.json, "edit_digest");
    json::write_string(written.json, record_edit_digest(*record));
    written.json += '}';
    // Wiping comes last because both write_answer and record_edit_digest read the record; done
    // earlier, the digest would be taken from emptied fields.
    json_wipe(*record);
    return written;
  });
  if (!answer) return respond(rejected_answer(answer.error()));
  respond(std::move(*answer));
}

void handle_get_records(Application& app, const CommandArgs&, const InvokeResponder& respond) {
  in_session(app, respond, [](SessionSlot& s) { return get_records(s); });
}

// Written straight into the answer text, which the shell wipes once handed over.
void handle_get_vault_data(Application& app, const CommandArgs&, const InvokeResponder& respond) {
  // The callback fills this text by reference, and with_session hands back only whether that
  // worked. The success flag set here therefore counts only once the check below has passed.
  InvokeAnswer answer{true, {}};
  auto written =
      with_session(app, [&](SessionSlot& s) { return write_vault_data(s, answer.json); });
  if (!written) {
    // A write that fails part way may already have put vault contents in the buffer, so it is
    // wiped before the error is answered.
    wipe(answer.json);
    return respond(rejected_answer(written.error()));
  }
  respond(std::move(answer));
}

// The page's patch since the revision it holds (none: its last whole view).
void handle_get_vault_changes(Application& app, const CommandArgs& args,
                              const InvokeResponder& respond) {
  auto given = args.present("sinceRevision");
  if (!given) return respond(rejected_answer(given.error()));
  std::optional<std::uint64_t> since;
  // There are two ways to give no revision: a null pointer when the argument is left out, and a
  // JSON null when it is sent as such. Both leave since empty. The pointer must be tested first,
  // as the second test dereferences it.
  if (*given != nullptr && !(*given)->is_null()) {
    auto revision = args.integer("sinceRevision");
    if (!revision) return respond(rejected_answer(revision.error()));
    // Tested while the number is still signed. Cast first, -1 would become 18446744073709551615
    // and pass for a huge revision. Zero is accepted.
    if (*revision < 0) {
      return respond(rejected_answer(args.invalid("sinceRevision", "out of range")));
    }
    since = static_cast<std::uint64_t>(*revision);
  }
  InvokeAnswer answer{true, {}};
  auto written =
      with_session(app, [&](SessionSlot& s) { return write_vault_changes(s, since, answer.json); });
  if (!written) {
    wipe(answer.json);
    return respond(rejected_answer(written.error()));
  }
  respond(std::move(answer));
}

// Takes the session lock itself: it releases it before the secure store.
void handle_increment_record_view_count(Application& app, const CommandArgs& args,
                                        const InvokeResponder& respond) {
  auto id = args.text("recordId");
  if (!id) return respond(rejected_answer(id.error()));
  resolve_command_result(respond, increment_record_view_count(app.vault.session, *id));
}

// Works without a session: the application is not used, so all the connection details have to come
// in the input argument.
void handle_launch_server_connection(Application&, const CommandArgs& args,
                                     const InvokeResponder& respond) {
  auto input = args.structured<ServerConnectionInput>("input");
  if (!input) return respond(rejected_answer(input.error()));
  resolve_command_result(respond, launch_server_connection(*input));
}

void handle_list_reminders(Application& app, const CommandArgs&, const InvokeResponder& respond) {
  in_session(app, respond, [](SessionSlot& s) { return list_reminders(s); });
}

void handle_rename_category(Application& app, const CommandArgs& args,
                            const InvokeResponder& respond) {
  auto input = args.structured<RenameCategoryInput>("category");
  if (!input) return respond(rejected_answer(input.error()));
  element_in_session(
      app, respond, [&](SessionSlot& s) { return rename_category(s, *input); },
      Touches::kNoRecords);
}

void handle_reorder_categories(Application& app, const CommandArgs& args,
                               const InvokeResponder& respond) {
  auto ids = args.text_list("categoryIds");
  if (!ids) return respond(rejected_answer(ids.error()));
  // The ids go on in the order the page sent them. Nothing here checks for duplicates, gaps or
  // unknown ids, so such input reaches reorder_categories as it is.
  in_session(
      app, respond, [&](SessionSlot& s) { return reorder_categories(s, *ids); },
      Touches::kNoRecords);
}

void handle_reset_system_template(Application& app, const CommandArgs& args,
                                  const InvokeResponder& respond) {
  auto id = args.text("templateId");
  if (!id) return respond(rejected_answer(id.error()));
  element_in_session(
      app, respond, [&](SessionSlot& s) { return reset_system_template(s, *id); },
      Touches::kNoRecords);
}

void handle_restore_recycle_bin_record(Application& app, const CommandArgs& args,
                                       const InvokeResponder& respond) {
  auto id = args.text("entryId");
  if (!id) return respond(rejected_answer(id.error()));
  // The argument is an entryId, so there is no record id at hand to list as delete_record does.
  // kAnswerRecord points the helper at the record in the answer instead.
  in_session(
      app, respond, [&](SessionSlot& s) { return restore_recycle_bin_record(s, *id); },
      Touches::kAnswerRecord);
}

// Revealing and copying a field read the same arguments and answer the value.
using FieldCommand = Result<std::string> (*)(SessionSlot&, std::string_view, std::string_view);

// The command is a template argument, so every instantiation is a separate function with the plain
// signature that a CommandRow stores. The table uses it for revealing only; copying has its own
// handler below, because its value must not go back to the page.
template <FieldCommand command>
void handle_sensitive_field(Application& app, const CommandArgs& args,
                            const InvokeResponder& respond) {
  auto record = args.text("recordId");
  if (!record) return respond(rejected_answer(record.error()));
  auto field = args.text("fieldKey");
  if (!field) return respond(rejected_answer(field.error()));
  in_session(app, respond, [&](SessionSlot& s) { return command(s, *record, *field); });
}

// The page's clearing times run from 10 s to a few minutes; an hour at most.
constexpr std::string_view kClipboardClearedEvent = "quillmar://clipboard-cleared";
constexpr std::string_view kClipboardNotWritten = "无法写入剪贴板";
// Also keeps the delay within uint16_t, whose largest value is 65535. The cast in the copy handler
// depends on this: with a higher limit, 70000 seconds would be cut to 4464.
constexpr std::uint32_t kMaxClipboardClearSeconds = 3600;
// Applies when the page leaves clearAfterSeconds out.
constexpr std::uint16_t kDefaultClipboardClearSeconds = 30;

// The core puts the secret on the clipboard and clears it after the page's
// delay: the value never travels to the page and back. The answer says how
// long it stays there.
void handle_copy_sensitive_field(Application& app, const CommandArgs& args,
                                 const InvokeResponder& respond) {
  auto record = args.text("recordId");
  if (!record) return respond(rejected_answer(record.error()));
  auto field = args.text("fieldKey");
  if (!field) return respond(rejected_answer(field.error()));
  std::uint16_t delay = kDefaultClipboardClearSeconds;
  auto given = args.present("clearAfterSeconds");
  if (!given) return respond(rejected_answer(given.error()));
  // Only the pointer is tested, so an explicit JSON null does not count as left out, as it does
  // for sinceRevision; it goes on to u32 like any other value.
  if (*given != nullptr) {
    auto seconds = args.u32("clearAfterSeconds");
    if (!seconds) return respond(rejected_answer(seconds.error()));
    // Lets 1 to 3600 through. The test is made on the 32-bit number, before it is narrowed, so a
    // large value is rejected and cannot wrap into the range.
    if (*seconds == 0 || *seconds > kMaxClipboardClearSeconds) {
      return respond(rejected_answer(args.invalid("clearAfterSeconds", "out of range")));
    }
    delay = static_cast<std::uint16_t>(*seconds);
  }
  // The whole copy runs inside the session callback, up to and including hold_page_copy, so the
  // application already holds the copy when the session helper returns.
  in_session(app, respond, [&](SessionSlot& s) -> Result<json::Value> {
    auto value = copy_sensitive_field(s, *record, *field);
    if (!value) return Err{std::move(value).error()};
    // The secret is taken into a SecretString first and the plain string wiped right after; in the
    // other order an emptied value would be copied.
    SecretString secret(*value);
    wipe(*value);
    // The clearing tells the page what it found, for its status line; a
    // copy a newer one or a lock took back tells nothing.
    std::weak_ptr<ApplicationBridgeLink> link = app.bridge_link();
    // The clearing can run long after this handler has returned, so its callback captures only the
    // weak link, by value. Capturing a local by reference here would leave it dangling.
    auto copy = copy_to_clipboard(application_bridge_services(app.bridge_link()), std::move(secret),
                                  delay, [link](ClipboardTakeBack found) {
                                    // The application's link may be gone by the time the clipboard
                                    // is cleared. lock() then gives null and no event is sent;
                                    // otherwise open keeps the link alive until the event has been
                                    // emitted.
                                    const auto open = link.lock();
                                    if (!open || found == ClipboardTakeBack::kForgotten) return;
                                    // kForgotten has already returned, so what is neither cleared
                                    // nor changed is reported as failed. A new ClipboardTakeBack
                                    // value would also end up as failed unless it gets a branch
                                    // here.
                                    const char* outcome = found == ClipboardTakeBack::kCleared
                                                              ? R"({"outcome":"cleared"})"
                                                          : found == ClipboardTakeBack::kChanged
                                                              ? R"({"outcome":"changed"})"
                                                              : R"({"outcome":"failed"})";
                                    (void)open->emit_event(kClipboardClearedEvent, outcome);
                                  });
    // On this path no copy is handed to the application, and the page gets the error text in place
    // of a delay.
    if (!copy) return fail(std::string(kClipboardNotWritten));
    // The application takes over the copy object. Left as a local, it would be destroyed at the
    // end of this callback, while the clearing is still to come.
    app.hold_page_copy(std::move(*copy));
    json::Value answer = json::Value::object();
    // Reports the delay in force: 30 if the page named none, otherwise the number it sent.
    answer["clearAfterSeconds"] = delay;
    return answer;
  });
}

void handle_dismiss_replaced_value(Application& app, const CommandArgs& args,
                                   const InvokeResponder& respond) {
  auto id = args.text("entryId");
  if (!id) return respond(rejected_answer(id.error()));
  in_session(app, respond, [&](SessionSlot& s) { return dismiss_replaced_value(s, *id); });
}

void handle_list_replaced_values(Application& app, const CommandArgs&,
                                 const InvokeResponder& respond) {
  in_session(app, respond, [](SessionSlot& s) -> Result<json::Value> {
    auto views = list_replaced_values(s);
    if (!views) return Err{std::move(views).error()};
    // Created before the loop, so a vault with no replaced values answers an empty array.
    json::Value list = json::Value::array();
    // The loop variable is a non-const reference because the strings are moved out of each view.
    // The views are spent afterwards and must not be read again.
    for (ReplacedValueView& v : *views) {
      json::Value entry = json::Value::object();
      entry["id"] = std::move(v.id);
      entry["kind"] = std::move(v.kind);
      entry["recordId"] = std::move(v.record_id);
      entry["recordTitle"] = std::move(v.record_title);
      entry["recordPresent"] = v.record_present;
      entry["removed"] = v.removed;
      entry["inBin"] = v.in_bin;
      entry["field"] = std::move(v.field);
      entry["fieldLabel"] = std::move(v.field_label);
      // An entry without a value still gets the key, holding a default json::Value, so the entries
      // all have the same set of keys.
      entry["value"] = v.value ? json::Value(std::move(*v.value)) : json::Value();
      entry["winnerDeviceId"] = std::move(v.winner_device_id);
      entry["changedAt"] = std::move(v.changed_at);
      entry["replacedAt"] = std::move(v.replaced_at);
      list.push_back(std::move(entry));
    }
    return list;
  });
}

void handle_take_back_replaced_value(Application& app, const CommandArgs& args,
                                     const InvokeResponder& respond) {
  auto id = args.text("entryId");
  if (!id) return respond(rejected_answer(id.error()));
  in_session(app, respond, [&](SessionSlot& s) { return take_back_replaced_value(s, *id); });
}

void handle_save_draft(Application& app, const CommandArgs& args, const InvokeResponder& respond) {
  auto draft = args.element<VaultDraft>("draft");
  if (!draft) return respond(rejected_answer(draft.error()));
  element_in_session(
      app, respond, [&](SessionSlot& s) { return save_draft(s, std::move(*draft)); },
      Touches::kNoRecords);
}

void handle_search_records(Application& app, const CommandArgs& args,
                           const InvokeResponder& respond) {
  auto keyword = args.text("keyword");
  if (!keyword) return respond(rejected_answer(keyword.error()));
  // An empty keyword is not rejected here, so search_records has to cope with one.
  in_session(app, respond, [&](SessionSlot& s) { return search_records(s, *keyword); });
}

void handle_toggle_reminder(Application& app, const CommandArgs& args,
                            const InvokeResponder& respond) {
  auto id = args.text("reminderId");
  if (!id) return respond(rejected_answer(id.error()));
  // The wanted state is sent by the page and not flipped from the stored one, so sending the same
  // command twice asks for the same state twice.
  auto enabled = args.boolean("enabled");
  if (!enabled) return respond(rejected_answer(enabled.error()));
  element_in_session(
      app, respond, [&](SessionSlot& s) { return toggle_reminder(s, *id, *enabled); },
      Touches::kNoRecords);
}

void handle_update_project(Application& app, const CommandArgs& args,
                           const InvokeResponder& respond) {
  auto input = args.structured<ProjectUpdateInput>("project");
  if (!input) return respond(rejected_answer(input.error()));
  element_in_session(
      app, respond, [&](SessionSlot& s) { return update_project(s, *input); }, Touches::kNoRecords);
}

// Takes the record to store and, optionally, what the page's edit started from, either as a whole
// record or as a digest. What is left out reaches update_record as an empty optional or an empty
// string. Nothing here stops the page from sending both.
void handle_update_record(Application& app, const CommandArgs& args,
                          const InvokeResponder& respond) {
  auto record = args.structured<Record>("record");
  if (!record) return respond(rejected_answer(record.error()));
  // Optional: the stored record as the page merged its edit against.
  std::optional<Record> expected;
  auto present = args.present("expectedRecord");
  if (!present) return respond(rejected_answer(present.error()));
  if (*present && !(*present)->is_null()) {
    // from_command_arg gives only a reason, so args.invalid adds the argument's name to the
    // rejection.
    auto read = Record::from_command_arg(**present);
    if (!read) return respond(rejected_answer(args.invalid("expectedRecord", read.error())));
    expected = std::move(*read);
  }
  // Or only its digest (what the page sends: no second copy of the secrets).
  std::string digest;
  auto digest_present = args.present("expectedDigest");
  if (!digest_present) return respond(rejected_answer(digest_present.error()));
  // Left out or null, the digest stays "". A page that sends "" therefore looks the same to
  // update_record as one that sends no digest.
  if (*digest_present && !(*digest_present)->is_null()) {
    auto text = args.text("expectedDigest");
    if (!text) return respond(rejected_answer(text.error()));
    digest = std::move(*text);
  }
  // The record is moved into update_record, while expected and digest are only captured by
  // reference; all three live in this handler until in_session returns. kAnswerRecord has the
  // helper take the changed record from the answer.
  in_session(
      app, respond,
      [&](SessionSlot& s) { return update_record(s, std::move(*record), expected, digest); },
      Touches::kAnswerRecord);
}

void handle_update_template(Application& app, const CommandArgs& args,
                            const InvokeResponder& respond) {
  auto input = args.structured<TemplateUpdateInput>("template");
  if (!input) return respond(rejected_answer(input.error()));
  element_in_session(
      app, respond, [&](SessionSlot& s) { return update_template(s, *input); },
      Touches::kNoRecords);
}

// ---- inline commands -------------------------------------------------------

void handle_add_record(Application& app, const CommandArgs& args, const InvokeResponder& respond) {
  auto input = args.structured<RecordInput>("record");
  if (!input) return respond(rejected_answer(input.error()));
  // Optional: the secrets the editor moved out of a template before the first save.
  std::vector<std::string> moved;
  auto present = args.present("movedSecrets");
  if (!present) return respond(rejected_answer(present.error()));
  // Text lists are decoded only when a real value is there. Left out, null and an empty list all
  // reach add_record as an empty vector, so it cannot tell them apart.
  if (*present && !(*present)->is_null()) {
    auto keys = args.text_list("movedSecrets");
    if (!keys) return respond(rejected_answer(keys.error()));
    moved = std::move(*keys);
  }
  in_session(
      app, respond, [&](SessionSlot& s) { return add_record(s, std::move(*input), moved); },
      Touches::kAnswerRecord);
}

void handle_copy_template(Application& app, const CommandArgs& args,
                          const InvokeResponder& respond) {
  auto id = args.text("templateId");
  if (!id) return respond(rejected_answer(id.error()));
  element_in_session(
      app, respond, [&](SessionSlot& s) { return copy_template(s, *id); }, Touches::kNoRecords);
}

void handle_empty_recycle_bin(Application& app, const CommandArgs&,
                              const InvokeResponder& respond) {
  in_session(
      app, respond, [](SessionSlot& s) { return empty_recycle_bin(s); }, Touches::kNoRecords);
}

void handle_permanently_delete_recycle_bin_record(Application& app, const CommandArgs& args,
                                                  const InvokeResponder& respond) {
  auto id = args.text("entryId");
  if (!id) return respond(rejected_answer(id.error()));
  // Passes kNoRecords, as emptying the whole bin does, whereas restoring an entry passes
  // kAnswerRecord.
  in_session(
      app, respond, [&](SessionSlot& s) { return permanently_delete_recycle_bin_record(s, *id); },
      Touches::kNoRecords);
}

void handle_reorder_projects(Application& app, const CommandArgs& args,
                             const InvokeResponder& respond) {
  auto ids = args.text_list("projectIds");
  if (!ids) return respond(rejected_answer(ids.error()));
  in_session(
      app, respond, [&](SessionSlot& s) { return reorder_projects(s, *ids); }, Touches::kNoRecords);
}

// The reveal_sensitive_field row points at an instantiation of the shared template; the other rows
// name ordinary handlers. The handlers missing from this table are in kInlineRows, and no command
// name appears in both.
constexpr CommandRow kRows[] = {
    {"add_category", false, &handle_add_category},
    {"add_project", false, &handle_add_project},
    {"add_template", false, &handle_add_template},
    {"clear_drafts", false, &handle_clear_drafts},
    {"clear_login_history", false, &handle_clear_login_history},
    {"delete_category", false, &handle_delete_category},
    {"delete_draft", false, &handle_delete_draft},
    {"delete_project", false, &handle_delete_project},
    {"delete_record", false, &handle_delete_record},
    {"delete_reminder", false, &handle_delete_reminder},
    {"delete_template", false, &handle_delete_template},
    {"dismiss_replaced_value", false, &handle_dismiss_replaced_value},
    {"get_draft_for_edit", false, &handle_get_draft_for_edit},
    {"get_record_for_edit", false, &handle_get_record_for_edit},
    {"get_records", false, &handle_get_records},
    {"get_vault_data", false, &handle_get_vault_data},
    {"get_vault_changes", false, &handle_get_vault_changes},
    {"increment_record_view_count", false, &handle_increment_record_view_count},
    {"launch_server_connection", false, &handle_launch_server_connection},
    {"list_reminders", false, &handle_list_reminders},
    {"list_replaced_values", false, &handle_list_replaced_values},
    {"rename_category", false, &handle_rename_category},
    {"reorder_categories", false, &handle_reorder_categories},
    {"reset_system_template", false, &handle_reset_system_template},
    {"restore_recycle_bin_record", false, &handle_restore_recycle_bin_record},
    {"reveal_sensitive_field", false, &handle_sensitive_field<&reveal_sensitive_field>},
    {"save_draft", false, &handle_save_draft},
    {"search_records", false, &handle_search_records},
    {"take_back_replaced_value", false, &handle_take_back_replaced_value},
    {"toggle_reminder", false, &handle_toggle_reminder},
    {"update_project", false, &handle_update_project},
    {"update_record", false, &handle_update_record},
    {"update_template", false, &handle_update_template},
};

// Has the same row type as kRows but is exported by its own function, so moving a row from one
// table to the other changes which caller receives it.
constexpr CommandRow kInlineRows[] = {
    {"add_record", false, &handle_add_record},
    {"copy_sensitive_field", false, &handle_copy_sensitive_field},
    {"copy_template", false, &handle_copy_template},
    {"empty_recycle_bin", false, &handle_empty_recycle_bin},
    {"permanently_delete_recycle_bin_record", false, &handle_permanently_delete_recycle_bin_record},
    {"reorder_projects", false, &handle_reorder_projects},
};

}  // namespace

CommandRows vault_command_rows() { return kRows; }
CommandRows vault_inline_command_rows() { return kInlineRows; }

}  // namespace quillmar
