#include "webkit_fixture.hpp"

#include "data_dir_cleanup.hpp"
#include "page_driving.hpp"
#include "shell/gtk/gtk_state.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <thread>

namespace corvane_windows::shell::webkit_test {

namespace {

std::mutex pages_mutex;
std::map<std::string, Page> pages;
AppHandle the_app;

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Answers fixture pages; every request is recorded (pages report through image loads).
void answer_request(const AppHandle&, const UriSchemeRequest& request,
                    UriSchemeResponder responder) {
  {
    std::lock_guard lock(recorder().mutex);
    recorder().hits.push_back(SchemeHit{request.webview_label, request.url});
  }
  auto url = parse_url(request.url);
  std::string path = url ? url_path(*url) : "/";
  if (path == "/dropped") return;  // the shell answers a dropped responder with 500
  Page page{404, {{"Content-Type", "text/plain"}}, "missing"};
  {
    std::lock_guard lock(pages_mutex);
    auto found = pages.find(path);
    if (found != pages.end()) page = found->second;
  }
  responder.respond(UriSchemeResponse{page.status, page.headers, page.body});
}

bool record_command(Invoke invoke) {
  {
    std::lock_guard lock(recorder().mutex);
    recorder().commands.push_back(invoke.webview.label + " " + invoke.command + " " +
                                  write_json(invoke.args));
  }
  if (invoke.command == "preview_bounds") return false;  // stands for a name nobody handles
  if (invoke.command == "open_login") {
    spawn_async_command(std::move(invoke), [](Invoke task) {
      invoke_resolve(task, Json{{"from", "worker"}});
    });
    return true;
  }
  // Bodies that throw, in the call and in a task of their own.
  if (invoke.command == "preview_reset") throw std::runtime_error("handler broke");
  if (invoke.command == "preview_reload") {
    spawn_async_command(std::move(invoke),
                        [](const Invoke&) { throw std::runtime_error("worker body broke"); });
    return true;
  }
  if (invoke.command == "agent_stop") {
    invoke_reject(invoke, "Agent is not running");
    return true;
  }
  invoke_resolve(invoke, Json{{"echo", invoke.args}});
  return true;
}

}  // namespace

Recorder& recorder() {
  static Recorder instance;
  return instance;
}

std::vector<std::string> recorded_commands() {
  std::lock_guard lock(recorder().mutex);
  return recorder().commands;
}

std::vector<SchemeHit> recorded_hits() {
  std::lock_guard lock(recorder().mutex);
  return recorder().hits;
}

void serve(std::string path, Page page) {
  std::lock_guard lock(pages_mutex);
  pages[std::move(path)] = std::move(page);
}

AppHandle test_app() {
  return the_app;
}

bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return page_driving::loop_until(done, timeout);
}

void spin_for(std::chrono::milliseconds duration) {
  auto deadline = std::chrono::steady_clock::now() + duration;
  spin_until([deadline] { return std::chrono::steady_clock::now() >= deadline; }, duration * 2);
}

std::string page_script(const WebviewHandle& webview, const std::string& body) {
  WebKitWebView* view = gtk::native_webview(webview);
  if (view == nullptr) return "error: no web view";
  return page_driving::run_script(view, body, std::chrono::seconds(20));
}

WebviewWindow open_page_window(const std::string& label, const std::string& path,
                               WebviewHooks hooks) {
  WebviewWindowOptions options;
  options.label = label;
  options.url = WebviewUrl{WebviewUrl::Kind::app, path};
  options.title = label;
  options.width = 640;
  options.height = 480;
  options.hooks = std::move(hooks);
  auto created = create_webview_window(the_app, std::move(options));
  EXPECT_TRUE(created) << created.error();
  WebKitWebView* view = gtk::native_webview(created->webview);
  EXPECT_TRUE(spin_until([view] {
    const char* title = webkit_web_view_get_title(view);
    return title != nullptr && std::string(title) == "ready";
  })) << "page "
      << path << " did not get ready";
  return *created;
}

void close_window_and_wait(const WindowHandle& window) {
  (void)close_window(window);
  EXPECT_TRUE(spin_until([&window] { return gtk::native_window(window) == nullptr; }))
      << "window " << window.label << " did not close";
}

WebviewWindow open_main_window(const std::string& path, WebviewHooks hooks) {
  if (auto earlier = get_window(the_app, "main")) close_window_and_wait(*earlier);
  return open_page_window("main", path, std::move(hooks));
}

}  // namespace corvane_windows::shell::webkit_test

using namespace corvane_windows;
using namespace corvane_windows::shell;
using namespace corvane_windows::shell::webkit_test;

namespace {

std::string unique_identifier() {
  return "corvane-shell-test-" + std::to_string(getpid());
}

// A second start: builds an app with the same identifier, which hands over and ends with 0.
int run_second_start(const std::string& identifier) {
  AppBuilder builder = create_app_builder();
  add_single_instance_plugin(builder, [](const AppHandle&, const auto&, const std::string&) {});
  auto app = gtk::build_app_with(std::move(builder), gtk::ShellContext{identifier, nullptr, {}});
  // Reaching this line means no running instance took the hand-over.
  return app ? 3 : 4;
}

// Restarts once, from the loop thread or from a worker; the new instance ends with 7.
int run_restart(bool from_worker) {
  if (std::getenv("CORVANE_SHELL_TEST_RESTARTED") != nullptr) return 7;
  setenv("CORVANE_SHELL_TEST_RESTARTED", "1", 1);
  auto app =
      gtk::build_app_with(create_app_builder(), gtk::ShellContext{"restart-probe", nullptr, {}});
  if (!app) return 4;
  run_app(*app, [from_worker](const AppHandle& app, const RunEvent& event) {
    if (event.kind != RunEventKind::ready) return;
    if (!from_worker) restart_application(app);
    std::thread([app] { restart_application(app); }).detach();
  });
}

// A thread of this process is blocked, as its state in /proc says.
bool thread_sleeps(pid_t thread) {
  std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
  const std::string text{std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>()};
  const std::size_t name_end = text.rfind(") ");
  return name_end != std::string::npos && text.compare(name_end + 2, 1, "S") == 0;
}

// Work that a worker hands to the loop while the loop thread is between hand-pumped iterations
// must still run on the loop thread. 0 when it did.
int run_post_between_iterations() {
  auto app =
      gtk::build_app_with(create_app_builder(), gtk::ShellContext{"post-probe", nullptr, {}});
  if (!app) return 4;
  std::thread::id ran_on;
  std::atomic<bool> done{false};
  std::atomic<pid_t> worker_thread{0};
  std::thread worker([&] {
    worker_thread = gettid();
    ran_on = gtk::run_on_loop([] { return std::this_thread::get_id(); });
    done = true;
  });
  // The worker has posted once it blocks on its answer (or is done, where the work ran on the
  // worker itself). Until then this thread holds no context: it only looks.
  while (!done && (worker_thread == 0 || !thread_sleeps(worker_thread))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  while (!done) {  // not blocking: the worker notes its answer after the loop work has run
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  worker.join();
  return ran_on == std::this_thread::get_id() ? 0 : 6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--post-between-iterations") {
    return run_post_between_iterations();
  }
  if (argc == 3 && std::string(argv[1]) == "--second-start") return run_second_start(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--restart")
    return run_restart(std::string(argv[2]) == "worker");
  ::testing::InitGoogleTest(&argc, argv);

  // Everything the app stores goes to a directory of this run.
  char data_template[] = "/tmp/corvane-shell-test-XXXXXX";
  const char* data_dir = mkdtemp(data_template);
  if (data_dir == nullptr) return 2;
  setenv("XDG_DATA_HOME", data_dir, 1);
  setenv("XDG_RUNTIME_DIR", data_dir, 1);

  std::string bench_js = read_file(std::string(CORVANE_FRONTEND_DIR) + "/assets/bench.js");
  serve("/assets/bench.js", Page{200, {{"Content-Type", "text/javascript"}}, bench_js});

  AppBuilder builder = create_app_builder();
  add_single_instance_plugin(
      builder, [](const AppHandle&, const std::vector<std::string>& args, const std::string& cwd) {
        std::lock_guard lock(recorder().mutex);
        std::string text = cwd;
        for (const auto& arg : args) text += " " + arg;
        recorder().second_starts.push_back(text);
      });
  add_dialog_plugin(builder);
  register_uri_scheme_protocol(builder, "probe", answer_request);
  set_command_handler(builder, record_command);
  auto app = gtk::build_app_with(std::move(builder),
                                 gtk::ShellContext{unique_identifier(), answer_request, {}});
  if (!app) {
    std::fprintf(stderr, "cannot build the app: %s\n", app.error().c_str());
    return 2;
  }
  the_app = *app;
  run_app(*app, [data_dir = std::string(data_dir)](const AppHandle& app, const RunEvent& event) {
    if (event.kind != RunEventKind::ready) return;
    int code = RUN_ALL_TESTS();
    close_windows_and_remove(app, data_dir);
    gtk::request_exit(app, code);
  });
}
