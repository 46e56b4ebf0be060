// Documents through the "tarvik-preview" scheme as WebKit itself loads them: the status and body
// the workbench's web view receives, again and again, and after the document is closed, and the
// refusal every other web view gets. (WebKit does not hand
// a custom scheme's headers back through its API; their effect on the page is checked end to
// end, their order at the handler.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "preview/browser_preview.hpp"
#include "preview/document_preview.hpp"
#include "preview/preview_state.hpp"
#include "shell/api.hpp"
#include "shell/gtk/native.hpp"

namespace corvane_windows::preview {
namespace {

shell::AppHandle the_app;
std::shared_ptr<Documents> documents;
std::string page_address;  // of the local HTTP server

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
  // Shared with the callback, which may come after the wait has given up.
  auto body = std::make_shared<std::optional<std::string>>();
  webkit_web_resource_get_data(
      resource, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<std::optional<std::string>>> held(
            static_cast<std::shared_ptr<std::optional<std::string>>*>(data));
        gsize length = 0;
        guchar* bytes = webkit_web_resource_get_data_finish(WEBKIT_WEB_RESOURCE(source), result,
                                                            &length, nullptr);
        **held = bytes != nullptr ? std::string(reinterpret_cast<char*>(bytes), length) : "";
        g_free(bytes);
      },
      new std::shared_ptr<std::optional<std::string>>(body));
  spin_until([&body] { return body->has_value(); });
  loaded.body = body->value_or("");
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
  // The page command waits for the loop, so it runs on a thread of its own while the loop spins.
  static Status open_preview(const std::string& id) {
    Status opened;
    std::atomic<bool> done = false;
    std::thread task([&] {
      opened = preview_open(*main, the_app, id, page_address);
      done = true;
    });
    spin_until([&done] { return done.load(); });
    task.join();
    return opened;
  }

  static inline std::optional<shell::WebviewHandle> main;
  static inline std::optional<shell::WebviewHandle> viewer;
};

// What a web view that asks for `url` gets when WebKit fails the load: the error's text, or
// "loaded" when the load went through.
std::string failed_load(WebKitWebView* view, const std::string& url) {
  struct Outcome {
    bool done = false;
    std::string text;
  } outcome;
  const gulong failed = g_signal_connect(
      view, "load-failed",
      G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
        auto* outcome = static_cast<Outcome*>(data);
        outcome->text = error->message;
        outcome->done = true;
        return TRUE;  // no error page: the view keeps nothing of the request
      }),
      &outcome);
  const gulong finished = g_signal_connect(
      view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* outcome = static_cast<Outcome*>(data);
        if (event == WEBKIT_LOAD_FINISHED && !outcome->done) {
          outcome->text = "loaded";
          outcome->done = true;
        }
      }),
      &outcome);
  webkit_web_view_load_uri(view, url.c_str());
  spin_until([&outcome] { return outcome.done; });
  g_signal_handler_disconnect(view, failed);
  g_signal_handler_disconnect(view, finished);
  return outcome.text;
}

// The workbench's web view gets a stored document as often as it asks, until it is closed; no
// other web view ever does: not another window of its profile, and not a web view of a profile
// of its own (a browser preview's), which does not know the scheme at all.
TEST_F(PreviewWebkit, ADocumentIsServedToTheWorkbenchUntilItIsClosed) {
  Result<std::string> id = preview_document(*main, *documents, "<p>caf\xC3\xA9</p>");
  ASSERT_TRUE(id) << id.error();
  WebKitWebView* view = shell::gtk::native_webview(*main);
  const std::string address = "tarvik-preview://localhost/" + *id;
  for (const std::string& url : {address, address, "tarvik-preview://localhost//" + *id + "?v=1"}) {
    const Loaded served = load(view, url);
    EXPECT_EQ(served.status, 200) << url;
    EXPECT_EQ(served.body, "<p>caf\xC3\xA9</p>") << url;
  }

  shell::ChildWebviewOptions options;
  options.label = "browser-stranger";
  options.url = shell::WebviewUrl{shell::WebviewUrl::Kind::external, page_address};
  options.data_directory = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "profile";
  Result<shell::WebviewHandle> preview =
      shell::create_child_webview(the_app, *shell::get_window(the_app, "main"), options);
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(failed_load(shell::gtk::native_webview(*viewer), address),
            "Not served to this web view");
  EXPECT_NE(failed_load(shell::gtk::native_webview(*preview), address), "loaded");
  ASSERT_TRUE(shell::close_webview(*preview));

  // Commands are the workbench page's: back to it for the close, and again at the end.
  const auto back_to_workbench = [view] {
    EXPECT_EQ(load(view, "bench://localhost/index.html").status, 200);
  };
  back_to_workbench();
  ASSERT_TRUE(preview_document_close(*main, *documents, *id));
  const Loaded expired = load(view, address + "?after-close");
  EXPECT_EQ(expired.status, 404);
  EXPECT_EQ(expired.body, "Preview document expired");

  const Loaded trailing = load(view, "tarvik-preview://localhost/" + *id + "/");
  EXPECT_EQ(trailing.status, 404);
  back_to_workbench();
}

// Runs script in the page of a web view and answers its result as text.
std::string page_value(WebKitWebView* view, const std::string& body) {
  // Shared with the callback, which may come after the wait has given up.
  auto outcome = std::make_shared<std::pair<bool, std::string>>(false, "");
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        using Held = std::shared_ptr<std::pair<bool, std::string>>;
        std::unique_ptr<Held> held(static_cast<Held*>(data));
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, nullptr);
        if (value != nullptr) {
          char* text = jsc_value_to_string(value);
          (*held)->second = text;
          g_free(text);
          g_object_unref(value);
        }
        (*held)->first = true;
      },
      new std::shared_ptr<std::pair<bool, std::string>>(outcome));
  spin_until([&outcome] { return outcome->first; });
  return outcome->second;
}

// Two previews opened from a worker as the dispatcher's task does, left hidden for a while, then
// placed: each page takes the size of its bounds.
TEST_F(PreviewWebkit, PlacedPreviewsHaveTheirBoundsSize) {
  for (int round = 0; round < 3; ++round) {
    const std::string ids[] = {"browser-size-a" + std::to_string(round),
                               "browser-size-b" + std::to_string(round)};
    for (const std::string& id : ids) {
      const Status opened = open_preview(id);
      ASSERT_TRUE(opened) << id << ": " << opened.error();
    }
    for (const std::string& id : ids) {
      WebKitWebView* view = shell::gtk::native_webview(*shell::get_webview(the_app, id));
      spin_until([view] {
        return webkit_web_view_get_uri(view) != nullptr &&
               webkit_web_view_is_loading(view) == FALSE;
      });
    }
    const auto idle_until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    spin_until([&] { return std::chrono::steady_clock::now() > idle_until; });
    int width = 200 + 10 * round;
    for (const std::string& id : ids) {
      ASSERT_TRUE(preview_bounds(*main, the_app, id, 30, 40, width, 150, true));
      width += 100;
    }
    width = 200 + 10 * round;
    for (const std::string& id : ids) {
      WebKitWebView* view = shell::gtk::native_webview(*shell::get_webview(the_app, id));
      const std::string expected = std::to_string(width) + "x150";
      std::string seen;
      spin_until(
          [&] {
            seen = page_value(view, "return innerWidth + 'x' + innerHeight;");
            return seen == expected;
          },
          std::chrono::seconds(30));
      EXPECT_EQ(seen, expected) << id;
      width += 100;
    }
    for (const std::string& id : ids) ASSERT_TRUE(preview_close(*main, the_app, id));
  }
}

// Bounds in fractions of a pixel land on the nearest whole pixel, not the one below.
TEST_F(PreviewWebkit, FractionalBoundsGoToTheNearestPixel) {
  const std::string id = "browser-fractional";
  const Status opened = open_preview(id);
  ASSERT_TRUE(opened) << opened.error();
  WebKitWebView* view = shell::gtk::native_webview(*shell::get_webview(the_app, id));
  ASSERT_TRUE(preview_bounds(*main, the_app, id, 10.6, 20.4, 300.9, 200.5, true));
  std::string seen;
  spin_until(
      [&] {
        seen = page_value(view, "return innerWidth + 'x' + innerHeight;");
        return seen == "301x201";
      },
      std::chrono::seconds(10));
  EXPECT_EQ(seen, "301x201");
  int x = -1;
  int y = -1;
  GtkWidget* layer = gtk_widget_get_parent(GTK_WIDGET(view));
  gtk_container_child_get(GTK_CONTAINER(layer), GTK_WIDGET(view), "x", &x, "y", &y, nullptr);
  EXPECT_EQ(x, 11);
  EXPECT_EQ(y, 20);
  ASSERT_TRUE(preview_close(*main, the_app, id));
}

// A preview whose first layout happened at 1 x 1 before it was hidden still takes its new size
// when it is placed and shown.
TEST_F(PreviewWebkit, APreviewLaidOutAtOnePixelTakesItsBounds) {
  const std::string id = "browser-laid-out";
  shell::ChildWebviewOptions options;
  options.label = id;
  options.url = shell::WebviewUrl{shell::WebviewUrl::Kind::external, page_address};
  options.data_directory = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "profile";
  options.focus = false;
  options.width = 1;
  options.height = 1;
  Result<shell::WebviewHandle> created =
      shell::create_child_webview(the_app, *shell::get_window(the_app, "main"), std::move(options));
  ASSERT_TRUE(created) << created.error();
  WebKitWebView* view = shell::gtk::native_webview(*created);
  spin_until([view] {
    return webkit_web_view_get_uri(view) != nullptr && webkit_web_view_is_loading(view) == FALSE;
  });
  EXPECT_EQ(page_value(view, "return innerWidth + 'x' + innerHeight;"), "1x1");
  ASSERT_TRUE(shell::hide_webview(*created));
  const auto idle_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  spin_until([&] { return std::chrono::steady_clock::now() > idle_until; });
  ASSERT_TRUE(shell::set_webview_position(*created, 30, 40));
  ASSERT_TRUE(shell::set_webview_size(*created, 240, 180));
  ASSERT_TRUE(shell::show_webview(*created));
  std::string seen;
  spin_until(
      [&] {
        seen = page_value(view, "return innerWidth + 'x' + innerHeight;");
        return seen == "240x180";
      },
      std::chrono::seconds(30));
  EXPECT_EQ(seen, "240x180");
  ASSERT_TRUE(shell::close_webview(*created));
}

}  // namespace
}  // namespace corvane_windows::preview

using namespace corvane_windows;

namespace {

void serve_page(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer) {
  static const std::string page = "<!doctype html><title>page</title><p>previewed</p>";
  soup_server_message_set_status(message, 200, nullptr);
  soup_server_message_set_response(message, "text/html", SOUP_MEMORY_STATIC, page.data(),
                                   page.size());
}

// A local HTTP server on the loop, for the previewed page.
std::string start_page_server() {
  SoupServer* server = soup_server_new(nullptr, nullptr);
  soup_server_add_handler(server, nullptr, serve_page, nullptr, nullptr);
  if (!soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, nullptr)) return {};
  GSList* uris = soup_server_get_uris(server);
  if (uris == nullptr) return {};
  std::string address =
      "http://127.0.0.1:" + std::to_string(g_uri_get_port(static_cast<GUri*>(uris->data))) + "/";
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  return address;
}

}  // namespace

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
  shell::manage_state(builder, std::make_shared<preview::Browsers>());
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
    preview::page_address = start_page_server();
    const int code = RUN_ALL_TESTS();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    shell::gtk::request_exit(app, code);
  });
}
