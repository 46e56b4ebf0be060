// The shell's own commands through the headless backend, called from the workbench page.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "context/app_context.hpp"
#include "shell/core/shell_core.hpp"
#include "shell/headless/control.hpp"
#include "shell/headless/headless_state.hpp"

namespace corvane_windows::shell {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh headless session with one built app and a single window labelled "main";
// the size and title chosen here are the values the window queries below expect back.
class ShellCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset here and again in TearDown, so each test starts from an empty headless session and
    // leaves one behind for the next.
    headless::reset_session();
    // Set before the app is built; the app_local_data case in PathOperations expects exactly this
    // directory back.
    headless::set_local_data_dir("/data/com.corvane.tarvik.windows");
    auto built = build_app(create_app_builder(), build_app_context(AssetStore{}).value());
    ASSERT_TRUE(built);
    app = *built;
    WebviewWindowOptions options;
    options.label = "main";
    options.title = "Workbench";
    options.width = 1024;
    options.height = 700;
    options.url = WebviewUrl{WebviewUrl::Kind::app, "index.html"};
    ASSERT_TRUE(create_webview_window(app, options));
    ASSERT_TRUE(headless::set_webview_url("main", "bench://localhost/index.html"));
  }
  void TearDown() override { headless::reset_session(); }

  // Invokes as the main page and waits up to one second; a timeout fails the test through
  // EXPECT_TRUE and yields a default PageAnswer, so the caller's own checks then fail instead of
  // the test reading an empty optional.
  headless::PageAnswer call(std::string command, Json args = Json::object()) {
    auto answer = headless::invoke_from_page("main", std::move(command), std::move(args)).wait(1s);
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(headless::PageAnswer{});
  }

  AppHandle app;
};

TEST_F(ShellCommands, ApplicationQueriesAnswerThePackageIdentity) {
  struct Case {
    const char* command;
    Json value;
  };
  // Identity values the shell answers for this package; bundle_type answers JSON null, not an
  // error.
  const Case cases[] = {
      {"application.version", "0.5.0"},
      {"application.name", "Tarvik windows"},
      {"application.identifier", "com.corvane.tarvik.windows"},
      {"application.shell_version", "0.5.0"},
      {"application.bundle_type", nullptr},
      {"application.supports_multiple_windows", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto answer = call(c.command);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, c.value);
  }
  // The listener registered here is the only one, so the first emit yields exactly one page
  // delivery; once it is removed by the id it was given, a second emit leaves the count at one.
  auto id = call("application.register_listener", {{"event", "kernel:exit"}});
  ASSERT_TRUE(id.ok);
  ASSERT_TRUE(emit_to_webview(app, "main", "kernel:exit", Json{{"code", 0}}));
  EXPECT_EQ(headless::page_deliveries().size(), 1u);
  EXPECT_TRUE(call("application.remove_listener", {{"event", "kernel:exit"}, {"id", id.value}}).ok);
  ASSERT_TRUE(emit_to_webview(app, "main", "kernel:exit", Json{{"code", 0}}));
  EXPECT_EQ(headless::page_deliveries().size(), 1u);
}

TEST_F(ShellCommands, ClosingAResourceReleasesItOnce) {
  // The core gets the only strong reference; the weak_ptr observes when the core lets go of it
  // without keeping it alive.
  auto resource = std::make_shared<int>(5);
  std::weak_ptr<int> watch = resource;
  const std::uint64_t id = add_resource(app.state->core, std::move(resource));
  EXPECT_FALSE(watch.expired());

  EXPECT_EQ(call("resources.close", {{"id", id + 1}}).value,
            "resource " + std::to_string(id + 1) + " not found");
  // A fractional id names no resource either; the message prints it as JSON text, so an id of 3
  // would appear as 3.5.
  EXPECT_EQ(call("resources.close", {{"id", id + 0.5}}).value,
            "resource " + write_json(Json(id + 0.5)) + " not found");
  EXPECT_EQ(call("resources.close", {{"id", -1}}).value, "resource -1 not found");
  EXPECT_EQ(call("resources.close").value,
            "invalid args `id` for command `resources.close`: missing required key");
  // None of the refused closes above released the resource.
  EXPECT_FALSE(watch.expired());

  auto closed = call("resources.close", {{"id", id}});
  EXPECT_TRUE(closed.ok);
  EXPECT_TRUE(watch.expired());
  // A closed id is forgotten, so a second close fails with the same not-found text as an id that
  // never existed.
  auto again = call("resources.close", {{"id", id}});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.value, "resource " + std::to_string(id) + " not found");
}

// HOME drives home; the relative XDG_CONFIG_HOME is disregarded, so config falls back to
// $HOME/.config, and with XDG_CACHE_HOME unset the cache base is $HOME/.cache.
TEST_F(ShellCommands, PathOperations) {
  ::setenv("HOME", "/home/ada", 1);
  ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  ::unsetenv("XDG_CACHE_HOME");
  struct Case {
    const char* command;
    Json args;
    bool ok;
    Json value;
  };
  // Traced cases: join gives /x/y/../z, which normalizes to /x/z; resolve restarts at each
  // absolute part, so /etc then b/.. ends at /etc; extname drops the dot and gives a leading-dot
  // name none; resolve_directory normalizes x/../y to y under the cache base plus the identifier,
  // refuses absolute paths, and matches directory names case-sensitively.
  const Case cases[] = {
      {"path.normalize", {{"path", "a/./b/../c/"}}, true, "a/c"},
      {"path.normalize", {{"path", ""}}, true, "."},
      {"path.join", {{"paths", {"/x", "y/", "../z"}}}, true, "/x/z"},
      {"path.join",
       {{"paths", {"a", 1}}},
       false,
       "invalid args `paths` for command `path.join`: expected an array of strings"},
      {"path.resolve", {{"paths", {"/srv", "a", "/etc", "b/.."}}}, true, "/etc"},
      {"path.dirname", {{"path", "/a/b/c.txt"}}, true, "/a/b"},
      {"path.dirname", {{"path", "c.txt"}}, true, "."},
      {"path.dirname", {{"path", "/c"}}, true, "/"},
      {"path.basename", {{"path", "/a/b/c.tar.gz/"}}, true, "c.tar.gz"},
      {"path.extname", {{"path", "/a/c.tar.gz"}}, true, "gz"},
      {"path.extname", {{"path", "/a/.profile"}}, true, ""},
      {"path.extname", {{"path", "/a/Makefile"}}, true, ""},
      {"path.is_absolute", {{"path", "/a"}}, true, true},
      {"path.is_absolute", {{"path", "a"}}, true, false},
      {"path.is_absolute",
       {{"path", 3}},
       false,
       "invalid args `path` for command `path.is_absolute`: expected a string, found a number"},
      {"path.resolve_directory", {{"directory", "home"}}, true, "/home/ada"},
      {"path.resolve_directory", {{"directory", "config"}}, true, "/home/ada/.config"},
      {"path.resolve_directory",
       {{"directory", "app_cache"}, {"path", "x/../y"}},
       true,
       "/home/ada/.cache/com.corvane.tarvik.windows/y"},
      {"path.resolve_directory",
       {{"directory", "app_local_data"}},
       true,
       "/data/com.corvane.tarvik.windows"},
      {"path.resolve_directory",
       {{"directory", "home"}, {"path", "/etc"}},
       false,
       "path `/etc` must be relative to the base directory"},
      {"path.resolve_directory",
       {{"directory", "Home"}},
       false,
       "unknown base directory `Home`; expected home, config, data, local_data, cache, temp, "
       "app_config, app_data, app_local_data or app_cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    auto answer = call(c.command, c.args);
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.value, c.value);
  }
}

TEST_F(ShellCommands, WindowAndWebviewQueriesAnswerTheRecords) {
  EXPECT_EQ(call("window.inner_size").value, (Json{{"width", 1024}, {"height", 700}}));
  EXPECT_EQ(call("window.title").value, "Workbench");
  EXPECT_EQ(call("window.list").value, Json::array({"main"}));
  // A headless window reports no focus and sits at the origin.
  EXPECT_EQ(call("window.is_focused").value, false);
  EXPECT_EQ(call("window.inner_position").value, (Json{{"x", 0}, {"y", 0}}));
  EXPECT_EQ(call("window.title", {{"label", "nowhere"}}).value, "window `nowhere` not found");
  // An unsupported command answers its own text, unlike the unbuilt commands below, which answer
  // not found.
  EXPECT_EQ(call("window.tab_group").value, "window.tab_group is not supported on this platform");
  EXPECT_EQ(call("webview.list").value,
            Json::array({Json{{"label", "main"}, {"windowLabel", "main"}}}));
  // Granted but not built by this shell.
  for (const char* unbuilt :
       {"window.internal_toggle_maximize", "webview.internal_toggle_devtools", "image.size",
        "tray.create", "updater.check", "event.emit", "event.emit_to"}) {
    EXPECT_EQ(call(unbuilt).value, std::string("Command ") + unbuilt + " not found");
  }
}

}  // namespace
}  // namespace corvane_windows::shell
