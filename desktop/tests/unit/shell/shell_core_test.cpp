// The shell's command intake and argument texts, driven through the headless backend.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "shell/core/shell_core.hpp"
#include "shell/headless/control.hpp"
#include "shell/headless/headless_state.hpp"

namespace corvane_windows::shell {
namespace {

using namespace std::chrono_literals;

// Only the command name and arguments are filled in; the remaining fields stay empty or null,
// which is all the argument readers below need to produce their values and texts.
Invoke invoke_with(std::string command, Json args) {
  return Invoke{std::move(command), std::move(args), {}, {}, nullptr, std::nullopt};
}

// Each reader returns the value or an error text naming key, command, expected type and found
// type; a missing key gets its own text.
TEST(CommandArgs, AnswerValueOrTextNamingKeyAndCommand) {
  Invoke invoke = invoke_with(
      "preview_bounds",
      Json{{"x", "1"}, {"width", 40}, {"height", 2.5}, {"visible", true}, {"id", "browser-1"}});
  EXPECT_EQ(*command_arg_string(invoke, "id"), "browser-1");
  EXPECT_EQ(*command_arg_number(invoke, "width"), 40.0);  // an integer is a number
  EXPECT_EQ(*command_arg_number(invoke, "height"), 2.5);
  EXPECT_TRUE(*command_arg_bool(invoke, "visible"));

  // The string "1" is not coerced to a number.
  EXPECT_EQ(command_arg_number(invoke, "x").error(),
            "invalid args `x` for command `preview_bounds`: expected a number, found a string");
  EXPECT_EQ(command_arg_string(invoke, "width").error(),
            "invalid args `width` for command `preview_bounds`: expected a string, found a "
            "number");
  EXPECT_EQ(command_arg_bool(invoke, "id").error(),
            "invalid args `id` for command `preview_bounds`: expected a boolean, found a string");
  EXPECT_EQ(command_arg_number(invoke, "y").error(),
            "invalid args `y` for command `preview_bounds`: missing required key");
}

// type_path is the name the managed-state texts print; value 7 lets a lookup prove it got this
// instance back.
struct Granted {
  static constexpr const char* type_path = "test::Granted";
  int value = 7;
};
// Never registered, so its lookup exercises the missing-state error.
struct NeverManaged {
  static constexpr const char* type_path = "test::NeverManaged";
};

// The handler records every command that reaches it and answers in three ways: close_login
// declines, agent_stop is accepted without an answer, and anything else resolves with "handled "
// plus the command name. No page address is set here; each test sets its own.
class IntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    headless::reset_session();
    AppBuilder builder = create_app_builder();
    manage_state(builder, std::make_shared<Granted>());
    set_command_handler(builder, [this](Invoke invoke) {
      handled.push_back(invoke.command);
      // Declining makes the shell answer "Command close_login not found", as the access cases
      // expect.
      if (invoke.command == "close_login") return false;
      if (invoke.command == "agent_stop") return true;  // drops the invoke unanswered
      invoke_resolve(invoke, "handled " + invoke.command);
      return true;
    });
    auto built = headless::build_app_without_context(std::move(builder));
    ASSERT_TRUE(built);
    app = *built;
    WebviewWindowOptions options;
    options.label = "main";
    options.url = WebviewUrl{WebviewUrl::Kind::app, "index.html"};
    ASSERT_TRUE(create_webview_window(app, options));
  }
  void TearDown() override { headless::reset_session(); }

  // The label picks which web view sends the call, so child web views can be tested as callers
  // too.
  headless::PageAnswer call(std::string command, Json args = Json::object(),
                            std::string label = "main") {
    auto answer = headless::invoke_from_page(label, std::move(command), std::move(args)).wait(1s);
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(headless::PageAnswer{});
  }

  AppHandle app;
  std::vector<std::string> handled;
};

TEST_F(IntakeTest, AccessCheckByCommandLabelAndPage) {
  struct Case {
    const char* label;
    const char* page;
    const char* command;
    bool ok;
    const char* answer;
  };
  const Case cases[] = {
      {"main", "bench://localhost/index.html", "agent_start", true, "handled agent_start"},
      {"main", "bench://localhost/deep/path?q=1#x", "preview_open", true, "handled preview_open"},
      // Nothing of ours serves bench.localhost over http(s): whatever answers there is not local.
      {"main", "https://bench.localhost:8443/x", "agent_send", false,
       "Command agent_send not allowed by ACL"},
      {"main", "http://bench.localhost/", "restart_app", false,
       "Command restart_app not allowed by ACL"},
      {"main", "bench://localhost/", "agent_start ", false,
       "Command agent_start  not allowed by ACL"},
      {"main", "bench://localhost/", "dialog.message", false,
       "Command dialog.message not allowed by ACL"},
      {"main", "bench://localhost/", "dialog.save", false,
       "Command dialog.save not allowed by ACL"},
      {"main", "bench://localhost/", "webview.set_position", false,
       "Command webview.set_position not allowed by ACL"},

      {"main", "bench://localhost/", "close_login", false, "Command close_login not found"},
      {"main", "bench://localhost/", "Agent_Start", false,
       "Command Agent_Start not allowed by ACL"},
      {"main", "bench://localhost/", "window.set_size", false,
       "Command window.set_size not allowed by ACL"},
      {"main", "bench://other/", "agent_start", false, "Command agent_start not allowed by ACL"},
      {"main", "http://localhost/", "agent_start", false, "Command agent_start not allowed by ACL"},
      {"main", "https://example.com/", "event.listen", false,
       "Command event.listen not allowed by ACL"},
      {"browser-1234", "bench://localhost/", "agent_start", false,
       "Command agent_start not allowed by ACL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.page + " " + c.command);
    // Cleared per case so the check below sees only this call's effect on the handler.
    handled.clear();
    std::string label = c.label;
    // A non-main label gets a child web view under the main window the first time it is needed;
    // the record check avoids creating it twice.
    if (label != "main" && !headless::webview_record(label)) {
      auto main = get_webview_window(app, "main");
      ChildWebviewOptions child;
      child.label = label;
      ASSERT_TRUE(create_child_webview(app, main->window, child));
    }
    ASSERT_TRUE(headless::set_webview_url(label, c.page));
    auto answer = call(c.command, Json::object(), label);
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.value, c.answer);
    // A refusal must stop the call before the handler; every other answer, including close_login's
    // not found, must have passed through it.
    bool refused = std::string(c.answer).ends_with("not allowed by ACL");
    EXPECT_EQ(handled.empty(), refused);
  }
}

TEST_F(IntakeTest, UnreadablePageIsRefused) {
  // When the page address cannot be read, the check refuses instead of letting the call through.
  headless::set_webview_url_error("main", "web view is loading");
  EXPECT_EQ(call("agent_start").value, "Command agent_start not allowed by ACL");
}

TEST_F(IntakeTest, DroppedInvokeIsAnsweredOnceByTheShell) {
  // The handler kept agent_stop without answering; the shell then answers it with a failure of its
  // own so the page is not left waiting.
  auto answer = call("agent_stop");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "Command agent_stop ended without an answer");

  // A responder answers once: the first call to answer returns true and a later one returns false.
  auto responder = std::make_shared<InvokeResponder>("x", [](bool, Json) {});
  EXPECT_TRUE(responder->answer(true, 1));
  EXPECT_FALSE(responder->answer(false, "late"));

  // A call whose command ends the process (here: the headless restart) is never answered.
  int sent = 0;
  // The responder is destroyed while RestartRequested unwinds; its callback must not run, so sent
  // stays 0.
  try {
    auto restarting =
        std::make_shared<InvokeResponder>("restart_app", [&sent](bool, Json) { ++sent; });
    throw headless::RestartRequested();
  } catch (const headless::RestartRequested&) {
  }
  EXPECT_EQ(sent, 0);
}

TEST_F(IntakeTest, ManagedStateByType) {
  // Lookup is by type: the registered instance comes back, and an unregistered type yields a text
  // naming its type_path and when registration must happen.
  auto granted = managed_state<Granted>(app);
  ASSERT_TRUE(granted);
  EXPECT_EQ((*granted)->value, 7);
  EXPECT_EQ(managed_state<NeverManaged>(app).error(),
            "state not managed for type `test::NeverManaged`; it must be registered with "
            "manage_state before the app is built");
}

TEST(ManagedStateDeathTest, SecondRegistrationOfATypeIsFatal) {
  // Registering the same type twice on one builder ends the process with a message naming the
  // type.
  EXPECT_DEATH(
      {
        AppBuilder builder = create_app_builder();
        manage_state(builder, std::make_shared<Granted>());
        manage_state(builder, std::make_shared<Granted>());
      },
      "state for type `test::Granted` is already managed");
}

TEST_F(IntakeTest, UnlistenWithAnIdThatNamesNoListenerRemovesNothing) {
  auto listening = call("event.listen", Json{{"event", "kernel:exit"}});
  ASSERT_TRUE(listening.ok);
  // The listener's id comes back as a number; the probes below are ids no listener has:
  // fractional, negative, and far outside any counter's range.
  const double id = listening.value.get<double>();
  for (const Json& other : {Json(id + 0.5), Json(-1), Json(-0.5), Json(1e300), Json(-1e300)}) {
    // Unlisten answers ok with null even when nothing is removed, and the one real listener still
    // receives the emit below.
    auto unlisten = call("event.unlisten", Json{{"event", "kernel:exit"}, {"id", other}});
    EXPECT_TRUE(unlisten.ok) << other;
    EXPECT_TRUE(unlisten.value.is_null()) << other;
  }
  ASSERT_TRUE(emit_to_webview(app, "main", "kernel:exit", Json::object()));
  EXPECT_EQ(headless::page_deliveries().size(), 1u);
}

TEST_F(IntakeTest, EventNamesAreCheckedBeforeAListenerIsKept) {
  const std::string refusal =
      "invalid args `event` for command `event.listen`: an event name is 1 to 256 bytes of ASCII "
      "letters, digits, \"-\", \"/\", \":\" and \"_\"";
  struct Case {
    std::string name;
    bool accepted;
  };
  // Accepted: 1 to 256 bytes from the allowed set. Refused: empty, 257 bytes, 64 << 20 =
  // 67,108,864 bytes, a space, a dot, the two-byte UTF-8 for é, and an embedded NUL, which the
  // four-byte string keeps by giving its length.
  const std::vector<Case> cases = {
      {"kernel:exit", true},          {"Az09-/:_", true},
      {std::string(256, 'e'), true},  {"", false},
      {std::string(257, 'e'), false}, {std::string(64 << 20, 'e'), false},
      {"kernel exit", false},         {"kernel.exit", false},
      {"caf\u00e9", false},           {std::string("nul\0", 4), false},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name.substr(0, 40));
    auto listening = call("event.listen", Json{{"event", item.name}});
    EXPECT_EQ(listening.ok, item.accepted) << listening.value;
    if (!item.accepted) {
      EXPECT_EQ(listening.value, refusal);
    }
    // Unlisten validates the name the same way, succeeding only for accepted names. The three
    // accepted listens take ids 1 to 3, so the listen after the loop answers 4.
    auto unlisten = call("event.unlisten", Json{{"event", item.name}, {"id", 1}});
    EXPECT_EQ(unlisten.ok, item.accepted) << unlisten.value;
  }
  // Only the three accepted names took a listener id.
  EXPECT_EQ(call("event.listen", Json{{"event", "kernel:exit"}}).value, 4);
}

// A page's messages may wait before they are taken; a listener asked for by a document that a
// new load has replaced meanwhile would hand the new one events it never asked for.
TEST_F(IntakeTest, AListenerAskedForByAReplacedDocumentIsNotKept) {
  // The document number marks each load of a page; a started load must change it, which the check
  // below confirms before the cases rely on it.
  ShellCore& core = app.state->core;
  const std::optional<WebviewHandle> main = get_webview(app, "main");
  ASSERT_TRUE(main);
  const std::uint64_t first_document = page_document(core, main->id);
  headless::page_load("main", "bench://localhost/index.html", PageLoadEvent::started);
  const std::uint64_t second_document = page_document(core, main->id);
  EXPECT_NE(first_document, second_document);
  struct Case {
    const char* name;
    std::optional<std::uint64_t> document;
    bool kept;
  };
  // A listen tagged with the replaced document is refused; one tagged with the current document,
  // or with none, is kept.
  const Case cases[] = {
      {"asked by the replaced document", first_document, false},
      {"asked by the current document", second_document, true},
      {"no document given", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::pair<bool, Json>> answer;
    auto responder = std::make_shared<InvokeResponder>(
        "event.listen", [&answer](bool ok, Json value) { answer.emplace(ok, std::move(value)); });
    // The refused case uses its own event name so that listeners kept by the other cases cannot
    // sway its emptiness check.
    const std::string event = std::string("probe:") + (c.kept ? "kept" : "gone");
    // Called on intake directly instead of from the page so the Invoke can carry a chosen
    // document; the answer is already set when intake returns.
    intake_invoke(core, Invoke{"event.listen", Json{{"event", event}}, *main, app, responder,
                               *parse_url("bench://localhost/index.html"), c.document});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->first, c.kept) << answer->second;
    if (!c.kept) {
      EXPECT_EQ(answer->second, "the page that asked for the listener is gone");
    }
    EXPECT_EQ(page_listeners(core, main->id, event).empty(), !c.kept);
  }
}

TEST_F(IntakeTest, EventsReachOnlyRegisteredListenersUntilTheNextLoad) {
  auto first = call("event.listen", Json{{"event", "kernel:exit"}});
  auto second = call("event.listen", Json{{"event", "kernel:exit"}});
  ASSERT_TRUE(first.ok);
  ASSERT_TRUE(second.ok);
  EXPECT_NE(first.value, second.value);
  EXPECT_EQ(call("event.listen", Json{{"event", 3}}).value,
            "invalid args `event` for command `event.listen`: expected a string, found a number");

  // Two listeners on kernel:exit give two deliveries; kernel:message has no listener here and adds
  // none.
  ASSERT_TRUE(emit_to_webview(app, "main", "kernel:exit", Json{{"generation", 1}}));
  ASSERT_TRUE(emit_to_webview(app, "main", "kernel:message", Json{{"line", "x"}}));
  auto deliveries = headless::page_deliveries();
  ASSERT_EQ(deliveries.size(), 2u);
  // The delivery wraps event name, listener id and payload; deliveries[0] belongs to the first
  // listener.
  EXPECT_EQ(deliveries[0].detail, R"({"event":"kernel:exit","id":)" + first.value.dump() +
                                      R"(,"payload":{"generation":1}})");

  // A serialised payload reaches each listener as written, not serialised again.
  const std::string text = R"({"z": 1, "a":"\u00e9"})";
  ASSERT_TRUE(emit_to_webview_text(app, "main", "kernel:exit", text));
  deliveries = headless::page_deliveries();
  ASSERT_EQ(deliveries.size(), 4u);
  EXPECT_EQ(deliveries[3].detail,
            R"({"event":"kernel:exit","id":)" + second.value.dump() + ",\"payload\":" + text + "}");
  const headless::EmittedEvent emitted = headless::emitted_events().back();
  EXPECT_EQ(emitted.payload_json, text);
  EXPECT_EQ(emitted.payload, (Json{{"z", 1}, {"a", "\u00e9"}}));

  auto unlisten = call("event.unlisten", Json{{"event", "kernel:exit"}, {"id", first.value}});
  EXPECT_TRUE(unlisten.ok);
  EXPECT_TRUE(unlisten.value.is_null());
  // Only the second listener remains, so one delivery: 4 to 5.
  ASSERT_TRUE(emit_to_webview(app, "main", "kernel:exit", Json::object()));
  EXPECT_EQ(headless::page_deliveries().size(), 5u);

  // A new load drops the page's listeners, so this emit reaches no one; the emit record still
  // counts it, five emits in all, including kernel:message.
  headless::page_load("main", "bench://localhost/index.html", PageLoadEvent::started);
  ASSERT_TRUE(emit_to_webview(app, "main", "kernel:exit", Json::object()));
  EXPECT_EQ(headless::page_deliveries().size(), 5u);
  EXPECT_EQ(headless::emitted_events().size(), 5u);

  // An unknown label fails both emit forms with the same text.
  EXPECT_EQ(emit_to_webview(app, "nobody", "kernel:exit", Json::object()).error(),
            "web view `nobody` not found");
  EXPECT_EQ(emit_to_webview_text(app, "nobody", "kernel:exit", "{}").error(),
            "web view `nobody` not found");
}

}  // namespace
}  // namespace corvane_windows::shell
