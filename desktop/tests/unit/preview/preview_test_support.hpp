// A headless application as start-up assembles it for the previews: both preview states, the
// preview scheme, and the main window on the workbench page.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "context/app_context.hpp"
#include "context/asset_store.hpp"
#include "main/dispatcher.hpp"
#include "main/main_window.hpp"
#include "preview/browser_preview.hpp"
#include "preview/document_preview.hpp"
#include "preview/preview_state.hpp"
#include "shell/api.hpp"
#include "shell/headless/control.hpp"

namespace corvane_windows::preview {

namespace headless = shell::headless;

class PreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    headless::reset_session();
    shell::AppBuilder builder = shell::create_app_builder();
    documents = std::make_shared<Documents>();
    browsers = std::make_shared<Browsers>();
    shell::manage_state(builder, documents);
    shell::manage_state(builder, browsers);
    shell::register_uri_scheme_protocol(builder, std::string(preview_scheme),
                                        preview_protocol_handler);
    shell::set_command_handler(builder, dispatch_command);
    Result<AppContext> context = build_app_context(compiled_asset_store());
    ASSERT_TRUE(context) << context.error();
    Result<shell::AppHandle> built = shell::build_app(std::move(builder), std::move(*context));
    ASSERT_TRUE(built) << built.error();
    app = *built;
    main = open_window("main");
    headless::set_local_data_dir("/tmp/preview-test-data");
  }
  void TearDown() override { headless::join_async_tasks(); }

  shell::WebviewHandle open_window(const std::string& label) {
    shell::WebviewWindowOptions options;
    options.label = label;
    options.url = shell::WebviewUrl{shell::WebviewUrl::Kind::app, "index.html"};
    Result<shell::WebviewWindow> created = shell::create_webview_window(app, std::move(options));
    EXPECT_TRUE(created) << created.error();
    return created->webview;
  }

  // Opens a preview from the main page and expects it to succeed.
  void open_preview(const std::string& id, const std::string& url = "https://example.com/") {
    const Status opened = preview_open(main, app, id, url);
    ASSERT_TRUE(opened) << id << ": " << opened.error();
  }

  std::unordered_map<std::string, bool> views() { return *browsers->views.lock_ignoring_poison(); }

  std::shared_ptr<Documents> documents;
  std::shared_ptr<Browsers> browsers;
  shell::AppHandle app;
  shell::WebviewHandle main;
};

// Marks a lock failed the way a holder that throws would.
template <typename T>
void poison(PoisonMutex<T>& mutex) {
  try {
    auto held = mutex.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(mutex.is_poisoned());
}

inline std::string error_of(const Status& status) {
  return status ? std::string("(ok)") : status.error();
}
template <typename T>
std::string error_of(const Result<T>& result) {
  return result ? std::string("(ok)") : result.error();
}

}  // namespace corvane_windows::preview
