// The GTK shell's side of the page: the web context with the app's own URI
// scheme, which serves the embedded files under the content-security policy;
// the navigation policy that keeps documents on that scheme; and the script
// message channel, which takes calls only from the app's own page, opens
// them (page_channel.h) and hands them to the page bridge; answers go back
// sealed in shared memory, through the page's extension (extension/).
#include <gio/gunixfdlist.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "assets/asset_table.h"
#include "common/secret.h"
#include "platform/process.h"
#include "platform_gtk/gtk_shell.h"

namespace quillmar::gtk_shell {

WebKitWebContext* GtkShell::web_context(const std::string& data_directory) {
  if (web_context_ != nullptr) return web_context_;
  WebKitWebsiteDataManager* data =
      data_directory.empty() ? webkit_website_data_manager_new(nullptr)
                             : webkit_website_data_manager_new(
                                   "base-data-directory", data_directory.c_str(),
                                   "base-cache-directory", data_directory.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The page's extension, which hands it answers as bytes (extension/page_extension.cpp).
  const auto program = platform::running_executable_path();
  if (!program.empty()) {
    webkit_web_context_set_web_extensions_directory(
        web_context_, (program.parent_path() / "web-extensions").c_str());
  }
  // The page speaks Chinese: its date and time pickers follow the context's
  // languages, not the page's lang attribute.
  const gchar* const languages[] = {"zh-CN", nullptr};
  webkit_web_context_set_preferred_languages(web_context_, languages);
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(),
                                         &GtkShell::serve_page_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
#ifdef QUILLMAR_TEST_HOOKS
  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(
        web_context_, "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
          auto* shell = static_cast<GtkShell*>(self);
          WebKitApplicationInfo* info = webkit_application_info_new();
          webkit_application_info_set_name(info, shell->context_.product_name.c_str());
          webkit_application_info_set_version(info, shell->context_.version.major,
                                              shell->context_.version.minor,
                                              shell->context_.version.patch);
          webkit_automation_session_set_application_info(session, info);
          webkit_application_info_unref(info);
          // The driver gets the one page window, never a new one.
          g_signal_connect(
              session, "create-web-view",
              G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                ShellWindow* main = static_cast<GtkShell*>(self)->find_window(kMainWindowLabel);
                return main != nullptr ? main->view : nullptr;
              }),
              self);
        }),
        this);
  }
#endif
  return web_context_;
}

// ---- serving the embedded files ------------------------------------------------

void GtkShell::serve_page_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<GtkShell*>(self)->serve(request);
}

void GtkShell::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (!is_own_page(uri)) path.clear();
  if (path == "/") path = "/index.html";
  const EmbeddedAsset* asset =
      path.empty() || context_.assets == nullptr ? nullptr : context_.assets->find(path);
  std::shared_ptr<const std::string> body;
  if (asset != nullptr) {
    auto cached = page_cache_.find(path);
    if (cached != page_cache_.end()) {
      body = cached->second;
    } else if (auto bytes = decompress_asset(*asset)) {
      body = std::make_shared<const std::string>(*std::move(bytes));
      page_cache_.emplace(path, body);
    }
  }
  if (!body) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The stream borrows the cached bytes, which live as long as the shell.
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
      body->data(), static_cast<gssize>(body->size()), nullptr));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body->size())));
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(),
                                              std::string(asset->mime_type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", std::string(asset->mime_type).c_str());
  soup_message_headers_append(headers, "Content-Security-Policy",
                              context_.content_security_policy().c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean GtkShell::decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  // New windows never open; documents come only from the app's own scheme.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (is_own_page(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// ---- calls from the page ---------------------------------------------------------

WebKitUserContentManager* GtkShell::new_content_manager() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string_view script = injected_script();
  const char* own_pages[] = {"quillmar://*/*", nullptr};
  WebKitUserScript* bridge =
      webkit_user_script_new(std::string(script).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_pages, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  // No reply channel: a reply keeps the message's script context, which is
  // WebKit's shared one and is dropped and remade after ten idle seconds.
  // Answers go back as calls of the page's settle function instead.
  g_signal_connect(content, "script-message-received::quillmar",
                   G_CALLBACK(+[](WebKitUserContentManager* manager,
                                  WebKitJavascriptResult* message, gpointer self) {
                     static_cast<GtkShell*>(self)->on_script_message(
                         manager, webkit_javascript_result_get_js_value(message));
                   }),
                   this);
  webkit_user_content_manager_register_script_message_handler(content, "quillmar");
  return content;
}

namespace {

// The answer's text until it is handed to the page or dropped; wiped either
// way, whichever thread lets it go last (the string value below holds it too).
struct AnswerText {
  std::string text;
  AnswerText() = default;
  AnswerText(const AnswerText&) = delete;
  AnswerText& operator=(const AnswerText&) = delete;
  ~AnswerText() { wipe(text); }
};

// The page's extension's message with a sealed answer's memory, replied to
// once the page has its copy (extension/page_extension.cpp).
constexpr char kAnswerMessage[] = "quillmar.answer";
// Its reply once the page has every piece the message named.
constexpr char kHanded[] = "handed";
// From this size on an answer goes in shared memory: the memory and the
// extension's reply cost about 0.1 ms a call, which only a large answer's
// script string (copied, widened, turned from base64) outweighs.
constexpr std::size_t kSharedAnswerSize = 16 * 1024;

// The page's settle function, called with the answer as a string argument
// and whether it resolves as the number 1 (WebKit passes numbers, strings and
// dictionaries, no booleans): the values reach the page as data, so the web
// process never reads the answer as script source.
constexpr char kSettleBody[] =
    "window.__quillmarSettle && window.__quillmarSettle(id, resolved, text)";
constexpr char kSettlePieceBody[] =
    "window.__quillmarSettle && window.__quillmarSettle(id, resolved, text, index, count)";

// The arguments {id, resolved, text}, and {index, count} for a piece. The
// text's value reads the answer's own buffer (sealed base64, or the hello's
// JSON: ASCII without NUL) rather than a copy; it keeps the buffer alive
// until GLib lets the value go.
GVariant* settle_arguments(const std::string& id, bool resolved,
                           const std::shared_ptr<AnswerText>& answer, std::size_t index,
                           std::size_t count) {
  auto* keep = new std::shared_ptr<AnswerText>(answer);
  GVariant* text = g_variant_new_from_data(
      G_VARIANT_TYPE_STRING, answer->text.c_str(), answer->text.size() + 1, TRUE,
      +[](gpointer kept) { delete static_cast<std::shared_ptr<AnswerText>*>(kept); }, keep);
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&arguments, "{sv}", "id", g_variant_new_string(id.c_str()));
  g_variant_builder_add(&arguments, "{sv}", "resolved", g_variant_new_int32(resolved ? 1 : 0));
  g_variant_builder_add(&arguments, "{sv}", "text", text);
  if (count > 0) {
    g_variant_builder_add(&arguments, "{sv}", "index",
                          g_variant_new_int32(static_cast<gint32>(index)));
    g_variant_builder_add(&arguments, "{sv}", "count",
                          g_variant_new_int32(static_cast<gint32>(count)));
  }
  return g_variant_builder_end(&arguments);
}

// An answer on its way as bytes: kept until the page's extension replies, so
// a page without the extension gets it as script text instead, piece by piece.
struct SentAnswer {
  GtkShell* shell;
  std::string label;
  std::string id;
  bool resolved;
  std::shared_ptr<const PageChannel> channel;
  std::shared_ptr<SharedSealed> sealed;
  std::size_t begin;
  std::size_t end;
};

}  // namespace

Status GtkShell::renew_page(std::string_view label, std::string_view state,
                            std::string_view status) {
  ShellWindow* window = find_window(label);
  if (window == nullptr || window->view == nullptr) return fail("no such window");
  const char* current = webkit_web_view_get_uri(window->view);
  if (!is_own_page(current)) return fail("not allowed");
  std::string uri(current);
  // A query, not a fragment: a new fragment alone would not load the page.
  uri.erase(std::min(uri.find_first_of("?#"), uri.size()));
  gchar* escaped = g_uri_escape_string(std::string(status).c_str(), nullptr, FALSE);
  uri += "?after-lock=" + std::string(state) + "&status=" + (escaped != nullptr ? escaped : "");
  g_free(escaped);
  // The web process held the page's state, its strings and every answer it
  // was handed, freed or not: it ends, and the page starts in a new one.
  bool keep_process = false;
#ifdef QUILLMAR_TEST_HOOKS
  // A driver's session ends with the page's process: window tests that go on
  // after a lock keep it (the page still starts anew) unless they ask.
  const char* renew = std::getenv("QUILLMAR_TEST_RENEW_PAGE_PROCESS");
  keep_process = automation_ && (renew == nullptr || std::strcmp(renew, "1") != 0);
#endif
  // Its keys go with it; the new page load agrees its own.
  window->calls.reset();
  if (!keep_process) webkit_web_view_terminate_web_process(window->view);
  webkit_web_view_load_uri(window->view, uri.c_str());
  return {};
}

void GtkShell::on_page_load_started(WebKitWebView* view) {
  for (auto& [label, window] : windows_) {
    if (window.view == view) window.calls.reset();
  }
}

WebKitWebView* GtkShell::asking_view(const std::string& label,
                                     const std::shared_ptr<const PageChannel>& channel) {
  ShellWindow* target = find_window(label);
  // The page load that asked is gone when the window holds another channel:
  // its answer is dropped, never sealed for or shown to the next.
  if (target == nullptr || target->view == nullptr || target->calls.channel() != channel ||
      !is_own_page(webkit_web_view_get_uri(target->view))) {
    return nullptr;
  }
  return target->view;
}

void GtkShell::send_page_pieces(const std::string& label, const std::string& id, bool resolved,
                                std::shared_ptr<const PageChannel> channel,
                                std::shared_ptr<SharedSealed> sealed, std::size_t begin,
                                std::size_t end) {
  WebKitWebView* view = asking_view(label, channel);
  if (view == nullptr) return;
  // Only the descriptor travels (WebKit passes it on); the page's process
  // maps the memory, and ours is kept until it replies. Every message names
  // all the pieces' sizes, so the extension finds its own in the memory.
  GUnixFDList* descriptors = g_unix_fd_list_new();
  if (g_unix_fd_list_append(descriptors, sealed->fd(), nullptr) < 0) {
    g_object_unref(descriptors);
    return;
  }
  GVariantBuilder sizes;
  g_variant_builder_init(&sizes, G_VARIANT_TYPE("at"));
  for (std::size_t k = 0; k < sealed->pieces(); ++k) {
    g_variant_builder_add(&sizes, "t", static_cast<guint64>(sealed->piece_size(k)));
  }
  GVariant* parameters =
      g_variant_new("(sitatuu)", id.c_str(), resolved ? 1 : 0, static_cast<guint64>(sealed->size()),
                    &sizes, static_cast<guint32>(begin), static_cast<guint32>(end));
  WebKitUserMessage* message =
      webkit_user_message_new_with_fd_list(kAnswerMessage, parameters, descriptors);
  g_object_unref(descriptors);
  auto* sent =
      new SentAnswer{this, label, id, resolved, std::move(channel), std::move(sealed), begin, end};
  webkit_web_view_send_message_to_page(
      view, message, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<SentAnswer> sent(static_cast<SentAnswer*>(data));
        GError* error = nullptr;
        WebKitUserMessage* reply =
            webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
        const bool handed =
            reply != nullptr && std::strcmp(webkit_user_message_get_name(reply), kHanded) == 0;
        if (reply != nullptr) g_object_unref(reply);
        if (error != nullptr) g_error_free(error);
        // No extension in the page's process, or it could not give the page
        // these pieces ("no page"): they go as script text, so the call
        // always ends. Pieces it gave before failing come again out of turn,
        // and the page refuses the answer rather than wait for it. Replies
        // come in the order the messages went, so the pieces do too.
        if (!handed) {
          const std::size_t count = sent->sealed->pieces();
          for (std::size_t k = sent->begin; k < sent->end; ++k) {
            sent->shell->settle_page_call(sent->label, sent->id, sent->resolved, sent->channel,
                                          page_channel_text(*sent->sealed, k), k, count);
          }
        }
      },
      sent);
}

void GtkShell::settle_page_call(const std::string& label, const std::string& id, bool resolved,
                                std::shared_ptr<const PageChannel> channel, std::string text,
                                std::size_t index, std::size_t count) {
  auto answer = std::make_shared<AnswerText>();
  answer->text = std::move(text);
  WebKitWebView* view = asking_view(label, channel);
  if (view == nullptr) return;
  // Ours sunk and dropped after the call, whatever WebKit does with a
  // floating reference: the answer's buffer goes (and is wiped) once WebKit
  // lets its own go.
  GVariant* arguments = g_variant_ref_sink(settle_arguments(id, resolved, answer, index, count));
  const char* body = count > 0 ? kSettlePieceBody : kSettleBody;
  webkit_web_view_call_async_javascript_function(view, body, static_cast<gssize>(std::strlen(body)),
                                                 arguments, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr);
  g_variant_unref(arguments);
}

void GtkShell::on_script_message(WebKitUserContentManager* manager, JSCValue* value) {
  ShellWindow* window = nullptr;
  for (auto& [label, candidate] : windows_) {
    if (candidate.view != nullptr &&
        webkit_web_view_get_user_content_manager(candidate.view) == manager) {
      window = &candidate;
    }
  }
  // Only the app's own page may call; the bridge is injected into its top
  // frame. Anything else gets no answer: no script of ours runs in it.
  if (window == nullptr || !is_own_page(webkit_web_view_get_uri(window->view)) ||
      !jsc_value_is_string(value)) {
    return;
  }
  // Only the hello's public key and sealed text reach this side's string.
  gchar* text = jsc_value_to_string(value);
  const std::size_t size = text != nullptr ? std::strlen(text) : 0;
  const auto call = split_page_call(std::string_view(text != nullptr ? text : "", size));
  if (call) {
    // Copies: the message may close the window, and its label with it.
    const std::string label = window->label;
    const std::string id(call->id);
    PageLoadCalls::Taken taken = window->calls.take(id, call->message);
    if (taken.kind == PageLoadCalls::Kind::hello) {
      settle_page_call(label, id, taken.resolved, taken.channel, std::move(taken.text));
    } else if (taken.kind == PageLoadCalls::Kind::end_load) {
      // A second hello: the page is loaded anew and agrees new keys.
      webkit_web_view_reload(window->view);
    } else if (taken.kind == PageLoadCalls::Kind::call) {
      std::shared_ptr<const PageChannel> channel = std::move(taken.channel);
      // Answers once, sealed for this page load, on the main thread,
      // whichever thread the core answers on; the window is looked up then,
      // and a window or page load gone by then drops it.
      auto answer = [this, label, id, channel](InvokeAnswer result) {
        const bool resolved = result.resolved;
        // Answers carry record fields: the clear text is wiped once sealed.
        // Large ones go in shared memory, each run of pieces handed over as
        // soon as it is sealed, so the page opens the first while the rest
        // are sealed; posted even from the main thread, so they go in turn.
        // Small ones, and any without shared memory, go as script text.
        bool told = false;
        const auto hand_over = [&](const std::shared_ptr<SharedSealed>& memory, std::size_t begin,
                                   std::size_t end) {
          told = true;
          (void)post_to_main_thread([this, label, id, resolved, channel, memory, begin, end] {
            send_page_pieces(label, id, resolved, channel, memory, begin, end);
          });
        };
        if (result.json.size() >= kSharedAnswerSize &&
            seal_page_answer(*channel, id, result.json, hand_over)) {
          return;
        }
        std::string text;
        std::shared_ptr<SharedSealed> sealed;
        if (told) {
          // Pieces went and a later one could not be sealed: a whole answer
          // after pieces makes the page refuse the call, nothing of it read.
          wipe(result.json);
          text = channel->seal(id, "\"invalid answer\"");
        } else {
          std::string plain = page_answer_text(result.json);
          if (plain.size() >= kSharedAnswerSize) sealed = channel->seal_shared(id, plain);
          if (!sealed) text = channel->seal(id, plain);
          wipe(plain);
        }
        auto deliver = [this, label, id, resolved = resolved && !told, channel,
                        sealed = std::move(sealed), text = std::move(text)]() mutable {
          if (sealed) {
            const std::size_t count = sealed->pieces();
            send_page_pieces(label, id, resolved, channel, std::move(sealed), 0, count);
          } else {
            settle_page_call(label, id, resolved, channel, std::move(text));
          }
        };
        if (on_main_thread() && !told) {
          deliver();
        } else {
          (void)post_to_main_thread(std::move(deliver));
        }
      };
      auto opened = channel->open(id, call->message);
      if (opened) {
        bridge_->on_message(label, opened->view(), std::move(answer));
      } else {
        answer(InvokeAnswer{false, "\"invalid message\""});
      }
    }
    // Anything else gets no answer: no channel yet (the page never asked
    // for one), the load ended, or an id taken before, whose call ran.
  }
  if (text != nullptr) secure_zero(text, size);
  g_free(text);
}

}  // namespace quillmar::gtk_shell
