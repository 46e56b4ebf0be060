// Page messages in real WebKit, through the host's own dispatcher: the bound on a message's size,
// the event loop while a message is read and its command runs, each page's order, and a page
// replaced or closed while its messages wait.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_bridge.hpp"
#include "data_dir_cleanup.hpp"
#include "main/dispatcher.hpp"
#include "page_driving.hpp"
#include "preview/document_preview.hpp"
#include "shell/core/shell_core.hpp"
#include "shell/gtk/gtk_state.hpp"
#include "shell/gtk/native.hpp"

namespace corvane_windows {
namespace {

using page_driving::ScriptAnswer;

using namespace std::chrono_literals;

shell::AppHandle the_app;
shell::WebviewHandle main_view;
std::shared_ptr<AgentState> agent_state = std::make_shared<AgentState>();
std::shared_ptr<preview::Documents> documents = std::make_shared<preview::Documents>();

// The world of the shell's bridge script, where the message handler is.
constexpr const char* bridge_world = "bench-bridge";
// Granted by the access tables but unknown to the dispatcher: here it stands for a command whose
// body a test writes.
constexpr const char* stand_in_command = "close_login";

// What reached the command handler, "<web view label> <command>", in order; and the stand-in's
// body. Shared between the loop and the workers.
struct Handler {
  std::mutex mutex;
  std::vector<std::string> reached;
  std::function<void(shell::Invoke&)> stand_in;
};
Handler& handler() {
  static Handler instance;
  return instance;
}

std::vector<std::string> reached() {
  std::lock_guard lock(handler().mutex);
  return handler().reached;
}

void set_stand_in(std::function<void(shell::Invoke&)> body) {
  std::lock_guard lock(handler().mutex);
  handler().stand_in = std::move(body);
}

bool handle_command(shell::Invoke invoke) {
  std::function<void(shell::Invoke&)> stand_in;
  {
    std::lock_guard lock(handler().mutex);
    handler().reached.push_back(invoke.webview.label + " " + invoke.command);
    stand_in = handler().stand_in;
  }
  if (invoke.command != stand_in_command) return dispatch_command(std::move(invoke));
  if (stand_in) {
    stand_in(invoke);
  } else {
    shell::invoke_resolve(invoke, nullptr);
  }
  return true;
}

bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s) {
  return page_driving::loop_until(done, timeout);
}

std::shared_ptr<ScriptAnswer> start_script(const shell::WebviewHandle& view,
                                           const std::string& body, const char* world = nullptr) {
  return page_driving::start_script(shell::gtk::native_webview(view), body, world);
}

std::string script(const shell::WebviewHandle& view, const std::string& body,
                   const char* world = nullptr, std::chrono::milliseconds timeout = 300s) {
  return page_driving::run_script(shell::gtk::native_webview(view), body, timeout, world);
}

shell::WebviewWindow open_window(const std::string& label) {
  shell::WebviewWindowOptions options;
  options.label = label;
  options.url = shell::WebviewUrl{shell::WebviewUrl::Kind::app, "index.html"};
  options.width = 400;
  options.height = 300;
  auto created = shell::create_webview_window(the_app, std::move(options));
  EXPECT_TRUE(created) << created.error();
  EXPECT_TRUE(spin_until([view = created->webview] {
    const char* title = webkit_web_view_get_title(shell::gtk::native_webview(view));
    return title != nullptr && std::string(title) == "ready";
  }));
  return *created;
}

void close_and_forget(const shell::WebviewWindow& window) {
  (void)shell::close_window(window.window);
  EXPECT_TRUE(spin_until([&] { return shell::gtk::native_webview(window.webview) == nullptr; }));
}

// Keeps every worker of the shell busy until released, so that page messages the loop has handed
// on wait for a worker meanwhile.
class HeldWorkers {
 public:
  HeldWorkers() {
    for (int i = 0; i < 32; ++i) {
      shell::gtk::run_on_worker([gate = gate_] {
        std::unique_lock lock(gate->mutex);
        gate->opened.wait(lock, [&] { return gate->open; });
      });
    }
  }
  HeldWorkers(const HeldWorkers&) = delete;
  HeldWorkers& operator=(const HeldWorkers&) = delete;
  ~HeldWorkers() { release(); }

  void release() {
    {
      std::lock_guard lock(gate_->mutex);
      gate_->open = true;
    }
    gate_->opened.notify_all();
  }

 private:
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// A JS expression: the message JSON.stringify({id, cmd: "agent_send", args: {frame}}) padded with
// ASCII to exactly `bytes` bytes.
std::string ascii_message(std::uint64_t id, std::size_t bytes) {
  const std::string head = "{id: " + std::to_string(id) + ", cmd: 'agent_send', args: {frame: ";
  return "(() => { const empty = JSON.stringify(" + head + "''}}); return JSON.stringify(" + head +
         "'x'.repeat(" + std::to_string(bytes) + " - empty.length)}}); })()";
}

// The reply to `message` as [message length, id, ok, error], sent the page's way (bench-invoke on
// the document, through the bridge) or posted straight to the host from the bridge's world.
std::string send_and_describe(const shell::WebviewHandle& view, std::uint64_t id,
                              const std::string& message, bool straight) {
  const std::string describe =
      "return JSON.stringify([message.length, reply.id, reply.ok, reply.error]);";
  if (straight) {
    return script(view,
                  "const message = " + message +
                      "; const reply = JSON.parse("
                      "await window.webkit.messageHandlers.benchInvoke.postMessage(message));" +
                      describe,
                  bridge_world);
  }
  return script(view, "const message = " + message +
                          "; const reply = await new Promise((resolve) => {"
                          "  const take = (event) => {"
                          "    const reply = JSON.parse(event.detail);"
                          "    if (reply.id !== " +
                          std::to_string(id) +
                          ") return;"
                          "    document.removeEventListener('bench-reply', take);"
                          "    resolve(reply);"
                          "  };"
                          "  document.addEventListener('bench-reply', take);"
                          "  document.dispatchEvent(new CustomEvent('bench-invoke', "
                          "{detail: message}));"
                          "});" +
                          describe);
}

std::string described(std::size_t length, std::uint64_t id, std::string_view error) {
  return write_json(Json::array({length, id, false, std::string(error)}));
}

TEST(PageMessages, AMessageOverTheBoundIsRefusedUnread) {
  const std::size_t limit = shell::page_message_limit;
  const std::string too_large = shell::page_message_too_large_text();
  // 'é' is two bytes of UTF-8 and one code unit: this message is within the bound counted in
  // code units and beyond it in bytes.
  const std::size_t wide_chars = limit / 2 + 1000;
  const std::string wide =
      "JSON.stringify({id: 3, cmd: 'agent_send', args: {frame: '\\u00e9'.repeat(" +
      std::to_string(wide_chars) + ")}})";
  const std::size_t wide_length =
      wide_chars + std::string_view(R"({"id":3,"cmd":"agent_send","args":{"frame":""}})").size();
  struct Case {
    const char* name;
    std::uint64_t id;
    std::string message;
    bool straight;  // posted to the host from the bridge's world, past the bridge's own check
    std::size_t length;
  };
  const Case cases[] = {
      {"one byte over, the page's way", 1, ascii_message(1, limit + 1), false, limit + 1},
      {"one byte over, straight to the host", 2, ascii_message(2, limit + 1), true, limit + 1},
      {"over in bytes only, straight to the host", 3, wide, true, wide_length},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t reached_before = reached().size();
    EXPECT_EQ(send_and_describe(main_view, c.id, c.message, c.straight),
              described(c.length, c.id, too_large));
    EXPECT_EQ(reached().size(), reached_before) << "nothing reaches the command handler";
  }
}

// The bound is worked out from the largest commands; these are they, each written so that
// JSON.stringify makes its message as long as it can.
TEST(PageMessages, TheLargestValidCommandsAreWithinTheBound) {
  struct Case {
    const char* name;
    std::string args;  // JS expression
    std::size_t shortest_message;
    std::string answer;  // what the command itself answers
  };
  const std::string frame_tabs = std::to_string(agent_frame_limit - 8);
  const Case cases[] = {
      // A frame of tabs (whitespace of its object) doubles: \t.
      {"agent_send", "{frame: '{' + '\\t'.repeat(" + frame_tabs + ") + '\"t\":\"\"}'}",
       2 * agent_frame_limit - 16, std::string(agent_not_running)},
      // A document of control characters grows sixfold: \u0001.
      {"preview_document",
       "{html: '\\u0001'.repeat(" + std::to_string(preview::document_size_limit) + ")}",
       6 * preview::document_size_limit, "document-0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer =
        script(main_view, std::string("const args = ") + c.args +
                              ";"
                              "const length = JSON.stringify({id: 1, cmd: '" +
                              c.name +
                              "', args}).length;"
                              "let answer;"
                              "try { answer = await invoke('" +
                              c.name +
                              "', args); } catch (error) { answer = error; }"
                              "return JSON.stringify([length, answer]);");
    const auto parsed = parse_json(answer);
    ASSERT_TRUE(parsed && parsed->is_array() && parsed->size() == 2) << answer;
    EXPECT_GE((*parsed)[0].get<double>(), static_cast<double>(c.shortest_message));
    EXPECT_LE((*parsed)[0].get<double>(), static_cast<double>(shell::page_message_limit));
    EXPECT_EQ((*parsed)[1], Json(c.answer));
  }
  EXPECT_EQ(script(main_view,
                   "return String(await invoke('preview_document_close', "
                   "{id: 'document-0'}));"),
            "null");
}

// Reading a large message and running its command take a worker; the loop goes on meanwhile and
// answers other pages.
TEST(PageMessages, TheLoopGoesOnWhileALargeCommandIsReadAndRun) {
  struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
  };
  auto hold = std::make_shared<Hold>();
  set_stand_in([hold](shell::Invoke& invoke) {
    {
      std::lock_guard lock(hold->mutex);
      hold->entered = true;
    }
    std::unique_lock lock(hold->mutex);
    // Bounded, so that a loop that stands still here fails the test instead of hanging it.
    const bool released = hold->changed.wait_for(lock, 30s, [&] { return hold->released; });
    shell::invoke_resolve(invoke,
                          Json{{"pad", invoke.args["pad"].get_ref<const std::string&>().size()},
                               {"released", released}});
  });
  std::shared_ptr<ScriptAnswer> big = start_script(
      main_view,
      "return JSON.stringify(await invoke('close_login', {pad: 'x'.repeat(16 << 20)}));");
  EXPECT_TRUE(spin_until([&] {
    std::lock_guard lock(hold->mutex);
    return hold->entered;
  }));
  // While the large command runs, the loop goes on: the page runs script and answers it, and a
  // window opens and shows its page.
  EXPECT_EQ(script(main_view, "return String(6 * 7);", nullptr, 20s), "42");
  shell::WebviewWindowOptions options;
  options.label = "other";
  options.url = shell::WebviewUrl{shell::WebviewUrl::Kind::external, "about:blank"};
  auto other = shell::create_webview_window(the_app, std::move(options));
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(script(other->webview, "return document.readyState;", nullptr, 20s), "complete");
  {
    std::lock_guard lock(hold->mutex);
    hold->released = true;
  }
  hold->changed.notify_all();
  EXPECT_TRUE(spin_until([&] { return big->done; }));
  EXPECT_EQ(big->text, R"({"pad":16777216,"released":true})");
  set_stand_in(nullptr);
  close_and_forget(*other);
}

TEST(PageMessages, APagesCommandsRunAndAreAnsweredInTheOrderSent) {
  auto ran = std::make_shared<std::vector<int>>();
  auto ran_mutex = std::make_shared<std::mutex>();
  set_stand_in([ran, ran_mutex](shell::Invoke& invoke) {
    {
      std::lock_guard lock(*ran_mutex);
      ran->push_back(invoke.args["n"].get<int>());
    }
    shell::invoke_resolve(invoke, nullptr);
  });
  // Large and small messages mixed, all sent before the first is answered; the agent_send ones
  // are answered by the dispatcher ("Agent is not running"), the others by the stand-in.
  const std::string answered =
      script(main_view,
             "const sizes = [8 << 20, 16, 4 << 20, 16, 16, 8 << 20, 64, "
             "2 << 20, 16, 16, 1 << 20, 16];"
             "const answered = [];"
             "await Promise.all(sizes.map((size, n) => {"
             "  const command = n % 3 === 2 ? 'agent_send' : 'close_login';"
             "  return invoke(command, {n, frame: 'x'.repeat(size)})"
             "      .catch(() => {}).then(() => answered.push(n));"
             "}));"
             "return JSON.stringify(answered);");
  EXPECT_EQ(answered, "[0,1,2,3,4,5,6,7,8,9,10,11]");
  std::vector<int> expected_runs;
  for (int n = 0; n < 12; ++n) {
    if (n % 3 != 2) expected_runs.push_back(n);
  }
  {
    std::lock_guard lock(*ran_mutex);
    EXPECT_EQ(*ran, expected_runs);
  }
  set_stand_in(nullptr);
}

// A listener asked for by a page that is replaced before its message is taken would hand the new
// page events it never asked for: it is refused.
TEST(PageMessages, AListenerOfAReplacedPageIsNotKept) {
  auto held = std::make_unique<HeldWorkers>();
  const std::uint64_t before = shell::gtk::bridge_messages_received();
  EXPECT_EQ(script(main_view,
                   "window.replaced = false; invoke('event.listen', {event: 'probe:stale'});"
                   "return 'sent';"),
            "sent");
  ASSERT_TRUE(spin_until([&] { return shell::gtk::bridge_messages_received() > before; }));
  ASSERT_TRUE(shell::reload_webview(main_view));
  EXPECT_TRUE(spin_until([] {
    return script(main_view,
                  "return String(window.replaced === undefined && "
                  "document.title === 'ready');") == "true";
  }));
  held->release();
  // The new page's command waits behind the listener's message in the web view's queue.
  EXPECT_EQ(script(main_view, "return String(await invoke('close_login', {}));"), "null");
  EXPECT_TRUE(shell::page_listeners(the_app.state->core, main_view.id, "probe:stale").empty());
}

// A page closed while its command waits for a worker: the command is not run, and the answer
// nobody can receive any more does the host no harm. The workbench's window is the one closed
// (only it is served application pages) and opened again.
TEST(PageMessages, ACommandOfAClosedPageIsNotRun) {
  auto ran = std::make_shared<std::vector<int>>();
  auto ran_mutex = std::make_shared<std::mutex>();
  set_stand_in([ran, ran_mutex](shell::Invoke& invoke) {
    {
      std::lock_guard lock(*ran_mutex);
      ran->push_back(invoke.args["n"].get<int>());
    }
    shell::invoke_resolve(invoke, nullptr);
  });
  const shell::WindowHandle closed = *shell::get_window(the_app, main_window_label);
  auto held = std::make_unique<HeldWorkers>();
  const std::uint64_t before = shell::gtk::bridge_messages_received();
  EXPECT_EQ(
      script(main_view, "invoke('close_login', {n: 1, pad: 'x'.repeat(1 << 20)}); return 'sent';"),
      "sent");
  ASSERT_TRUE(spin_until([&] { return shell::gtk::bridge_messages_received() > before; }));
  close_and_forget(shell::WebviewWindow{closed, main_view});
  held->release();
  main_view = open_window(std::string(main_window_label)).webview;
  EXPECT_EQ(script(main_view, "return String(await invoke('close_login', {n: 2}));"), "null");
  {
    std::lock_guard lock(*ran_mutex);
    EXPECT_EQ(*ran, std::vector<int>{2});
  }
  set_stand_in(nullptr);
}

// The product's tables.
std::shared_ptr<const AccessAuthority> access_tables() {
  Result<AccessAuthority> tables = build_access_authority();
  if (!tables) return nullptr;
  return std::make_shared<const AccessAuthority>(std::move(tables).value());
}

}  // namespace
}  // namespace corvane_windows

int main(int argc, char** argv) {
  using namespace corvane_windows;
  ::testing::InitGoogleTest(&argc, argv);
  char data_template[] = "/tmp/corvane-page-messages-test-XXXXXX";
  const char* data_dir = mkdtemp(data_template);
  if (data_dir == nullptr) return 2;
  setenv("XDG_DATA_HOME", data_dir, 1);
  setenv("XDG_RUNTIME_DIR", data_dir, 1);

  shell::AppBuilder builder = shell::create_app_builder();
  shell::manage_state(builder, agent_state);
  shell::manage_state(builder, documents);
  shell::set_command_handler(builder, handle_command);
  shell::gtk::ShellContext context{"corvane-page-messages-test-" + std::to_string(getpid()),
                                   page_driving::bridged_page(CORVANE_FRONTEND_DIR),
                                   {}};
  context.access_tables = access_tables();
  auto app = shell::gtk::build_app_with(std::move(builder), std::move(context));
  if (!app) return 2;
  the_app = *app;
  shell::run_app(*app, [dir = std::string(data_dir)](const shell::AppHandle& app,
                                                     const shell::RunEvent& event) {
    if (event.kind != shell::RunEventKind::ready) return;
    int code = 1;
    main_view = open_window(std::string(main_window_label)).webview;
    if (shell::gtk::native_webview(main_view) != nullptr) code = RUN_ALL_TESTS();
    shell::webkit_test::close_windows_and_remove(app, dir);
    shell::gtk::request_exit(app, code);
  });
}
