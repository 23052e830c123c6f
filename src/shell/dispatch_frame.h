// Internal to the dispatcher: the command frame shared by the handlers of
// several dispatch_<subsystem>.cpp files. A handler reads its arguments in
// order and answers the first failed read with `rejected_answer`; the helpers
// here run the body on the open vault and answer its outcome.
#pragma once

#include <string>
#include <utility>

#include "common/result.h"
#include "shell/answer.h"
#include "shell/application.h"
#include "storage/session.h"

namespace quillmar {

// Runs `body` on the open-vault slot under the session lock; a poisoned lock
// is refused like a missing vault. The lock is released before answering.
template <class F>
auto with_session(Application& app, F&& body) -> decltype(body(std::declval<SessionSlot&>())) {
  auto session = app.vault.session.lock();
  if (!session) return fail(std::string(kVaultNotUnlocked));
  return body(**session);
}

// The answer of `body` run on the open-vault slot.
template <class F>
void in_session(Application& app, const InvokeResponder& respond, F&& body) {
  resolve_command_result(respond, with_session(app, std::forward<F>(body)));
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
void element_in_session(Application& app, const InvokeResponder& respond, F&& body) {
  answer_element(respond, with_session(app, std::forward<F>(body)));
}

}  // namespace quillmar
