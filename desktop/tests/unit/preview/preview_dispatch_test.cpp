#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "preview_test_support.hpp"

namespace corvane_windows::preview {
namespace {

using PreviewDispatch = PreviewTest;

headless::PageAnswer call(const std::string& command, Json args) {
  const headless::PageCall pending = headless::invoke_from_page("main", command, std::move(args));
  headless::join_async_tasks();
  std::optional<headless::PageAnswer> answer = pending.wait(std::chrono::seconds(5));
  EXPECT_TRUE(answer) << command;
  return answer.value_or(headless::PageAnswer{false, "no answer"});
}

TEST_F(PreviewDispatch, ThePageDrivesAPreviewAndADocumentThroughTheHost) {
  headless::set_async_mode(headless::AsyncMode::thread);
  const std::string id = "browser-550e8400-e29b-41d4-a716-446655440000";
  struct Step {
    const char* command;
    Json args;
    Json value;
  };
  const Step steps[] = {
      {"preview_reset", Json::object(), nullptr},
      {"preview_open", {{"id", id}, {"url", "https://example.com"}}, nullptr},
      {"preview_bounds",
       {{"id", id}, {"x", 12}, {"y", 40.5}, {"width", 640}, {"height", 480}, {"visible", true}},
       nullptr},
      {"preview_navigate", {{"id", id}, {"url", "https://example.org/next"}}, nullptr},
      {"preview_reload", {{"id", id}}, nullptr},
      {"preview_document", {{"html", "<p>hi</p>"}}, "document-0"},
      {"preview_document_close", {{"id", "document-0"}}, nullptr},
      {"preview_close", {{"id", id}}, nullptr},
  };
  for (const Step& step : steps) {
    const headless::PageAnswer answer = call(step.command, step.args);
    EXPECT_TRUE(answer.ok) << step.command << ": " << answer.value;
    EXPECT_EQ(answer.value, step.value) << step.command;
  }
  const std::optional<headless::WebviewRecord> view = headless::webview_record(id);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->navigations, std::vector<std::string>{"https://example.org/next"});
  EXPECT_EQ(view->reloads, 1);
  EXPECT_EQ(std::vector<double>({view->x, view->y, view->width, view->height}),
            std::vector<double>({12, 40.5, 640, 480}));
  EXPECT_TRUE(view->closed);
}

TEST_F(PreviewDispatch, ErrorsReachThePageAsTheirText) {
  EXPECT_EQ(call("preview_open", {{"id", "browser-x"}, {"url", "file:///"}}).value,
            browser_address_refused);
  EXPECT_EQ(call("preview_bounds", {{"id", "browser-x"},
                                    {"x", "1"},
                                    {"y", 0},
                                    {"width", 1},
                                    {"height", 1},
                                    {"visible", true}})
                .value.get<std::string>()
                .rfind("invalid args `x` for command `preview_bounds`", 0),
            0U);
  EXPECT_EQ(call("preview_document", {{"html", std::string(document_size_limit + 1, 'x')}}).value,
            document_too_large);
  const headless::PageAnswer missing = call("preview_open", {{"id", "browser-x"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(
      missing.value.get<std::string>().rfind("invalid args `url` for command `preview_open`", 0),
      0U);
}

}  // namespace
}  // namespace corvane_windows::preview
