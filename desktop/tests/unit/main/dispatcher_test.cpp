/*
 * Tests command dispatch through a fixture table shaped like the host's, whose rows pass argument
 * descriptors and a fake body to run_command. make_call builds an invoke whose responder stores
 * the answer in a shared optional, and DispatcherTest::call dispatches it, joins async tasks, then
 * reads that answer. Each fake body runs the caller guard first and only then records into the
 * global seen, which SetUp resets. Tests can therefore tell whether a body ran, which typed values
 * reached it, and which argument or guard error the caller got. The checks cover unknown names,
 * argument typing and order, managed state, and commands that run as tasks.
 */
#include "main/dispatcher.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "main/caller_guard.hpp"
#include "main/command_args.hpp"
#include "main_test_support.hpp"
#include "preview/preview_state.hpp"
#include "shell/core/shell_core.hpp"

namespace corvane_windows {
namespace {

namespace headless = shell::headless;

// What the fixture commands' bodies saw; reset per test.
struct Seen {
  // Counts bodies that got past the guard, so tests can show that a rejected call never reached
  // its body.
  int bodies = 0;
  std::string id;
  double x = 0, y = 0, width = 0, height = 0;
  bool visible = false;
  std::string url;
};
// Shared by all fake bodies; tests read it only after join_async_tasks, so no task is still
// writing it.
Seen seen;

// On a guard failure the guard's own status is the answer; on success seen is replaced whole,
// keeping the running count and clearing url.
Status fake_bounds(const shell::WebviewHandle& caller, shell::AppHandle, std::string id, double x,
                   double y, double width, double height, bool visible) {
  if (Status guard = ensure_workbench_caller(caller); !guard) return guard;
  // The url member is left empty, since bounds carry no address.
  seen = Seen{seen.bodies + 1, std::move(id), x, y, width, height, visible, {}};
  return {};
}

Result<std::string> fake_document(const shell::WebviewHandle& caller,
                                  std::shared_ptr<preview::Documents> documents, std::string html) {
  // The guard's error is moved into the string result so the page gets the same text as from the
  // Status bodies.
  if (Status guard = ensure_workbench_caller(caller); !guard) return std::move(guard).take_error();
  ++seen.bodies;
  // fetch_add returns the value before the increment, so the first document is "document-0" and
  // the next "document-1".
  const std::uint64_t id = documents->next_id.fetch_add(1);
  (*documents->entries.lock())->emplace("document-" + std::to_string(id), std::move(html));
  return "document-" + std::to_string(id);
}

Status fake_open(const shell::WebviewHandle& caller, shell::AppHandle, std::string id,
                 std::string url) {
  if (Status guard = ensure_workbench_caller(caller); !guard) return guard;
  ++seen.bodies;
  seen.id = std::move(id);
  seen.url = std::move(url);
  return {};
}

// A table shaped like the host's, with bodies that record what reached them.
constexpr std::array<CommandRow, 3> fixture_table = {{
    {"preview_open", CommandRun::task,
     [](shell::Invoke& invoke) {
       // A task row: the dispatcher returns at once and the task takes the arguments itself, so an
       // argument error is answered from the task.
       run_command(invoke, fake_open, AppArg{}, StringArg{"id"}, StringArg{"url"});
     }},
    {"preview_bounds", CommandRun::in_call,
     [](shell::Invoke& invoke) {
       // The descriptors follow fake_bounds' parameters after the caller; AppArg reads nothing
       // from JSON, and the first descriptor that fails in this order is the key the rejection
       // names.
       run_command(invoke, fake_bounds, AppArg{}, StringArg{"id"}, NumberArg{"x"}, NumberArg{"y"},
                   NumberArg{"width"}, NumberArg{"height"}, BoolArg{"visible"});
     }},
    {"preview_document", CommandRun::in_call,
     [](shell::Invoke& invoke) {
       // StateArg hands the body the Documents object managed on the app; without one, the shell's
       // error is the answer and the body never runs.
       run_command(invoke, fake_document, StateArg<preview::Documents>{}, StringArg{"html"});
     }},
}};

struct Answer {
  bool ok = false;
  Json value;
};

// An invoke from the web view `caller` whose answer lands in `answer`.
struct PendingCall {
  // Shared with the responder's lambda, which may run on a task thread after dispatch returns, so
  // both write and read the same slot.
  std::shared_ptr<std::optional<Answer>> answer = std::make_shared<std::optional<Answer>>();
  shell::Invoke invoke;
};

PendingCall make_call(const shell::AppHandle& app, const shell::WebviewHandle& caller,
                      std::string command, Json args) {
  PendingCall call;
  call.invoke.command = command;
  call.invoke.args = std::move(args);
  call.invoke.webview = caller;
  call.invoke.app = app;
  // The responder is given the command name, which appears in argument rejections as "for command
  // `…`".
  call.invoke.responder = std::make_shared<shell::InvokeResponder>(
      std::move(command), [answer = call.answer](bool ok, Json value) {
        *answer = Answer{ok, std::move(value)};
      });
  return call;
}

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seen = Seen{};
    // Documents is managed here so preview_document finds its state;
    // AMissingStateIsTheShellsAnswer rebuilds the app without it.
    app = start_headless_app([](shell::AppBuilder& builder) {
      shell::manage_state(builder, std::make_shared<preview::Documents>());
    });
    // Thread mode runs task commands on real threads, which is why every call joins before it
    // reads answers or seen.
    headless::set_async_mode(headless::AsyncMode::thread);
    main = open_webview(app, "main");
    // Pointing main at the app page lets the guard admit it, so tests reach the bodies.
    ASSERT_TRUE(headless::set_webview_url("main", "bench://localhost/index.html"));
  }
  // Joining here keeps any task from outliving the test and writing seen during the next one.
  void TearDown() override { headless::join_async_tasks(); }

  // Dispatches through the fixture table and answers (recognised, answer).
  std::pair<bool, std::optional<Answer>> call(const shell::WebviewHandle& caller,
                                              const std::string& command, Json args) {
    PendingCall pending = make_call(app, caller, command, std::move(args));
    // The return value only says whether the table knew the name; the answer arrives through the
    // responder.
    const bool recognised = dispatch_from(fixture_table, std::move(pending.invoke));
    headless::join_async_tasks();
    // The optional stays empty if no answer was given.
    return {recognised, *pending.answer};
  }

  shell::AppHandle app;
  shell::WebviewHandle main;
};

// The shell's argument rejection names the key and the command.
bool names_argument(const Json& answer, const std::string& key, const std::string& command) {
  const std::string prefix = "invalid args `" + key + "` for command `" + command + "`";
  // rfind with position 0 can only match at the start, so this is a prefix test.
  return answer.is_string() && answer.get<std::string>().rfind(prefix, 0) == 0;
}

Json bounds_args() {
  // x has a fraction and y is an integer, so both kinds of JSON number reach the double
  // parameters.
  return Json{{"id", "browser-one"}, {"x", 10.5},     {"y", 20},
              {"width", 300},        {"height", 200}, {"visible", true}};
}

TEST_F(DispatcherTest, HostTableIsGroupedByNameLength) {
  // Checks only that name lengths never decrease from one row to the next.
  const auto table = host_commands();
  for (std::size_t i = 1; i < table.size(); ++i) {
    EXPECT_LE(table[i - 1].name.size(), table[i].name.size()) << table[i].name;
  }
}

TEST_F(DispatcherTest, UnknownNamesAreLeftToTheShell) {
  // close_login is granted to the page but has no handler; the others are near misses.
  for (const char* name : {"close_login", "agent_sen_", "open_logiN", "PREVIEW_OPEN",
                           " preview_open", "preview_open ", "preview_", ""}) {
    PendingCall pending = make_call(app, main, name, Json::object());
    EXPECT_FALSE(dispatch_command(std::move(pending.invoke))) << name;
    PendingCall from_table = make_call(app, main, name, Json::object());
    EXPECT_FALSE(dispatch_from(fixture_table, std::move(from_table.invoke))) << name;
  }
  EXPECT_EQ(seen.bodies, 0);
}

TEST_F(DispatcherTest, ClosingLoginThroughTheShellIsNotFound) {
  const headless::PageCall call = headless::invoke_from_page("main", "close_login", Json::object());
  // Goes through the shell's own page path and waits up to five seconds for its answer.
  const std::optional<headless::PageAnswer> answer = call.wait(std::chrono::seconds(5));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->value, "Command close_login not found");
}

TEST_F(DispatcherTest, TakesTypedArgumentsInOrder) {
  const auto [recognised, answer] = call(main, "preview_bounds", bounds_args());
  EXPECT_TRUE(recognised);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok) << answer->value;
  // A body that returns a successful Status answers JSON null.
  EXPECT_EQ(answer->value, nullptr);
  EXPECT_EQ(seen.bodies, 1);
  EXPECT_EQ(seen.id, "browser-one");
  EXPECT_EQ(seen.x, 10.5);
  EXPECT_EQ(seen.y, 20.0);  // an integer JSON number arrives as that number
  EXPECT_EQ(seen.width, 300.0);
  EXPECT_TRUE(seen.visible);
}

TEST_F(DispatcherTest, IgnoresExtraMembers) {
  Json args = bounds_args();
  args["extra"] = Json{{"deep", Json::array({1, 2})}};
  // "X" differs from "x" only in case and is ignored like any other extra member, so x keeps its
  // value.
  args["X"] = "not x";
  const auto [recognised, answer] = call(main, "preview_bounds", args);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok) << answer->value;
  EXPECT_EQ(seen.x, 10.5);
}

struct BadArgsCase {
  const char* name;
  Json args;
  const char* key;  // the argument the rejection names
};

TEST_F(DispatcherTest, AnArgumentThatCannotBeTakenStopsTheCall) {
  // Each case breaks one argument of an otherwise valid set, except the last, which breaks two.
  const std::vector<BadArgsCase> cases = {
      {"x as a string",
       [] {
         Json a = bounds_args();
         a["x"] = "10";
         return a;
       }(),
       "x"},
      {"visible as a number",
       [] {
         Json a = bounds_args();
         a["visible"] = 1;
         return a;
       }(),
       "visible"},
      {"id as null",
       [] {
         Json a = bounds_args();
         a["id"] = nullptr;
         return a;
       }(),
       "id"},
      {"height missing",
       [] {
         Json a = bounds_args();
         a.erase("height");
         return a;
       }(),
       "height"},
      // The first failing argument in row order is the one named.
      {"y and width wrong",
       [] {
         Json a = bounds_args();
         a["width"] = false;
         a.erase("y");
         return a;
       }(),
       "y"},
  };
  for (const BadArgsCase& c : cases) {
    const auto [recognised, answer] = call(main, "preview_bounds", c.args);
    EXPECT_TRUE(recognised) << c.name;
    ASSERT_TRUE(answer) << c.name;
    EXPECT_FALSE(answer->ok) << c.name;
    ASSERT_TRUE(answer->value.is_string()) << c.name;
    EXPECT_TRUE(names_argument(answer->value, c.key, "preview_bounds"))
        << c.name << ": " << answer->value;
  }
  EXPECT_EQ(seen.bodies, 0);
}

TEST_F(DispatcherTest, ArgumentsAreTakenBeforeTheGuardRuns) {
  // This web view's label fails the guard, yet a missing argument is reported first.
  const shell::WebviewHandle preview = open_webview(app, "browser-preview-1");
  Json args = bounds_args();
  args.erase("x");
  const auto [recognised, answer] = call(preview, "preview_bounds", args);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_TRUE(names_argument(answer->value, "x", "preview_bounds")) << answer->value;

  // With every argument there, the same caller meets the guard.
  const auto [again, guarded] = call(preview, "preview_bounds", bounds_args());
  ASSERT_TRUE(guarded);
  // The guard's text reaches the page unchanged.
  EXPECT_EQ(guarded->value, caller_not_main_window);
  EXPECT_EQ(seen.bodies, 0);
}

TEST_F(DispatcherTest, ManagedStatesAndValuesReachTheBody) {
  const auto [recognised, answer] = call(main, "preview_document", Json{{"html", "<p>hi</p>"}});
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok) << answer->value;
  EXPECT_EQ(answer->value, "document-0");
  const auto [again, second] = call(main, "preview_document", Json{{"html", "<p>2</p>"}});
  EXPECT_EQ(second->value, "document-1");
}

TEST_F(DispatcherTest, AMissingStateIsTheShellsAnswer) {
  // Replaces the fixture's app with one that manages nothing, reopening main on it.
  app = start_headless_app();  // nothing managed
  main = open_webview(app, "main");
  ASSERT_TRUE(headless::set_webview_url("main", "bench://localhost/index.html"));
  const auto [recognised, answer] = call(main, "preview_document", Json{{"html", "x"}});
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  // The shell's message names the missing state by its fully qualified type.
  EXPECT_NE(answer->value.get<std::string>().find("corvane_windows::preview::Documents"),
            std::string::npos)
      << answer->value;
  EXPECT_EQ(seen.bodies, 0);
}

TEST_F(DispatcherTest, TaskCommandsAnswerFromTheirTask) {
  // The dispatcher returns at once; the task then takes the arguments itself.
  PendingCall missing_url = make_call(app, main, "preview_open", Json{{"id", "browser-one"}});
  std::shared_ptr<std::optional<Answer>> answer = missing_url.answer;
  EXPECT_TRUE(dispatch_from(fixture_table, std::move(missing_url.invoke)));
  // Only after the join has the task given its answer.
  headless::join_async_tasks();
  ASSERT_TRUE(*answer);
  EXPECT_FALSE((*answer)->ok);
  EXPECT_TRUE(names_argument((*answer)->value, "url", "preview_open")) << (*answer)->value;
  EXPECT_EQ(seen.bodies, 0);

  const auto [recognised, opened] =
      call(main, "preview_open", Json{{"id", "browser-one"}, {"url", "https://example.com/"}});
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->ok) << opened->value;
  EXPECT_EQ(seen.url, "https://example.com/");
}

}  // namespace
}  // namespace corvane_windows
