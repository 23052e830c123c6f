/*
 * Checks how text sent by a page becomes a typed request, and how answers and events go back to it
 * as text. The first half calls the parsing and formatting functions directly, mostly through
 * tables. The second half drives a PageBridge over a fake shell that journals its calls and
 * handlers that keep command calls unanswered, so a test sees which side was asked and what the
 * page was told. Closing from the page depends on order: it announces listeners, a close request
 * is put to it, and only then may it destroy the window.
 */
#include "page_bridge/page_bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/text.h"
#include "platform/testing/fake_desktop_shell.h"

namespace quillmar {
namespace {

using testing::FakeDesktopShell;

TEST(PageAllowList, GrantsTheMainWindowItsOperationsOnly) {
  // The exact count makes a change in the number of granted operations show up here, even for an
  // operation that the table below does not name.
  EXPECT_EQ(granted_page_operations().size(), 99u);
  struct Case {
    std::string_view label, group, name;
    bool allowed;
  };
  // Label, group and name must match exactly, with case: "Main" is refused what "main" may do. One
  // granted name does not open its whole group, as dialog.open passes and dialog.ask does not.
  const Case cases[] = {
      {"main", "clipboard", "write_text", true},
      {"main", "clipboard", "read_text", true},
      {"main", "window", "renew_page", true},
      {"main", "dialog", "open", true},
      {"main", "dialog", "save", true},
      {"main", "dialog", "message", false},
      {"main", "dialog", "ask", false},
      {"main", "window", "is_minimized", true},
      {"main", "window", "hide", true},
      {"main", "window", "minimize", false},
      {"main", "window", "close", false},
      {"main", "window", "set_content_protected", false},
      {"main", "global_shortcut", "register", false},
      {"main", "opener", "open_path", false},
      {"other", "clipboard", "read_text", false},
      {"Main", "window", "hide", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page_operation_allowed(c.label, c.group, c.name), c.allowed)
        << c.label << " " << c.group << " " << c.name;
  }
}

TEST(PageAllowList, OpenerScope) {
  for (auto url : {"mailto:a@b.c", "tel:+123", "http://example.com", "https://x.y/z?q=1"}) {
    EXPECT_TRUE(opener_url_allowed(url)) << url;
  }
  for (auto url : {"file:///etc/passwd", "quillmar://x", "javascript:alert(1)", "HTTP://x", "",
                   " https://x", "ftp://x"}) {
    EXPECT_FALSE(opener_url_allowed(url)) << url;
  }
}

// ---- reading messages ---------------------------------------------------------

std::string shell_message(std::string_view op, std::string_view args = "{}") {
  // Both parts go in unescaped, so args must already be JSON text and op must need no escaping.
  // With the default, window.hide gives {"kind":"shell","op":"window.hide","args":{}}.
  return R"({"kind":"shell","op":")" + std::string(op) + R"(","args":)" + std::string(args) + "}";
}

// Writes the flags as 0 or 1 and a comma after each extension, so a filter CSV with csv and txt
// reads [CSV:csv,txt,] and one with neither name nor extensions reads [:].
std::string describe(const FileDialogOptions& options) {
  std::string out = "title=" + options.title + " path=" + options.default_path +
                    " dir=" + std::to_string(options.directory) +
                    " multi=" + std::to_string(options.multiple) + " filters=";
  for (const FileFilter& filter : options.filters) {
    out += "[" + filter.name + ":";
    for (const std::string& extension : filter.extensions) out += extension + ",";
    out += "]";
  }
  return out;
}

// One line per request, so that a table can say what a message became.
std::string describe(const PageRequest& request) {
  using namespace page_request;
  // std::visit needs an overload for each request type, so a type added to PageRequest does not
  // compile here until it gets its line.
  struct Describe {
    std::string operator()(const Invoke& r) const {
      return "invoke " + r.command + " " + r.payload;
    }
    std::string operator()(const DestroyWindow&) const { return "destroy"; }
    std::string operator()(const CloseListeners& r) const {
      return "close_listeners " + std::to_string(r.count);
    }
    std::string operator()(const WriteClipboard& r) const { return "write_clipboard " + r.text; }
    std::string operator()(const ReadClipboard&) const { return "read_clipboard"; }
    std::string operator()(const OpenPanel& r) const { return "open_panel " + describe(r.options); }
    std::string operator()(const SavePanel& r) const { return "save_panel " + describe(r.options); }
    std::string operator()(const OpenUrl& r) const { return "open_url " + r.url; }
    std::string operator()(const HideWindow&) const { return "hide"; }
    std::string operator()(const QueryWindow& r) const {
      return r.query == WindowQuery::focused   ? "query focused"
             : r.query == WindowQuery::visible ? "query visible"
                                               : "query minimized";
    }
    std::string operator()(const AnswerLater& r) const {
      return "answer_later " + std::to_string(r.delay_ms) + " " + r.text;
    }
    std::string operator()(const RenewPage& r) const {
      return "renew_page " + r.state + " " + r.status;
    }
  };
  return std::visit(Describe{}, request);
}

// The rejections tell the reasons apart: a broken envelope is "invalid message", an operation or
// address that is not granted is "not allowed", and app.name, which becomes no request, is "not
// supported". The window label matters to operations such as window.hide but not to invoke or
// window.destroy, which parse for "other" as well.
TEST(PageRequest, MessagesBecomeTypedRequestsOrTheirRejection) {
  struct Case {
    std::string_view label;
    std::string message;
    std::string expected;  // a description, or "error: " and the rejection
  };
  // A missing payload becomes {} while an explicit null stays null. A close_listeners count that
  // is absent, a string or a fraction is read as 0 and not refused. Malformed dialog options fall
  // back to their defaults, and unusable filter entries are dropped: ["csv",1,"txt"] keeps csv and
  // txt, "x" vanishes, and {} stays as an unnamed filter. The expected text with a NUL is given
  // its length, 16 for "write_clipboard " and 3 for the rest, because a C string would end at the
  // NUL.
  const Case cases[] = {
      // the envelope
      {"main", "not json", "error: invalid message"},
      {"main", "[]", "error: invalid message"},
      {"main", R"("invoke")", "error: invalid message"},
      {"main", R"({"command":"x"})", "error: invalid message"},
      {"main", R"({"kind":"other","command":"x"})", "error: invalid message"},
      {"main", R"({"kind":["invoke"],"command":"x"})", "error: invalid message"},
      // command calls: the payload is passed on as the page wrote it, read without a tree
      {"main", R"({"kind":"invoke"})", "error: invalid message"},
      {"main", R"({"kind":"invoke","command":7})", "error: invalid message"},
      {"main", R"({"kind":"invoke","command":"get_vault_status"})", "invoke get_vault_status {}"},
      {"main", R"({"kind":"invoke","command":"x","payload":{ "b":[1, 2], "a":"密"}})",
       R"(invoke x { "b":[1, 2], "a":"密"})"},
      {"main", R"({"kind":"invoke","command":"x","payload":null})", "invoke x null"},
      {"other", R"({"kind":"invoke","command":"x"})", "invoke x {}"},
      // shell operations: the envelope
      {"main", R"({"kind":"shell"})", "error: invalid message"},
      {"main", R"({"kind":"shell","op":1})", "error: invalid message"},
      // closing is decided when it runs, for any window
      {"main", shell_message("window.destroy"), "destroy"},
      {"other", shell_message("window.destroy"), "destroy"},
      {"main", shell_message("window.close_listeners", R"({"count":3})"), "close_listeners 3"},
      {"main", shell_message("window.close_listeners", R"({"count":"3"})"), "close_listeners 0"},
      {"main", shell_message("window.close_listeners", R"({"count":1.5})"), "close_listeners 0"},
      {"main", shell_message("window.close_listeners"), "close_listeners 0"},
      // the allow-list
      {"main", shell_message("hide"), "error: not allowed"},
      {"main", shell_message("window.minimize"), "error: not allowed"},
      {"main", shell_message("window.close"), "error: not allowed"},
      {"main", shell_message("dialog.message"), "error: not allowed"},
      {"other", shell_message("clipboard.read_text"), "error: not allowed"},
      {"Main", shell_message("window.hide"), "error: not allowed"},
      {"main", shell_message("app.name"), "error: not supported"},
      {"main", shell_message("window.internal_toggle_maximize"), "error: not supported"},
      // arguments
      {"main", shell_message("clipboard.write_text", R"({"text":"a\u0000b"})"),
       std::string("write_clipboard a\0b", 19)},
      {"main", shell_message("clipboard.write_text", R"({"text":""})"), "write_clipboard "},
      {"main", shell_message("clipboard.write_text", R"({"text":5})"), "error: invalid text"},
      {"main", shell_message("clipboard.write_text"), "error: invalid text"},
      {"main", shell_message("clipboard.write_text", R"(["text"])"), "error: invalid text"},
      {"main", shell_message("clipboard.read_text"), "read_clipboard"},
      {"main", shell_message("opener.open_url", R"({"url":"https://x.y/z"})"),
       "open_url https://x.y/z"},
      {"main", shell_message("opener.open_url", R"({"url":"mailto:a@b.c"})"),
       "open_url mailto:a@b.c"},
      {"main", shell_message("opener.open_url", R"({"url":"file:///etc/passwd"})"),
       "error: not allowed"},
      {"main", shell_message("opener.open_url", R"({"url":["https://x"]})"), "error: not allowed"},
      {"main", shell_message("opener.open_url"), "error: not allowed"},
      {"main", shell_message("dialog.open"), "open_panel title= path= dir=0 multi=0 filters="},
      {"main",
       shell_message("dialog.open", R"({"title":"导入","defaultPath":"/h/a.csv","directory":true,
          "multiple":true,"filters":[{"name":"CSV","extensions":["csv",1,"txt"]},"x",{}]})"),
       "open_panel title=导入 path=/h/a.csv dir=1 multi=1 filters=[CSV:csv,txt,][:]"},
      {"main", shell_message("dialog.save", R"({"title":7,"multiple":"yes","filters":{}})"),
       "save_panel title= path= dir=0 multi=0 filters="},
      {"main", shell_message("window.hide"), "hide"},
      {"main", shell_message("window.is_focused"), "query focused"},
      {"main", shell_message("window.is_visible"), "query visible"},
      {"main", shell_message("window.is_minimized"), "query minimized"},
      {"other", shell_message("clipboard.write_text", R"({"text":"x"})"), "error: not allowed"},
      // after a lock: the screen the new page starts on and its status line
      {"main", shell_message("window.renew_page", R"({"state":"app_locked","status":"已锁定"})"),
       "renew_page app_locked 已锁定"},
      {"main", shell_message("window.renew_page", R"({"state":"unlock"})"), "renew_page unlock "},
      {"main", shell_message("window.renew_page", R"({"state":"unlocked"})"),
       "error: invalid message"},
      {"main", shell_message("window.renew_page", R"({"state":"unlock","status":1})"),
       "error: invalid message"},
      {"main",
       shell_message("window.renew_page",
                     R"({"state":"unlock","status":")" + std::string(1025, 'x') + R"("})"),
       "error: invalid message"},
      {"other", shell_message("window.renew_page", R"({"state":"unlock"})"), "error: not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.message);
    const auto request = parse_page_request(c.label, c.message);
    EXPECT_EQ(request ? describe(*request) : "error: " + request.error(), c.expected);
  }
}

TEST(PageRequest, OversizedMessagesAreRefusedUnread) {
  std::string message = R"({"kind":"invoke","command":"x"})";
  // Trailing spaces keep the JSON valid, so being one byte past the limit is the only reason left
  // to refuse a message that would otherwise parse as a call of x.
  message.resize(kMaxPageMessageBytes + 1, ' ');
  const auto request = parse_page_request("main", message);
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error(), "invalid message");
}

// The tree writer recurses: a message deeper than the dispatcher's budget
// never reaches it. A command call goes on with its payload as written (as
// every command call does), for the dispatcher's argument reading to refuse;
// anything else is refused here.
TEST(PageRequest, DeepMessagesPassWithoutTheTreeWriter) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto invoke = [](std::string_view payload) {
    return R"({"kind":"invoke","command":"x","payload":)" + std::string(payload) + "}";
  };
  // 127 levels, the dispatcher's limit, and one level more: passed on
  // exactly as the page wrote them.
  const std::string within = R"({"b":1, "a":)" + nested(126) + "}";
  // The enclosing object is a level too: 1 + 126 gives 127 for within, and 1 + 127 gives 128 here.
  const std::string beyond = R"({"b":1, "a":)" + nested(127) + "}";
  // Deep enough that reading it with one stack frame per level would risk exhausting the stack, so
  // getting a result at all is part of the check.
  const std::string deep = R"({"input":)" + nested(100000) + "}";
  struct Case {
    std::string message;
    std::string expected;
  };
  // Of repeated keys the last one counts: "shell" followed by "invoke" is an invoke, and "invoke"
  // followed by 1 is refused. A deep value under an unknown key is skipped, but the message must
  // still be complete JSON, so unclosed brackets or an x after the end refuse it.
  const Case cases[] = {
      {invoke(within), "invoke x " + within},
      {invoke(beyond), "invoke x " + beyond},
      {invoke(deep), "invoke x " + deep},
      {invoke(nested(100000)), "invoke x " + nested(100000)},
      {R"({"junk":)" + nested(100000) + R"(,"kind":"invoke","command":"y"})", "invoke y {}"},
      {R"({"kind":"shell","command":"x","kind":"invoke","payload":)" + deep + "}",
       "invoke x " + deep},
      {R"({"kind":"invoke","command":"x","kind":1,"payload":)" + deep + "}",
       "error: invalid message"},
      {R"({"kind":"invoke","command":["x"],"payload":)" + deep + "}", "error: invalid message"},
      {R"({"kind":"invoke","payload":)" + deep + "}", "error: invalid message"},
      {R"({"kind":"shell","op":"window.hide","args":{"a":)" + nested(100000) + "}}",
       "error: invalid message"},
      {invoke(std::string(100000, '[')), "error: invalid message"},
      {invoke(deep) + "x", "error: invalid message"},
      {nested(100000), "error: invalid message"},
      {std::string(100000, '{'), "error: invalid message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 80));
    const auto request = parse_page_request("main", c.message);
    EXPECT_EQ(request ? describe(*request) : "error: " + request.error(), c.expected);
  }
}

// Both arguments end up as JSON inside a call. The name is written as an escaped string, so its
// quote cannot end the argument. The payload is parsed and written anew, which drops spaces and
// sorts the keys: b before a in the input comes out as a before b.
TEST(PageEventScript, CarriesOnlyData) {
  struct Case {
    std::string_view name, payload, expected;
  };
  const Case cases[] = {
      {"quillmar://vault-locked", "null",
       R"(window.__quillmarEmit && window.__quillmarEmit("quillmar://vault-locked",null))"},
      {"x", R"({ "b": [1, 2], "a": "</script>" })",
       R"(window.__quillmarEmit && window.__quillmarEmit("x",{"a":"</script>","b":[1,2]}))"},
      {R"(a"),alert(1)//)", "true",
       R"(window.__quillmarEmit && window.__quillmarEmit("a\"),alert(1)//",true))"},
  };
  for (const Case& c : cases) {
    const auto script = page_event_script(c.name, c.payload);
    ASSERT_TRUE(script) << c.name;
    EXPECT_EQ(*script, c.expected);
  }
  // Text that is JSON only at its start is refused as a whole: "1); alert(1" begins with a number
  // but is not one JSON value. Empty text is no value either.
  for (std::string_view payload : {"alert(1)", "1); alert(1", ""}) {
    const auto script = page_event_script("x", payload);
    ASSERT_FALSE(script) << payload;
    EXPECT_EQ(script.error(), "event payload is not JSON");
  }
}

// The first colon ends the id and later ones belong to the message: a-b_C:x:y gives a-b_C and x:y.
// An id may be 64 characters long but not 65, and one that is empty or holds a space or a quote is
// refused.
TEST(PageCall, SplitsTheIdFromTheMessage) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string_view, std::string_view>> expected;
  };
  const std::string longest(64, 'a');
  const Case cases[] = {
      {R"(k3.7:{"kind":"invoke"})", {{"k3.7", R"({"kind":"invoke"})"}}},
      {"a-b_C:x:y", {{"a-b_C", "x:y"}}},
      {"id:", {{"id", ""}}},
      {longest + ":{}", {{longest, "{}"}}},
      {longest + "a:{}", std::nullopt},
      {":{}", std::nullopt},
      {"{}", std::nullopt},
      {"a b:{}", std::nullopt},
      {R"(a"),alert(1)//:{})", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto call = split_page_call(c.text);
    // Asserted first, so that expected is dereferenced below only where it holds a pair.
    ASSERT_EQ(call.has_value(), c.expected.has_value()) << c.text;
    if (call) {
      EXPECT_EQ(call->id, c.expected->first) << c.text;
      EXPECT_EQ(call->message, c.expected->second) << c.text;
    }
  }
}

TEST(PageAnswerText, IsTheAnswerItselfWhenAsciiElseAsciiEscapesOrUtf8WithoutNulAndWipes) {
  struct Case {
    std::string answer;
    std::string text;  // what the page's settle function gets
  };
  const Case cases[] = {
      {R"({"a":"b"})", R"({"a":"b"})"},
      {R"("\u2028 \\ </script>")", R"("\u2028 \\ </script>")"},
      {R"(");alert(1)//)", R"(");alert(1)//)"},
      {"\n\t\x01\x7f" + std::string(400, 'x'), "\n\t\x01\x7f" + std::string(400, 'x')},
      // UTF-8: the same JSON value in ASCII, a pair past U+FFFF; NUL, which a
      // string value cannot hold, as U+FFFD.
      {"\"密码\"", R"("\u5bc6\u7801")"},
      {"{\"n\":\"a\xc3\xa9\xf0\x9f\x98\x80\"}", R"({"n":"a\u00e9\ud83d\ude00"})"},
      {std::string("\"a\0\xc3\xa9\"", 6), R"("a\ufffd\u00e9")"},
      {std::string(13, 'x') + "\xe2\x80\xa8" + std::string(9, 'y'),
       std::string(13, 'x') + R"(\u2028)" + std::string(9, 'y')},
      {"\xe5\xaf\x86" + std::string(10, 'x'), R"(\u5bc6)" + std::string(10, 'x')},
      {std::string(20, 'a') + "\xc3\xa9" + std::string(17, 'b') + "\xf0\x9f\x98\x80" +
           std::string("\0", 1) + std::string(9, 'c') + "\xe5\xaf\x86",
       std::string(20, 'a') + R"(\u00e9)" + std::string(17, 'b') + R"(\ud83d\ude00\ufffd)" +
           std::string(9, 'c') + R"(\u5bc6)"},
      // Text that was not UTF-8: each NUL and byte past ASCII as U+FFFD.
      {std::string("\xff\xe2\x80z\0y", 6), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz\xef\xbf\xbdy"},
      {"\xc3\xa9\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"", ""},
  };
  // Without room the escaped text is built in a buffer of its own; an answer
  // written with room to spare is escaped in its own buffer.
  for (const bool room : {false, true}) {
    for (const Case& c : cases) {
      std::string answer;
      // The 32 spare bytes put even the empty answer past the small-string size of the usual
      // standard libraries, so its buffer is on the heap and keeps its address through a move.
      if (room) answer.reserve(c.text.size() + 32);
      answer = c.answer;
      const char* const buffer = answer.data();
      const bool plain = c.answer == c.text;
      // Asked of the expected text: the rows that are not UTF-8 expect U+FFFD, itself not ASCII,
      // so nothing is claimed about their buffer.
      const bool ascii = std::all_of(c.text.begin(), c.text.end(),
                                     [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
      const std::string text = page_answer_text(answer);
      EXPECT_EQ(text, c.text) << room;
      EXPECT_EQ(text.find('\0'), std::string::npos);
      EXPECT_TRUE(is_valid_utf8(text));
      // Short plain answers without reserved room are left out, as a small string may be stored
      // inside the string object and change address when moved. The row of 400 x's is long enough
      // to follow.
      if ((plain && c.answer.size() > 100) || (room && ascii)) {
        // Taken over, not copied: no second copy of the answer to wipe.
        EXPECT_EQ(text.data(), buffer) << c.text;
      }
      // Finding no byte other than NUL means that the source is either empty or overwritten with
      // zeros, so no readable copy of an escaped answer stays in it.
      if (!plain) EXPECT_EQ(answer.find_first_not_of('\0'), std::string::npos);
    }
  }
}

// The page parses the escaped text back to the value it would have read from
// the UTF-8 text.
TEST(PageAnswerText, EscapedAnswerParsesToTheSameValue) {
  const std::string answers[] = {
      R"({"records":[{"title":"银行卡","note":"línea\nzwei","mark":"😀 ✓"}]})",
      R"("app_lock_wait:30")",
      "\"保险箱未解锁\"",
      R"(["\"quoted\"","\\","\u0001",")" + std::string(1000, 'z') + "ж\"]",
  };
  for (const std::string& original : answers) {
    // page_answer_text may take over or wipe its argument, so it works on a copy and original
    // stays intact for the comparison.
    std::string answer = original;
    const std::string text = page_answer_text(answer);
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x80;
    })) << original;
    EXPECT_EQ(nlohmann::json::parse(text), nlohmann::json::parse(original)) << original;
  }
}

// ---- running them on a shell ----------------------------------------------------

struct RecordingHandlers : DesktopShellHandlers {
  Status on_setup() override { return {}; }
  // The call is kept with its respond function and not answered, so a test decides when, and how
  // often, the core replies.
  void on_invoke(InvokeCall call) override { calls.push_back(std::move(call)); }
  void on_second_instance(std::vector<std::string>, std::string) override {}
  void on_global_shortcut(const Shortcut&, bool) override {}
  // Records that the core was asked; returning true holds the window open.
  bool on_close_requested(std::string_view label) override {
    close_requests.emplace_back(label);
    return keep_open;
  }
  void on_reopen() override {}
  void on_tray_menu(std::string_view) override {}
  void on_tray_icon(TrayClick) override {}

  std::vector<InvokeCall> calls;
  std::vector<std::string> close_requests;
  bool keep_open = false;
};

// "ok <json>" or "rejected <json>".
std::string text(const InvokeAnswer& answer) {
  return (answer.resolved ? "ok " : "rejected ") + answer.json;
}

class PageBridgeTest : public ::testing::Test {
 protected:
  PageBridgeTest() {
    for (std::string label : {"main", "other"}) shell_.windows[label].spec.label = label;
  }

  // The answers to one message from window `label`.
  std::vector<std::string> send(std::string_view message, std::string_view label = "main") {
    std::vector<std::string> answers;
    // The callback writes into this call's own vector, so send suits messages answered before
    // on_message returns; an answer given later would reach a vector that is gone.
    bridge_.on_message(label, message,
                       [&answers](InvokeAnswer answer) { answers.push_back(text(answer)); });
    return answers;
  }
  // The one answer to one message.
  std::string answer(std::string_view message, std::string_view label = "main") {
    auto answers = send(message, label);
    EXPECT_EQ(answers.size(), 1u) << message;
    return answers.empty() ? std::string() : answers.front();
  }

  FakeDesktopShell shell_;
  RecordingHandlers handlers_;
  // Declared last, so that the shell and the handlers it is given are built before it and
  // destroyed after it.
  PageBridge bridge_{shell_, handlers_};
};

TEST_F(PageBridgeTest, OperationsCallTheShellAndAnswerWhatItGives) {
  struct Case {
    std::string message;
    std::function<void(FakeDesktopShell&)> arrange;
    std::string expected_answer;
    // Shell calls in the order they were made; the refused requests expect none.
    std::vector<std::string> expected_journal;
  };
  const auto none = [](FakeDesktopShell&) {};
  const auto failing = [](std::string name) {
    // name is captured by value because the returned function runs after this call has ended.
    return [name](FakeDesktopShell& shell) { shell.failing.insert(name); };
  };
  // A failed operation is rejected with the shell's message, except that a clipboard that cannot
  // be read answers ok null, just as a dialog with no choice does. A window query picks one flag
  // out of the same window_state call.
  const Case cases[] = {
      {shell_message("clipboard.write_text", R"({"text":"秘密"})"),
       none,
       "ok null",
       {"write_clipboard_text"}},
      {shell_message("clipboard.write_text", R"({"text":"x"})"),
       failing("write_clipboard_text"),
       R"(rejected "write_clipboard_text failed")",
       {"write_clipboard_text"}},
      {shell_message("clipboard.read_text"),
       [](auto& s) { s.clipboard = "a\"b"; },
       R"(ok "a\"b")",
       {"request_clipboard_text"}},
      {shell_message("clipboard.read_text"),
       failing("request_clipboard_text"),
       "ok null",
       {"request_clipboard_text"}},
      {shell_message("dialog.open"), none, "ok null", {"show_open_panel"}},
      {shell_message("dialog.open"),
       [](auto& s) {
         // Two paths are chosen although the request did not ask for multiple, so the answer is
         // the first as a plain string, not an array.
         s.open_panel_choice = std::vector<std::string>{"/a", "/b"};
       },
       R"(ok "/a")",
       {"show_open_panel"}},
      {shell_message("dialog.open", R"({"multiple":true})"),
       [](auto& s) {
         s.open_panel_choice = std::vector<std::string>{"/a", "/b"};
       },
       R"(ok ["/a","/b"])",
       {"show_open_panel"}},
      {shell_message("dialog.save"), none, "ok null", {"show_save_panel"}},
      {shell_message("dialog.save"),
       [](auto& s) { s.save_panel_choice = "/h/导出.csv"; },
       R"(ok "/h/导出.csv")",
       {"show_save_panel"}},
      {shell_message("opener.open_url", R"({"url":"https://example.com"})"),
       none,
       "ok null",
       {"open_url https://example.com"}},
      {shell_message("opener.open_url", R"({"url":"https://example.com"})"),
       failing("open_url"),
       R"(rejected "open_url failed")",
       {"open_url https://example.com"}},
      {shell_message("window.hide"), none, "ok null", {"hide_window main"}},
      {shell_message("window.hide"),
       [](auto& s) { s.windows.erase("main"); },
       R"(rejected "no window main")",
       {"hide_window main"}},
      {shell_message("window.is_focused"),
       [](auto& s) { s.windows["main"].focused = true; },
       "ok true",
       {"window_state main"}},
      {shell_message("window.is_visible"), none, "ok false", {"window_state main"}},
      {shell_message("window.is_visible"),
       [](auto& s) { s.windows["main"].visible = true; },
       "ok true",
       {"window_state main"}},
      {shell_message("window.is_minimized"),
       [](auto& s) { s.windows["main"].minimized = true; },
       "ok true",
       {"window_state main"}},
      {shell_message("window.is_minimized"),
       failing("window_state"),
       R"(rejected "window_state failed")",
       {"window_state main"}},
      // answered first, then the page renewed on the loop's next turn
      {shell_message("window.renew_page", R"({"state":"app_locked","status":"已锁定"})"),
       none,
       "ok null",
       {"post_to_main_thread", "renew_page main app_locked 已锁定"}},
      // refused before the shell is asked anything
      {shell_message("window.minimize"), none, R"(rejected "not allowed")", {}},
      {shell_message("opener.open_url", R"({"url":"file:///etc"})"),
       none,
       R"(rejected "not allowed")",
       {}},
      {shell_message("clipboard.write_text"), none, R"(rejected "invalid text")", {}},
      {shell_message("app.version"), none, R"(rejected "not supported")", {}},
      {"{", none, R"(rejected "invalid message")", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A new shell and bridge for each case keep the journal and the arranged failures from
    // carrying over; handlers_ is shared, so the check after the loop covers the whole table.
    FakeDesktopShell shell;
    shell.windows["main"].spec.label = "main";
    c.arrange(shell);
    PageBridge bridge(shell, handlers_);
    std::vector<std::string> answers;
    bridge.on_message("main", c.message,
                      [&answers](InvokeAnswer answer) { answers.push_back(text(answer)); });
    EXPECT_EQ(answers, std::vector<std::string>{c.expected_answer});
    EXPECT_EQ(shell.journal(), c.expected_journal);
  }
  EXPECT_TRUE(handlers_.calls.empty());
}

TEST_F(PageBridgeTest, ClipboardTextRoundTrips) {
  EXPECT_EQ(answer(shell_message("clipboard.write_text", R"({"text":"pa\"ss 密码\n"})")),
            "ok null");
  // The shell gets the decoded text, with a real quote and newline; reading it back escapes them
  // again.
  EXPECT_EQ(shell_.clipboard, "pa\"ss 密码\n");
  EXPECT_EQ(answer(shell_message("clipboard.read_text")), R"(ok "pa\"ss 密码\n")");
}

TEST_F(PageBridgeTest, CommandCallsReachTheCoreAndAnswerOnce) {
  EXPECT_TRUE(send(R"({"kind":"invoke","command":"unlock","payload":{"p":"x"}})").empty());
  ASSERT_EQ(handlers_.calls.size(), 1u);
  InvokeCall& call = handlers_.calls.front();
  EXPECT_EQ(call.command, "unlock");
  EXPECT_EQ(call.payload, R"({"p":"x"})");
  EXPECT_FALSE(call.bytes_payload);

  // This vector lives to the end of the test, unlike the one inside send, because the answers come
  // after on_message has returned.
  std::vector<std::string> answers;
  bridge_.on_message("main", R"({"kind":"invoke","command":"x"})",
                     [&answers](InvokeAnswer answer) { answers.push_back(text(answer)); });
  ASSERT_EQ(handlers_.calls.size(), 2u);
  handlers_.calls.back().respond({true, "1"});
  // A call is settled by its first answer: this second one is dropped and does not reach the page.
  handlers_.calls.back().respond({false, R"("late")"});
  EXPECT_EQ(answers, std::vector<std::string>{"ok 1"});
  EXPECT_TRUE(shell_.journal().empty());
}

TEST_F(PageBridgeTest, CloseGoesAheadWhenNeitherCoreNorPageHoldsIt) {
  // False lets the close go ahead. The core was asked once, and with no listeners counted no event
  // goes to the page.
  EXPECT_FALSE(bridge_.on_close_requested("main"));
  EXPECT_EQ(handlers_.close_requests, std::vector<std::string>{"main"});
  EXPECT_TRUE(shell_.events().empty());
  // Nothing was asked of the page, so it may not close.
  EXPECT_EQ(answer(shell_message("window.destroy")), R"(rejected "not allowed")");
  EXPECT_TRUE(shell_.has_window("main"));
}

// Although the page listens, the core's wish to keep the window settles the request: no event is
// sent, and so the page gains no right to destroy the window.
TEST_F(PageBridgeTest, TheCoreDecidesFirst) {
  handlers_.keep_open = true;
  EXPECT_EQ(answer(shell_message("window.close_listeners", R"({"count":1})")), "ok null");
  EXPECT_TRUE(bridge_.on_close_requested("main"));
  EXPECT_TRUE(shell_.events().empty());
  EXPECT_EQ(answer(shell_message("window.destroy")), R"(rejected "not allowed")");
  EXPECT_TRUE(shell_.has_window("main"));
}

TEST_F(PageBridgeTest, AListeningPageIsAskedAndMayCloseOnce) {
  EXPECT_EQ(answer(shell_message("window.close_listeners", R"({"count":2})")), "ok null");
  // True here means that the window stays for now: the page has been sent the event and may finish
  // the close itself with window.destroy.
  EXPECT_TRUE(bridge_.on_close_requested("main"));
  const std::vector<std::pair<std::string, std::string>> asked = {
      {"window:close-requested", "null"}};
  EXPECT_EQ(shell_.events(), asked);

  // Another window cannot finish this window's close.
  EXPECT_EQ(answer(shell_message("window.destroy"), "other"), R"(rejected "not allowed")");
  EXPECT_TRUE(shell_.has_window("other"));

  EXPECT_EQ(answer(shell_message("window.destroy")), "ok null");
  EXPECT_FALSE(shell_.has_window("main"));
  EXPECT_EQ(shell_.journal().back(), "destroy_window main");
  bridge_.forget_window("main");
  // This is the bridge's own refusal and not the shell's "no window main", so the permission is
  // gone along with the window.
  EXPECT_EQ(answer(shell_message("window.destroy")), R"(rejected "not allowed")");
}

TEST_F(PageBridgeTest, ThePageStopsListening) {
  EXPECT_EQ(answer(shell_message("window.close_listeners", R"({"count":1})")), "ok null");
  // The count replaces the former one and is not added to it: 1 followed by 0 leaves no listener,
  // so the close goes ahead without asking the page.
  EXPECT_EQ(answer(shell_message("window.close_listeners", R"({"count":0})")), "ok null");
  EXPECT_FALSE(bridge_.on_close_requested("main"));

  // A window that is gone leaves no listeners behind for the next of its label.
  EXPECT_EQ(answer(shell_message("window.close_listeners", R"({"count":1})")), "ok null");
  bridge_.forget_window("main");
  // If the count of 1 outlived the window, this close would be held for a page that no longer
  // exists.
  EXPECT_FALSE(bridge_.on_close_requested("main"));
  EXPECT_TRUE(shell_.events().empty());
}

}  // namespace
}  // namespace quillmar
