#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/caller_guard.hpp"
#include "preview_test_support.hpp"

namespace corvane_windows::preview {
namespace {

using PreviewOpen = PreviewTest;

TEST_F(PreviewOpen, OpensAHiddenChildOfTheMainWindow) {
  open_preview("browser-one", "HTTPS://Example.COM");
  const std::optional<headless::WebviewRecord> view = headless::webview_record("browser-one");
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->child);
  EXPECT_EQ(view->window_id, headless::window_record("main")->id);
  EXPECT_EQ(view->url, "https://example.com/");  // the normalised address
  EXPECT_EQ(view->data_directory, std::filesystem::path("/tmp/preview-test-data/browser-profile"));
  EXPECT_FALSE(view->focus_on_create);
  EXPECT_FALSE(view->visible);
  EXPECT_EQ(std::vector<double>({view->x, view->y, view->width, view->height}),
            std::vector<double>({0, 0, 1, 1}));
  EXPECT_EQ(views(), (std::unordered_map<std::string, bool>{{"browser-one", false}}));

  // Its hooks: the address rule, no new windows, no downloads.
  EXPECT_EQ(headless::navigation("browser-one", *parse_url("https://example.org/")), true);
  EXPECT_EQ(headless::navigation("browser-one", *parse_url("file:///etc/hosts")), false);
  EXPECT_EQ(headless::navigation("browser-one", *parse_url("http://bench.localhost/")), false);
  EXPECT_EQ(headless::new_window("browser-one", *parse_url("https://example.org/")),
            shell::NewWindowAnswer::deny);
  EXPECT_EQ(headless::download("browser-one", *parse_url("https://example.org/a.zip")), false);
}

TEST_F(PreviewOpen, ReportsEveryLoadToTheMainPage) {
  open_preview("browser-one");
  open_preview("browser-two");
  ASSERT_TRUE(
      headless::page_load("browser-one", "https://example.com/", shell::PageLoadEvent::started));
  ASSERT_TRUE(
      headless::page_load("browser-one", "https://example.com/#x", shell::PageLoadEvent::finished));
  ASSERT_TRUE(
      headless::page_load("browser-two", "https://b.example/", shell::PageLoadEvent::started));
  std::vector<std::string> seen;
  for (const headless::EmittedEvent& event : headless::emitted_events()) {
    EXPECT_EQ(event.label, "main");
    EXPECT_EQ(event.event, "preview:state");
    seen.push_back(event.payload_json);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"({"id":"browser-one","loading":true,"url":"https://example.com/"})",
                      R"({"id":"browser-one","loading":false,"url":"https://example.com/#x"})",
                      R"({"id":"browser-two","loading":true,"url":"https://b.example/"})",
                  }));
  // A main page that is gone costs the hook nothing.
  headless::fail_operation("emit_to_webview", "no such web view");
  EXPECT_TRUE(
      headless::page_load("browser-one", "https://example.com/", shell::PageLoadEvent::started));
}

TEST_F(PreviewOpen, TheFirstFailingStepAnswersAndNothingIsCreated) {
  const std::string bad_id(invalid_preview_id);
  const std::string refused(browser_address_refused);
  struct Case {
    const char* name;
    std::string id;
    std::string url;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"bad identifier and bad address", "browser_x", "file:///x", bad_id},
      {"bad identifier", "Browser-abc", "https://example.com/", bad_id},
      {"unparseable address", "browser-new", "example.com", std::string(invalid_browser_address)},
      {"refused address", "browser-new", "http://user@example.com/", refused},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(preview_open(main, app, c.id, c.url)), c.error) << c.name;
  }
  // Four previews: the address is still tested before the count.
  for (const char* id : {"browser-1", "browser-2", "browser-3", "browser-4"}) open_preview(id);
  EXPECT_EQ(error_of(preview_open(main, app, "browser-5", "ftp://example.com/")), refused);
  EXPECT_EQ(error_of(preview_open(main, app, "browser-5", "https://example.com/")),
            too_many_previews);
  EXPECT_FALSE(headless::webview_record("browser-5"));
  EXPECT_EQ(views().size(), 4U);
}

TEST_F(PreviewOpen, TheLimitCountsEveryWebViewWithThePrefix) {
  open_preview("browser-1");
  open_preview("browser-2");
  open_window("browser-in-a-window");  // another window, same prefix: counted
  open_window("browser");              // too short to count
  open_window("cloud-0123");
  open_preview("browser-4");  // the fourth opens while three exist
  EXPECT_EQ(error_of(preview_open(main, app, "browser-5", "https://example.com/")),
            too_many_previews);
  // Closing one makes room again.
  ASSERT_TRUE(preview_close(main, app, "browser-1"));
  open_preview("browser-5");
}

TEST_F(PreviewOpen, RefusedBeforeTheWebViewExists) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a caller other than the main page",
       [] { ASSERT_TRUE(headless::set_webview_url("main", "https://example.com/")); },
       std::string(caller_not_workbench_document)},
      {"no main window", [] { headless::fail_operation("get_window", "none"); },
       std::string(workbench_window_closed)},
      {"no local data directory",
       [] { headless::fail_operation("app_local_data_dir", "No home directory (os error 2)"); },
       "No home directory (os error 2)"},
      {"the shell cannot add it",
       [] { headless::fail_operation("create_child_webview", "the window is being destroyed"); },
       "the window is being destroyed"},
  };
  for (const Case& c : cases) {
    c.arrange();
    EXPECT_EQ(error_of(preview_open(main, app, "browser-one", "https://example.com/")), c.error)
        << c.name;
    EXPECT_FALSE(headless::webview_record("browser-one")) << c.name;
    EXPECT_TRUE(views().empty()) << c.name;
    SetUp();
  }
}

TEST_F(PreviewOpen, ALabelInUseIsTheShellsAnswer) {
  open_preview("browser-one");
  const Status again = preview_open(main, app, "browser-one", "https://example.org/");
  EXPECT_FALSE(again);
  EXPECT_NE(error_of(again).find("already exists"), std::string::npos) << error_of(again);
  EXPECT_EQ(headless::webview_record("browser-one")->url, "https://example.com/");
}

TEST_F(PreviewOpen, LateFailuresLeaveTheWebViewThatAResetCloses) {
  // Hiding fails: the preview stays at (0, 0), 1 x 1, not hidden, recorded as not visible.
  headless::fail_operation("hide_webview", "cannot hide");
  EXPECT_EQ(error_of(preview_open(main, app, "browser-one", "https://example.com/")),
            "cannot hide");
  EXPECT_TRUE(headless::webview_record("browser-one")->visible);
  EXPECT_FALSE(headless::webview_record("browser-one")->closed);
  EXPECT_EQ(views(), (std::unordered_map<std::string, bool>{{"browser-one", false}}));
  headless::clear_failure("hide_webview");

  // A failed `views` lock: the web view stays, not hidden and without an entry, and counts.
  poison(browsers->views);
  EXPECT_EQ(error_of(preview_open(main, app, "browser-two", "https://example.com/")),
            browser_state_unavailable);
  const std::optional<headless::WebviewRecord> two = headless::webview_record("browser-two");
  ASSERT_TRUE(two);
  EXPECT_FALSE(two->closed);
  EXPECT_TRUE(two->visible);
  EXPECT_EQ(views(), (std::unordered_map<std::string, bool>{{"browser-one", false}}));
  open_window("browser-w1");
  open_window("browser-w2");
  EXPECT_EQ(error_of(preview_open(main, app, "browser-three", "https://example.com/")),
            too_many_previews);

  // Both can still be closed.
  EXPECT_EQ(error_of(preview_close(main, app, "browser-two")), browser_state_unavailable);
  EXPECT_TRUE(headless::webview_record("browser-two")->closed);
  EXPECT_EQ(error_of(preview_reset(main, app, *documents)), browser_state_unavailable);
  EXPECT_TRUE(headless::webview_record("browser-one")->closed);
}

}  // namespace
}  // namespace corvane_windows::preview
