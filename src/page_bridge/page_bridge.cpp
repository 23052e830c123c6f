// The page bridge's routing: each request of a window to the core or to the
// shell, and the window's close between the core and the page. Reading the
// messages is page_messages.cpp, the answer's text page_answer.cpp, what a
// page may do page_operations.cpp.
#include "page_bridge/page_bridge.h"

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>

#include "common/secret.h"
#include "page_bridge/page_json.h"

namespace quillmar {

// One request of one window; `respond` is called once.
struct PageBridge::Run {
  PageBridge& bridge;
  std::string_view label;
  InvokeResponder& respond;

  void operator()(page_request::Invoke& request) const {
    // The core promises one answer; this makes sure the page never sees two.
    auto once = std::make_shared<InvokeResponder>(std::move(respond));
    InvokeCall call;
    call.command = std::move(request.command);
    call.payload = std::move(request.payload);
    call.respond = [once](InvokeAnswer answer) {
      if (*once) {
        auto deliver = std::move(*once);
        *once = nullptr;
        deliver(std::move(answer));
      }
    };
    bridge.handlers_.on_invoke(std::move(call));
  }
  void operator()(page_request::DestroyWindow&) const {
    auto state = bridge.windows_.find(label);
    if (state == bridge.windows_.end() || !state->second.close_pending) {
      return respond(page_json::rejected("not allowed"));
    }
    state->second.close_pending = false;
    respond(page_json::resolved("null"));
    // Drops the window's page state through forget_window: nothing after this.
    (void)bridge.shell_.destroy_window(label);
  }
  void operator()(page_request::CloseListeners& request) const {
    auto state = bridge.windows_.find(label);
    if (state == bridge.windows_.end()) state = bridge.windows_.emplace(label, PageState{}).first;
    state->second.close_listeners = request.count;
    respond(page_json::resolved("null"));
  }
  void operator()(page_request::WriteClipboard& request) const {
    const Status written = bridge.shell_.write_clipboard_text(request.text);
    // Copied text is mostly a password.
    wipe(request.text);
    respond(page_json::status_answer(written));
  }
  void operator()(page_request::ReadClipboard&) const {
    bridge.shell_.request_clipboard_text([respond = std::move(respond)](auto text) {
      respond(page_json::resolved(text ? page_json::dump(*text) : "null"));
    });
  }
  void operator()(page_request::OpenPanel& request) const {
    bridge.shell_.show_open_panel(
        request.options,
        [respond = std::move(respond), multiple = request.options.multiple](auto paths) {
          if (!paths) return respond(page_json::resolved("null"));
          respond(page_json::resolved(multiple ? page_json::dump(*paths)
                                               : page_json::dump(paths->front())));
        });
  }
  void operator()(page_request::SavePanel& request) const {
    bridge.shell_.show_save_panel(request.options, [respond = std::move(respond)](auto path) {
      respond(page_json::resolved(path ? page_json::dump(*path) : "null"));
    });
  }
  void operator()(page_request::OpenUrl& request) const {
    respond(page_json::status_answer(bridge.shell_.open_url(request.url)));
  }
  void operator()(page_request::RenewPage& request) const {
    respond(page_json::resolved("null"));
    // Handed to the loop's next turn: this call's answer goes out before
    // the page and its process end.
    (void)bridge.shell_.post_to_main_thread(
        [&shell = bridge.shell_, label = std::string(label), request = std::move(request)] {
          (void)shell.renew_page(label, request.state, request.status);
        });
  }
  void operator()(page_request::HideWindow&) const {
    respond(page_json::status_answer(bridge.shell_.hide_window(label)));
  }
  void operator()(page_request::QueryWindow& request) const {
    const auto state = bridge.shell_.window_state(label);
    if (!state) return respond(page_json::rejected(state.error()));
    const bool value = request.query == page_request::WindowQuery::focused   ? state->focused
                       : request.query == page_request::WindowQuery::visible ? state->visible
                                                                             : state->minimized;
    respond(page_json::resolved(value ? "true" : "false"));
  }
  void operator()(page_request::AnswerLater& request) const {
    std::thread([respond = std::move(respond), request = std::move(request)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(request.delay_ms));
      respond(page_json::resolved(page_json::dump(nlohmann::json(request.text))));
    }).detach();
  }
};

void PageBridge::on_message(std::string_view window_label, std::string_view message,
                            InvokeResponder respond) {
  auto request = parse_page_request(window_label, message);
  if (!request) return respond(page_json::rejected(request.error()));
  std::visit(Run{*this, window_label, respond}, *request);
}

bool PageBridge::on_close_requested(std::string_view window_label) {
  if (handlers_.on_close_requested(window_label)) return true;
  const auto state = windows_.find(window_label);
  if (state == windows_.end() || state->second.close_listeners <= 0) return false;
  // The page decides; it finishes the close through "window.destroy".
  state->second.close_pending = true;
  (void)shell_.emit_event("window:close-requested", "null");
  return true;
}

void PageBridge::forget_window(std::string_view window_label) {
  const auto state = windows_.find(window_label);
  if (state != windows_.end()) windows_.erase(state);
}

}  // namespace quillmar
