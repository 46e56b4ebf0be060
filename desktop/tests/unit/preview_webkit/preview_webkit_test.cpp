// Documents through the "tarvik-preview" scheme as WebKit itself loads them: the status and body
// a web view receives, again and again, and after the document is closed. (WebKit does not hand
// a custom scheme's headers back through its API; their effect on the page is checked end to
// end, their order at the handler.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "preview/document_preview.hpp"
#include "preview/preview_state.hpp"
#include "shell/api.hpp"
#include "shell/gtk/native.hpp"

namespace corvane_windows::preview {
namespace {

shell::AppHandle the_app;
std::shared_ptr<Documents> documents;

bool spin_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return done();
}

struct Loaded {
  int status = 0;
  std::string body;
};

// Loads `url` in the web view and answers what WebKit received for the top document.
Loaded load(WebKitWebView* view, const std::string& url) {
  webkit_web_view_load_uri(view, url.c_str());
  spin_until([view] { return webkit_web_view_is_loading(view) == FALSE; });
  spin_until([view, &url] {
    const char* now = webkit_web_view_get_uri(view);
    return now != nullptr && url == now && webkit_web_view_is_loading(view) == FALSE;
  });
  Loaded loaded;
  WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
  if (resource == nullptr) return loaded;
  WebKitURIResponse* response = webkit_web_resource_get_response(resource);
  loaded.status = static_cast<int>(webkit_uri_response_get_status_code(response));
  bool done = false;
  webkit_web_resource_get_data(
      resource, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::pair<bool*, std::string*>> out(
            static_cast<std::pair<bool*, std::string*>*>(data));
        gsize length = 0;
        guchar* bytes = webkit_web_resource_get_data_finish(WEBKIT_WEB_RESOURCE(source), result,
                                                            &length, nullptr);
        if (bytes != nullptr) out->second->assign(reinterpret_cast<char*>(bytes), length);
        g_free(bytes);
        *out->first = true;
      },
      new std::pair<bool*, std::string*>(&done, &loaded.body));
  spin_until([&done] { return done; });
  return loaded;
}

class PreviewWebkit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!main) {
      shell::WebviewWindowOptions options;
      options.label = "main";
      options.url = shell::WebviewUrl{shell::WebviewUrl::Kind::app, "index.html"};
      Result<shell::WebviewWindow> created = shell::create_webview_window(the_app, options);
      ASSERT_TRUE(created) << created.error();
      main = created->webview;
      WebKitWebView* view = shell::gtk::native_webview(*main);
      ASSERT_TRUE(spin_until([view] {
        const char* uri = webkit_web_view_get_uri(view);
        return uri != nullptr && webkit_web_view_is_loading(view) == FALSE;
      }));
      shell::WebviewWindowOptions viewer_options;
      viewer_options.label = "viewer";
      viewer_options.url = shell::WebviewUrl{shell::WebviewUrl::Kind::app, "index.html"};
      Result<shell::WebviewWindow> other = shell::create_webview_window(the_app, viewer_options);
      ASSERT_TRUE(other) << other.error();
      viewer = other->webview;
    }
  }
  static inline std::optional<shell::WebviewHandle> main;
  static inline std::optional<shell::WebviewHandle> viewer;
};

TEST_F(PreviewWebkit, ADocumentIsServedUntilItIsClosed) {
  Result<std::string> id = preview_document(*main, *documents, "<p>caf\xC3\xA9</p>");
  ASSERT_TRUE(id) << id.error();
  WebKitWebView* view = shell::gtk::native_webview(*viewer);
  const std::string address = "tarvik-preview://localhost/" + *id;
  for (const std::string& url : {address, address, "tarvik-preview://localhost//" + *id + "?v=1"}) {
    const Loaded served = load(view, url);
    EXPECT_EQ(served.status, 200) << url;
    EXPECT_EQ(served.body, "<p>caf\xC3\xA9</p>") << url;
  }
  ASSERT_TRUE(preview_document_close(*main, *documents, *id));
  const Loaded expired = load(view, address + "?after-close");
  EXPECT_EQ(expired.status, 404);
  EXPECT_EQ(expired.body, "Preview document expired");

  const Loaded trailing = load(view, "tarvik-preview://localhost/" + *id + "/");
  EXPECT_EQ(trailing.status, 404);
}

}  // namespace
}  // namespace corvane_windows::preview

using namespace corvane_windows;

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  char data_template[] = "/tmp/corvane-preview-test-XXXXXX";
  const char* data_dir = mkdtemp(data_template);
  if (data_dir == nullptr) return 2;
  setenv("XDG_DATA_HOME", data_dir, 1);
  setenv("XDG_RUNTIME_DIR", data_dir, 1);

  shell::AppBuilder builder = shell::create_app_builder();
  preview::documents = std::make_shared<preview::Documents>();
  shell::manage_state(builder, preview::documents);
  shell::register_uri_scheme_protocol(builder, std::string(preview::preview_scheme),
                                      preview::preview_protocol_handler);
  shell::gtk::ShellContext context;
  context.identifier = "corvane-preview-test-" + std::to_string(getpid());
  context.app_pages = [](const shell::AppHandle&, const shell::UriSchemeRequest&,
                         shell::UriSchemeResponder responder) {
    responder.respond({200, {{"Content-Type", "text/html"}}, "<!doctype html><title>main</title>"});
  };
  Result<shell::AppHandle> app = shell::gtk::build_app_with(std::move(builder), std::move(context));
  if (!app) {
    std::fprintf(stderr, "cannot build the app: %s\n", app.error().c_str());
    return 2;
  }
  preview::the_app = *app;
  shell::run_app(*app, [dir = std::string(data_dir)](const shell::AppHandle& app,
                                                     const shell::RunEvent& event) {
    if (event.kind != shell::RunEventKind::ready) return;
    const int code = RUN_ALL_TESTS();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    shell::gtk::request_exit(app, code);
  });
}
