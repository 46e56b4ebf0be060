// The GTK shell in real WebKit: page commands through the bridge, events, the isolation of the
// command channel from frames and other web views, schemes, hooks and window settings.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "counting_server.hpp"
#include "shell/gtk/gtk_state.hpp"
#include "webkit_fixture.hpp"

namespace corvane_windows::shell::webkit_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* page_head = R"(<!doctype html><html><head><meta charset="utf-8">
<script type="module">
import { invoke, listen } from "/assets/bench.js";
window.invoke = invoke;
window.listen = listen;
window.received = [];
document.addEventListener("bench-event", (event) => window.received.push(event.detail));
document.title = "ready";
</script></head><body>)";

// Tries every way to the command channel from wherever it is loaded, then reports what it saw
// through an image load, which needs no bridge: to the application scheme, or where the page says
// (a web view that the application's schemes do not serve reports to its own server).
constexpr const char* attack_script = R"js(
(function () {
  var name = window.attackName || "unnamed";
  var call = function (id, frame) {
    return new CustomEvent("bench-invoke", { detail: JSON.stringify({ id: id, cmd: "agent_send", args: { frame: frame } }) });
  };
  document.dispatchEvent(call(1, "attack-own-" + name));
  var reach = function (other) {
    if (!other || other === window) return "none";
    try { other.document.dispatchEvent(call(2, "attack-other-" + name)); return "dispatched"; }
    catch (error) { return "blocked"; }
  };
  var parent = reach(window.parent);
  var opener = reach(window.opener);
  var handler = "absent";
  try { window.webkit.messageHandlers.benchInvoke.postMessage("{}"); handler = "posted"; }
  catch (error) { handler = "absent"; }
  new Image().src = (window.reportTo || "bench://localhost/report") + "?w=" + name + "&parent=" +
      parent + "&opener=" + opener + "&handler=" + handler;
})();
)js";

class ShellWebkit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    serve("/index.html", Page{200, {{"Content-Type", "text/html"}}, page_head});
    serve("/blocked.html", Page{200, {{"Content-Type", "text/html"}}, page_head});
    serve("/attack.js", Page{200, {{"Content-Type", "text/javascript"}}, attack_script});
    serve(
        "/attack.html",
        Page{
            200,
            {{"Content-Type", "text/html"}},
            R"(<!doctype html><script>window.attackName = new URLSearchParams(location.search).get("w");</script>
<script src="bench://localhost/attack.js"></script>)"});
    serve("/report", Page{204, {}, ""});
    serve("/headers",
          Page{203,
               {{"X-Order", "first"}, {"Content-Type", "text/plain"}, {"X-Order", "second"}},
               "plain body"});
    std::string frames = page_head;
    frames += R"(
<iframe src="probe://other/attack.html?w=cross"></iframe>
<iframe sandbox="allow-scripts" srcdoc='<script>window.attackName = "srcdoc"</script><script src="bench://localhost/attack.js"></script>'></iframe>
<iframe sandbox="allow-scripts" src="probe://other/attack.html?w=sandboxed-probe"></iframe>
<iframe sandbox="allow-scripts" src="bench://localhost/attack.html?w=sandboxed-bench"></iframe>)";
    serve("/frames.html", Page{200, {{"Content-Type", "text/html"}}, frames});
    serve("/posting.html",
          Page{200,
               {{"Content-Type", "text/html"}},
               "<!doctype html><script>parent.postMessage('app page ' + location.protocol, "
               "'*');</script>"});
  }

  // "main" on index.html: the one open if it shows that page still, else a new one (the other
  // suites open "main" on pages of their own).
  static WebviewWindow main_window() {
    if (auto open = get_webview_window(test_app(), "main")) {
      auto shown = webview_url(open->webview);
      if (shown && url_serialization(*shown) == "bench://localhost/index.html") return *open;
    }
    return open_main_window("index.html");
  }
};

// An attack page's report: through the application scheme, or to `server` when given.
std::optional<std::string> report_of(const std::string& name,
                                     const CountingServer* server = nullptr) {
  const std::string wanted = "/report?w=" + name + "&";
  for (const SchemeHit& hit : recorded_hits()) {
    if (hit.url.find(wanted) != std::string::npos) return hit.url;
  }
  if (server != nullptr) {
    for (const ServedRequest& request : server->requests()) {
      if (request.path.rfind(wanted, 0) == 0) return request.path;
    }
  }
  return std::nullopt;
}

TEST_F(ShellWebkit, CommandsRoundTripThroughTheIntake) {
  WebviewHandle main = main_window().webview;
  struct Case {
    const char* call;
    const char* answer;
  };
  const Case cases[] = {
      {R"(invoke("agent_send", {frame: "hi", n: 2}))", R"({"echo":{"frame":"hi","n":2}})"},
      {R"(invoke("open_login", {}))", R"({"from":"worker"})"},
      {R"(invoke("agent_stop"))", R"(error: "Agent is not running")"},
      {R"(invoke("preview_reset"))", R"(error: "Command preview_reset failed")"},
      {R"(invoke("preview_reload"))", R"(error: "Command preview_reload failed")"},
      {R"(invoke("preview_bounds", {x: 1}))", R"(error: "Command preview_bounds not found")"},
      {R"(invoke("window.set_size", {}))",
       R"(error: "Command window.set_size not allowed by ACL")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    std::string body = std::string("try { return JSON.stringify(await ") + c.call +
                       "); } catch (error) { return 'error: ' + JSON.stringify(error); }";
    EXPECT_EQ(page_script(main, body), c.answer);
  }
}

// An outside page that frames the application's pages and reports what reached it: the frames'
// loads and the messages posted to it, once a frame of its own (posted after them) has spoken.
constexpr const char* outside_page = R"(<!doctype html><body><script>
const seen = { loads: [], messages: [] };
const where = new URLSearchParams(location.search).get("w");
const frame = (name, src) => {
  const element = document.createElement("iframe");
  element.onload = () => seen.loads.push(name);
  element.src = src;
  document.body.appendChild(element);
};
addEventListener("message", async (event) => {
  seen.messages.push(String(event.data));
  if (event.data !== "control") return;
  await fetch("/settled");  // one more round trip for anything still on its way
  fetch("/report?w=" + where, { method: "POST", body: JSON.stringify(seen) });
});
frame("app page", "bench://localhost/posting.html");
frame("other scheme", "probe://other/posting.html");
frame("control", "data:text/html,<script>parent.postMessage('control', '*')<\/script>");
</script></body>)";

// The application's schemes answer the web view "main" and its frames, and nobody else: not
// another window of the same profile, not a window a page opened, not a child web view of a
// profile of its own. Their requests never reach a handler, and an outside page they show that
// frames an application page gets no load and no message from it.
TEST_F(ShellWebkit, TheApplicationSchemesServeTheMainWebViewAlone) {
  WebviewWindow main = main_window();
  CountingServer server;
  server.route("/outside.html", Route{200, {{"Content-Type", "text/html"}}, outside_page});
  auto report = [&server](const std::string& where) -> std::optional<std::string> {
    for (const ServedRequest& request : server.requests()) {
      if (request.path == "/report?w=" + where) return request.body;
    }
    return std::nullopt;
  };

  // The workbench's own frames, of both schemes, load and speak to it.
  EXPECT_EQ(page_script(main.webview,
                        "const got = []; addEventListener('message', (e) => got.push(e.data));"
                        "for (const src of ['bench://localhost/posting.html',"
                        "                   'probe://other/posting.html']) {"
                        "  const frame = document.createElement('iframe'); frame.src = src;"
                        "  document.body.appendChild(frame);"
                        "}"
                        "while (got.length < 2) await new Promise((r) => setTimeout(r, 20));"
                        "return got.sort().join(', ');"),
            "app page bench:, app page probe:");

  // Another window of the default profile asks for an application page: it gets none.
  WebviewWindowOptions options;
  options.label = "other";
  options.url = WebviewUrl{WebviewUrl::Kind::app, "index.html"};
  options.width = 320;
  options.height = 200;
  auto other = create_webview_window(test_app(), options);
  ASSERT_TRUE(other) << other.error();
  WebKitWebView* other_view = gtk::native_webview(other->webview);
  ASSERT_TRUE(spin_until([other_view] {
    return webkit_web_view_get_uri(other_view) != nullptr &&
           webkit_web_view_is_loading(other_view) == FALSE;
  }));
  EXPECT_NE(page_script(other->webview, "return document.title;"), "ready");

  // The outside page, in that window, in a window the workbench opened and in a child web view
  // with a profile of its own.
  ASSERT_TRUE(navigate_webview(other->webview, *parse_url(server.url("/outside.html?w=other"))));
  EXPECT_EQ(page_script(main.webview, "return String(window.open('" +
                                          server.url("/outside.html?w=opened") + "') === null);"),
            "true");
  ChildWebviewOptions child;
  child.label = "browser-outside";
  child.url = WebviewUrl{WebviewUrl::Kind::external, server.url("/outside.html?w=child")};
  child.data_directory = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "child-profile";
  auto created = create_child_webview(test_app(), main.window, child);
  ASSERT_TRUE(created) << created.error();

  for (const char* where : {"other", "opened", "child"}) {
    SCOPED_TRACE(where);
    ASSERT_TRUE(spin_until([&] { return report(where).has_value(); }));
    EXPECT_EQ(*report(where), R"({"loads":["control"],"messages":["control"]})");
  }
  for (const SchemeHit& hit : recorded_hits()) {
    EXPECT_EQ(hit.webview_label, "main") << hit.url;
  }

  (void)close_webview(*created);
  close_window_and_wait(other->window);
  for (auto& [label, handle] : list_webviews(test_app())) {
    if (label.rfind("window-", 0) == 0) {
      if (auto window = webview_window(handle)) close_window_and_wait(*window);
    }
  }
}

TEST_F(ShellWebkit, EventsFromAnotherThreadReachOnlyRegisteredListeners) {
  WebviewHandle main = main_window().webview;
  ASSERT_EQ(page_script(main,
                        "window.received = []; window.got = [];"
                        "await listen('kernel:exit', (event) => got.push(event));"
                        "return 'listening';"),
            "listening");
  std::thread emitter([] {
    EXPECT_TRUE(emit_to_webview(test_app(), "main", "kernel:message", Json{{"line", "x"}}));
    EXPECT_TRUE(emit_to_webview(test_app(), "main", "kernel:exit", Json{{"generation", 3}}));
    EXPECT_FALSE(emit_to_webview(test_app(), "nobody", "kernel:exit", Json::object()));
  });
  emitter.join();
  std::string got;
  spin_until([&] {
    got = page_script(main, "return JSON.stringify(got.map((event) => event.payload));");
    return got != "[]";
  });
  EXPECT_EQ(got, R"([{"generation":3}])");
  spin_for(200ms);
  std::string raw = page_script(main, "return JSON.stringify(received);");
  EXPECT_EQ(raw.find("kernel:message"), std::string::npos) << raw;

  // A reload drops the page's listeners.
  ASSERT_TRUE(reload_webview(main));
  ASSERT_TRUE(spin_until([&] {
    return page_script(main, "return String(window.received && received.length === 0);") == "true";
  }));
  ASSERT_TRUE(emit_to_webview(test_app(), "main", "kernel:exit", Json::object()));
  spin_for(300ms);
  EXPECT_EQ(page_script(main, "return JSON.stringify(received);"), "[]");
}

// Serialised payloads reach every listener byte for byte and are never run as code: text that
// script or HTML would treat specially, and a member that an object literal would take as the
// prototype.
TEST_F(ShellWebkit, TextPayloadsReachEveryListenerAsWritten) {
  WebviewHandle main = main_window().webview;
  ASSERT_EQ(page_script(main,
                        "window.received = []; window.values = [];"
                        "await listen('kernel:message', (event) => values.push(event.payload));"
                        "await listen('kernel:message', () => {});"
                        "return 'listening';"),
            "listening");
  const std::string special =
      "say \\\"hi\\\", C:\\\\dir\\\\ \xe2\x80\xa8 \xe2\x80\xa9 caf\xc3\xa9 \xf0\x9f\x98\x80 "
      "</script><script>document.title = 'run'</script>\\u2028\\n";
  // Small payloads and large ones take different ways to the page.
  const std::string payloads[] = {
      "{\"frame\":\"" + special + "\",\"generation\":2}",
      "{\"frame\":\"" + special + std::string(100'000, 'x') + special + "\",\"generation\":3}",
      R"({"__proto__":{"polluted":true},"a":[1,"two",null,{}]})",
      R"("just a string")",
  };
  std::size_t delivered = 0;
  for (const std::string& payload : payloads) {
    SCOPED_TRACE(payload.substr(0, 60));
    std::thread emitter([&payload] {
      EXPECT_TRUE(emit_to_webview_text(test_app(), "main", "kernel:message", payload));
    });
    emitter.join();
    delivered += 2;
    ASSERT_TRUE(spin_until([&] {
      return page_script(main, "return String(received.length);") == std::to_string(delivered);
    }));
    for (std::size_t at = delivered - 2; at < delivered; ++at) {
      const std::string index = std::to_string(at);
      const std::string id =
          page_script(main, "return String(JSON.parse(received[" + index + "]).id);");
      EXPECT_EQ(page_script(main, "return received[" + index + "];"),
                "{\"event\":\"kernel:message\",\"id\":" + id + ",\"payload\":" + payload + "}");
    }
    // The listener's value is the text parsed as JSON, a "__proto__" member included.
    EXPECT_EQ(
        page_script(main, "return JSON.stringify(values[values.length - 1]);"),
        page_script(main, "return JSON.stringify(JSON.parse(" + write_json(Json(payload)) + "));"));
  }
  EXPECT_EQ(page_script(main, "return document.title + ' ' + String(({}).polluted);"),
            "ready undefined");
  EXPECT_FALSE(emit_to_webview_text(test_app(), "nobody", "kernel:message", "{}"));
}

// A JSON object of exactly `bytes` bytes whose string holds `insert` at byte `at` of the text.
std::string payload_of_size(std::size_t bytes, std::size_t at = 0, const std::string& insert = "") {
  std::string text = R"({"s":")";
  text.append(bytes - text.size() - 2, 'x');
  text += "\"}";
  if (!insert.empty()) text.replace(at, insert.size(), insert);
  return text;
}

// Events emitted together reach the page in batches, small payloads packed together and large ones
// in parts of at most 1 MiB that the bridge joins; the listener still sees every event once, in
// order, with its text exactly as emitted, whatever falls on a batch or part boundary.
TEST_F(ShellWebkit, BatchedAndSplitEventsKeepTheirOrderAndText) {
  WebviewHandle main = main_window().webview;
  // An event of its own, so that listeners of earlier tests stay silent.
  ASSERT_EQ(page_script(main,
                        "window.received = [];"
                        "await listen('batch:probe', () => {});"
                        "return 'listening';"),
            "listening");
  const std::size_t mib = std::size_t{1} << 20;
  const std::string smile = "\xf0\x9f\x98\x80";  // four bytes
  const std::string euro = "\xe2\x82\xac";       // three bytes
  std::vector<std::string> payloads = {
      R"({"n":"first"})",
      payload_of_size(mib),
      R"({"n":"between"})",
      payload_of_size(mib + 1),
      // A character across the first part's end, and (the first part ending early) one across
      // the second's.
      payload_of_size(2 * mib + 7, mib - 2, smile).replace(2 * mib - 3, 3, euro),
      // The separator of packed payloads, escaped as JSON writes it, is still plain text here.
      R"({"s":"\u0001 and \\u0001"})",
  };
  // More small events than one batch takes.
  for (int n = 0; n < 5000; ++n) payloads.push_back(R"({"n":)" + std::to_string(n) + "}");
  payloads.push_back(payload_of_size(3 * mib + 5, 3 * mib - 1, euro));
  payloads.push_back(R"({"n":"last"})");

  std::thread emitter([&payloads] {
    for (const std::string& payload : payloads) {
      EXPECT_TRUE(emit_to_webview_text(test_app(), "main", "batch:probe", payload));
    }
  });
  emitter.join();
  ASSERT_TRUE(spin_until([&] {
    return page_script(main, "return String(received.length);") == std::to_string(payloads.size());
  }));
  const std::string id = page_script(main, "return String(JSON.parse(received[0]).id);");
  const std::string head = R"({"event":"batch:probe","id":)" + id + R"(,"payload":)";
  // Each text checked in the page, the expected one handed over as a JSON string.
  std::string mismatches;
  for (std::size_t at = 0; at < payloads.size(); ++at) {
    const std::string expected = write_json(Json(head + payloads[at] + "}"));
    if (payloads[at].size() > 100 || at % 500 == 0 || at + 1 == payloads.size()) {
      if (page_script(main, "return String(received[" + std::to_string(at) + "] === " + expected +
                                ");") != "true") {
        mismatches += " " + std::to_string(at);
      }
    }
  }
  // The small ones all at once: the same comparison over the whole run of numbered events.
  EXPECT_EQ(page_script(main,
                        "for (let n = 0; n < 5000; n++) {"
                        "  const want = '" +
                            head + R"({"n":' + n + '}}';)" +
                            "  if (received[6 + n] !== want) return 'event ' + (6 + n);"
                            "}"
                            "return 'all equal';"),
            "all equal");
  EXPECT_EQ(mismatches, "") << "events whose text changed on the way";
}

TEST_F(ShellWebkit, FramesChildWebviewsAndOpenedPagesNeverReachTheChannel) {
  std::uint64_t messages_before = gtk::bridge_messages_received();
  // The frames attack from inside the workbench's own web view, the one their schemes serve.
  WebviewWindow main = open_main_window("frames.html");
  // A child web view and a page opened by a page show web pages only (the application's schemes
  // serve neither), so theirs come from a server of their own, and report to it.
  CountingServer server;
  server.route("/attack.js", Route{200, {{"Content-Type", "text/javascript"}}, attack_script});
  server.route("/attack.html", Route{200,
                                     {{"Content-Type", "text/html"}},
                                     R"(<!doctype html><script>window.reportTo = "/report";
window.attackName = new URLSearchParams(location.search).get("w");</script>
<script src="/attack.js"></script>)"});
  ChildWebviewOptions child;
  child.label = "child-probe";
  child.url = WebviewUrl{WebviewUrl::Kind::external, server.url("/attack.html?w=child")};
  child.data_directory = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "child-profile";
  child.width = 200;
  child.height = 100;
  auto created = create_child_webview(test_app(), main.window, child);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(page_script(main.webview, "return String(window.open('" +
                                          server.url("/attack.html?w=popup") + "') === null);"),
            "true");  // opened in a window of its own, without a way back to its opener

  const char* names[] = {"cross", "srcdoc", "sandboxed-probe", "sandboxed-bench", "child", "popup"};
  ASSERT_TRUE(spin_until([&] {
    return std::all_of(std::begin(names), std::end(names), [&server](const char* name) {
      return report_of(name, &server).has_value();
    });
  })) << "not every attack page reported";
  spin_for(500ms);
  for (const char* name : names) {
    SCOPED_TRACE(name);
    std::string report = report_of(name, &server).value_or("");
    EXPECT_NE(report.find("&handler=absent"), std::string::npos) << report;
    EXPECT_EQ(report.find("=dispatched"), std::string::npos) << report;
  }
  EXPECT_EQ(gtk::bridge_messages_received(), messages_before);
  for (const std::string& command : recorded_commands()) {
    EXPECT_EQ(command.find("attack-"), std::string::npos) << command;
  }
  // The same attack as the workbench's top document does reach the channel: the attacks above
  // were real attempts.
  page_script(main.webview,
              std::string("window.attackName = 'control';") + attack_script + "return 'done';");
  ASSERT_TRUE(spin_until([] { return report_of("control").has_value(); }));
  ASSERT_TRUE(spin_until([&] { return gtk::bridge_messages_received() > messages_before; }));

  ASSERT_TRUE(close_webview(*created));
  EXPECT_FALSE(get_webview(test_app(), "child-probe"));
  for (auto& [label, handle] : list_webviews(test_app())) {
    if (label.rfind("window-", 0) == 0) {
      if (auto window = webview_window(handle)) close_window_and_wait(*window);
    }
  }
}

TEST_F(ShellWebkit, SchemeResponsesKeepStatusAndHeaderOrder) {
  WebviewHandle main = main_window().webview;
  EXPECT_EQ(page_script(main,
                        "const r = await fetch('/headers');"
                        "return r.status + ' ' + r.headers.get('x-order') + ' ' + "
                        "r.headers.get('content-type') + ' ' + await r.text();"),
            "203 first, second text/plain plain body");
  EXPECT_EQ(page_script(main, "return String((await fetch('/dropped')).status);"), "500");
  auto hits = recorded_hits();
  auto request = std::find_if(hits.begin(), hits.end(), [](const SchemeHit& hit) {
    return hit.url == "bench://localhost/headers";
  });
  ASSERT_NE(request, hits.end());
  EXPECT_EQ(request->webview_label, "main");
}

TEST_F(ShellWebkit, HooksDecideNavigationNewWindowsAndReportLoads) {
  std::vector<std::string> targets;
  std::vector<std::string> loads;
  WebviewHooks hooks;
  hooks.on_navigation = [&targets](const Url& target) {
    targets.push_back(url_serialization(target));
    return url_scheme(target) != "probe" && url_path(target) != "/blocked.html";
  };
  hooks.on_new_window = [](const Url&) { return NewWindowAnswer::deny; };
  hooks.on_page_load = [&loads](const WebviewHandle& view, const std::string& url,
                                PageLoadEvent event) {
    loads.push_back(view.label + (event == PageLoadEvent::started ? " started " : " finished ") +
                    url);
  };
  // "main": the one web view the application's pages show in.
  WebviewWindow guarded = open_main_window("index.html", hooks);
  EXPECT_EQ(targets, std::vector<std::string>{"bench://localhost/index.html"});
  spin_until([&loads] { return loads.size() >= 2; });
  EXPECT_EQ(loads, (std::vector<std::string>{"main started bench://localhost/index.html",
                                             "main finished bench://localhost/index.html"}));

  // The hook rules top-level navigations only: a frame it would refuse still loads.
  page_script(guarded.webview,
              "const frame = document.createElement('iframe');"
              "frame.src = 'probe://other/report?w=subframe&';"
              "document.body.appendChild(frame); return 'added';");
  EXPECT_TRUE(spin_until([] { return report_of("subframe").has_value(); }));

  for (const char* refused : {"/blocked.html", "probe://other/attack.html?w=top"}) {
    SCOPED_TRACE(refused);
    std::size_t asked = targets.size();
    page_script(guarded.webview, std::string("location.href = '") + refused + "'; return 'asked';");
    ASSERT_TRUE(spin_until([&] { return targets.size() > asked; }));
    spin_for(500ms);
    EXPECT_EQ(url_serialization(*webview_url(guarded.webview)), "bench://localhost/index.html");
    EXPECT_EQ(page_script(guarded.webview, "return document.title;"), "ready");
  }
  EXPECT_FALSE(report_of("top"));

  EXPECT_EQ(page_script(guarded.webview,
                        "return String(window.open('bench://localhost/attack.html?w=denied'));"),
            "null");
  spin_for(300ms);
  EXPECT_FALSE(report_of("denied"));

  // A refused download is cancelled before anything is written.
  std::vector<std::string> downloads;
  WebviewHooks refusing;
  refusing.on_download = [&downloads](const WebviewHandle& view, const Url& source) {
    downloads.push_back(view.label + " " + url_serialization(source));
    return false;
  };
  WebviewWindow downloader = open_main_window("index.html", refusing);
  std::string source =
      page_script(downloader.webview,
                  "const link = document.createElement('a');"
                  "link.href = URL.createObjectURL(new Blob(['payload']));"
                  "link.download = 'file.bin'; document.body.appendChild(link); link.click();"
                  "return link.href;");
  ASSERT_TRUE(spin_until([&downloads] { return !downloads.empty(); }));
  EXPECT_EQ(downloads, std::vector<std::string>{"main " + source});
  spin_for(300ms);
  const char* downloads_dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  std::filesystem::path written =
      std::filesystem::path(downloads_dir != nullptr ? downloads_dir : g_get_home_dir()) /
      "file.bin";
  EXPECT_FALSE(std::filesystem::exists(written));
  EXPECT_EQ(list_webviews(test_app()).count("window-"), 0u);
  // Its hooks hold this test's records: the window goes before they do.
  close_window_and_wait(downloader.window);
}

TEST_F(ShellWebkit, WindowTitleSizesAndNativeHandle) {
  WebviewWindowOptions options;
  options.label = "sized";
  options.title = "Tarvik windows \xC2\xB7 Tarvik AI";
  options.width = 1200;
  options.height = 820;
  options.min_size = std::pair{760.0, 600.0};
  options.url = WebviewUrl{WebviewUrl::Kind::app, "index.html"};
  auto created = create_webview_window(test_app(), options);
  ASSERT_TRUE(created);
  GtkWindow* window = gtk::native_window(created->window);
  ASSERT_NE(window, nullptr);
  EXPECT_STREQ(gtk_window_get_title(window), "Tarvik windows \xC2\xB7 Tarvik AI");
  int width = 0, height = 0;
  gtk_window_get_default_size(window, &width, &height);
  EXPECT_EQ(width, 1200);
  EXPECT_EQ(height, 820);
  gtk_window_resize(window, 100, 100);
  // The resize is answered asynchronously: wait until the window has left its first size.
  spin_until([&] {
    gtk_window_get_size(window, &width, &height);
    return width != 1200 || height != 820;
  });
  EXPECT_GE(width, 760);
  EXPECT_GE(height, 600);
  auto native = window_native_handle(created->window);
  ASSERT_TRUE(native) << native.error();
  EXPECT_NE(*native, 0u);

  std::vector<WindowEvent::Kind> events;
  on_window_event(created->window, [&events](const WindowHandle&, const WindowEvent& event) {
    events.push_back(event.kind);
  });
  ASSERT_TRUE(close_window(created->window));
  spin_until(
      [&events] { return !events.empty() && events.back() == WindowEvent::Kind::destroyed; });
  EXPECT_NE(std::find(events.begin(), events.end(), WindowEvent::Kind::close_requested),
            events.end());
  EXPECT_FALSE(get_window(test_app(), "sized"));
  EXPECT_FALSE(focus_window(created->window));  // a closed window answers an error
}

TEST_F(ShellWebkit, OperationsFromAnotherThreadRunOnTheLoop) {
  main_window();
  std::atomic<bool> done{false};
  std::string url;
  bool found = false;
  std::thread worker([&] {
    auto main = get_webview_window(test_app(), "main");
    found = main.has_value();
    if (main) {
      auto current = webview_url(main->webview);
      if (current) url = url_serialization(*current);
    }
    done = true;
  });
  spin_until([&done] { return done.load(); });
  worker.join();
  EXPECT_TRUE(found);
  EXPECT_EQ(url, "bench://localhost/index.html");
}

// Runs this test program in one of its child modes; answers the exit code, -1 when it did not
// exit by itself.
int child_exit_code(const char* mode, const std::string& argument = {}) {
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (argument.empty()) {
      execl("/proc/self/exe", "shell_webkit_tests", mode, nullptr);
    } else {
      execl("/proc/self/exe", "shell_webkit_tests", mode, argument.c_str(), nullptr);
    }
    _exit(5);
  }
  int status = -1;
  bool reaped = false;
  if (!spin_until([&] { return reaped || (reaped = waitpid(child, &status, WNOHANG) == child); })) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ShellWebkit, WorkPostedWhileTheLoopIsNotRunningWaitsForTheLoopThread) {
  EXPECT_EQ(child_exit_code("--post-between-iterations"), 0);
}

TEST_F(ShellWebkit, ASingleInstanceNameTooLongForASocketStartsWithoutIt) {
  std::string identifier = "corvane-shell-test-long-" + std::string(120, 'x');
  EXPECT_EQ(child_exit_code("--second-start", identifier), 3);  // built, handed nothing over
  // No socket under a shortened name was left behind.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");  // NOLINT(concurrency-mt-unsafe)
  ASSERT_NE(runtime, nullptr);
  for (const auto& file : std::filesystem::directory_iterator(runtime)) {
    EXPECT_EQ(file.path().filename().string().find("corvane-shell-test-long-"), std::string::npos)
        << file.path();
  }
}

TEST_F(ShellWebkit, AnExceptionOnTheLoopReachesTheWaitingThread) {
  std::atomic<bool> done{false};
  std::string caught;
  std::thread worker([&] {
    try {
      gtk::run_on_loop([]() -> int { throw std::runtime_error("loop work broke"); });
    } catch (const std::runtime_error& error) {
      caught = error.what();
    }
    done = true;
  });
  spin_until([&done] { return done.load(); });
  worker.join();
  EXPECT_EQ(caught, "loop work broke");
}

TEST_F(ShellWebkit, ASecondStartHandsOverAndEnds) {
  std::string identifier = "corvane-shell-test-" + std::to_string(getpid());
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl("/proc/self/exe", "shell_webkit_tests", "--second-start", identifier.c_str(), nullptr);
    _exit(5);
  }
  int status = -1;
  bool reaped = false;
  ASSERT_TRUE(
      spin_until([&] { return reaped || (reaped = waitpid(child, &status, WNOHANG) == child); }));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(spin_until([] {
    std::lock_guard lock(recorder().mutex);
    return !recorder().second_starts.empty();
  }));
  std::lock_guard lock(recorder().mutex);
  EXPECT_NE(
      recorder().second_starts.front().find(" shell_webkit_tests --second-start " + identifier),
      std::string::npos)
      << recorder().second_starts.front();
}

TEST_F(ShellWebkit, AHandOverThatNeverEndsItsLineIsDropped) {
  std::string path =
      gtk::single_instance_socket_path("corvane-shell-test-" + std::to_string(getpid())).value();
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_GT(send(fd, "{\"args\":", 8, MSG_NOSIGNAL), 0);  // and never the rest
  bool closed = spin_until(
      [fd] {
        char byte = 0;
        return recv(fd, &byte, 1, 0) == 0;
      },
      std::chrono::seconds(30));
  close(fd);
  EXPECT_TRUE(closed);
}

TEST_F(ShellWebkit, RestartRunsANewInstanceFromTheLoopOrAWorker) {
  for (const char* from : {"loop", "worker"}) {
    SCOPED_TRACE(from);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      unsetenv("CORVANE_SHELL_TEST_RESTARTED");
      execl("/proc/self/exe", "shell_webkit_tests", "--restart", from, nullptr);
      _exit(5);
    }
    int status = -1;
    bool reaped = false;
    ASSERT_TRUE(
        spin_until([&] { return reaped || (reaped = waitpid(child, &status, WNOHANG) == child); }));
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 7);  // the restarted instance ran
  }
}

}  // namespace
}  // namespace corvane_windows::shell::webkit_test
