// Internal to the dispatcher: the command frame shared by the handlers of
// several dispatch_<subsystem>.cpp files. A handler reads its arguments in
// order and answers the first failed read with `rejected_answer`; the helpers
// here run the body on the open vault and answer its outcome.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "shell/answer.h"
#include "shell/application.h"
#include "storage/session.h"
#include "vault/page_changes.h"

namespace quillmar {

// What a change through a command touched of the records, for the page's
// patch (vault/page_changes.h): unknown means any of them.
enum class Touches { kUnknown, kNoRecords, kAnswerRecord };

// The changed session's step, noted under the same lock hold as the change.
template <class R>
void note_command_change(SessionSlot& slot, std::uint64_t before, Touches touches, const R& outcome,
                         const std::vector<std::string>* ids) {
  if (!slot) return;
  if (touches == Touches::kNoRecords) {
    const std::vector<std::string> none;
    return note_page_change(*slot, before, ids ? ids : &none);
  }
  if constexpr (requires { outcome->id; }) {
    if (touches == Touches::kAnswerRecord && outcome) {
      const std::vector<std::string> answered{outcome->id};
      return note_page_change(*slot, before, &answered);
    }
  }
  note_page_change(*slot, before, ids);
}

// Runs `body` on the open-vault slot under the session lock; a poisoned lock
// is refused like a missing vault. The lock is released before answering.
// A change it makes is noted for the page with what it touched: the given
// record ids, the answer's record, no record, or (by default) any.
template <class F>
auto with_session(Application& app, F&& body, Touches touches = Touches::kUnknown,
                  const std::vector<std::string>* ids = nullptr)
    -> decltype(body(std::declval<SessionSlot&>())) {
  auto session = app.vault.session.lock();
  if (!session) return fail(std::string(kVaultNotUnlocked));
  SessionSlot& slot = **session;
  const std::uint64_t before = slot ? slot->change_marker : 0;
  auto outcome = body(slot);
  if (slot && slot->change_marker != before) {
    note_command_change(slot, before, touches, outcome, ids);
  }
  return outcome;
}

// The answer of `body` run on the open-vault slot.
template <class F>
void in_session(Application& app, const InvokeResponder& respond, F&& body,
                Touches touches = Touches::kUnknown,
                const std::vector<std::string>* ids = nullptr) {
  resolve_command_result(respond, with_session(app, std::forward<F>(body), touches, ids));
}

// Answers a VaultDraft or another element written by its element hook. A
// draft holds unmasked fields: the answer is written into room reserved
// whole, and the element is wiped once written.
template <class T>
void answer_element(const InvokeResponder& respond, Result<T> outcome) {
  if (!outcome) return respond(rejected_answer(outcome.error()));
  InvokeAnswer answer{true, {}};
  answer.json.reserve(answer_detail::answer_size(*outcome) + 16);
  json_write(answer.json, *outcome);
  json_wipe(*outcome);
  respond(std::move(answer));
}

// The element answer of `body` run on the open-vault slot.
template <class F>
void element_in_session(Application& app, const InvokeResponder& respond, F&& body,
                        Touches touches = Touches::kUnknown) {
  answer_element(respond, with_session(app, std::forward<F>(body), touches));
}

}  // namespace quillmar
