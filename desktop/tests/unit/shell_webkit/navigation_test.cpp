// Refused navigations in real WebKit: a web view kept on the application's pages by its navigation
// hook never sends a request for an address the hook refuses, never stays on it (no blank or error
// page), reports no page load for it, and its frames still load what the page's own policy allows.
// An address that loads without a request or a response (about:srcdoc, which a frame may load)
// cannot be told from a frame's until it has replaced the page; the page then comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "counting_server.hpp"
#include "webkit_fixture.hpp"

namespace corvane_windows::shell::webkit_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* workbench_page = R"(<!doctype html><html><head><meta charset="utf-8">
<script type="module">
import { invoke, listen } from "/assets/bench.js";
window.invoke = invoke;
window.listen = listen;
window.kept = "workbench";
document.title = "ready";
</script></head><body></body></html>)";

// Keeps a web view on the application's pages, as the workbench's filter does where the shell also
// serves them over http on the app host: the redirect case needs an allowed network address.
bool stays_on_app_pages(const Url& target) {
  std::string_view scheme = url_scheme(target);
  if (scheme == "bench") return true;
  return (scheme == "http" || scheme == "https") && url_host(target) == "bench.localhost";
}

struct Guarded {
  WebviewWindow window;
  std::vector<std::string> asked;  // targets the hook was asked about
  std::vector<std::string> loads;  // page-load events
};

// Opens "main" (the web view the application's pages show in) with hooks that write to `guarded`,
// which the caller keeps until the window is gone.
Guarded& open_guarded(Guarded& guarded) {
  WebviewHooks hooks;
  hooks.on_navigation = [&guarded](const Url& target) {
    guarded.asked.push_back(url_serialization(target));
    return stays_on_app_pages(target);
  };
  hooks.on_page_load = [&guarded](const WebviewHandle&, const std::string& url,
                                  PageLoadEvent event) {
    guarded.loads.push_back((event == PageLoadEvent::started ? "started " : "finished ") + url);
  };
  guarded.window = open_main_window("workbench.html", hooks);
  spin_until([&guarded] { return guarded.loads.size() >= 2; });
  return guarded;
}

bool asked_about(const Guarded& guarded, const std::string& prefix) {
  return std::any_of(guarded.asked.begin(), guarded.asked.end(),
                     [&prefix](const std::string& asked) { return asked.rfind(prefix, 0) == 0; });
}

class RefusedNavigation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    serve("/workbench.html", Page{200, {{"Content-Type", "text/html"}}, workbench_page});
    serve("/framed.html", Page{200, {{"Content-Type", "text/html"}}, "<p>framed app page</p>"});
  }
};

TEST_F(RefusedNavigation, NeverReachesTheNetworkNorReplacesThePage) {
  CountingServer server;
  // An allowed address that redirects to a refused one.
  server.route("/redirect", Route{302, {{"Location", server.url("/redirected")}}, ""});
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  const std::string redirect_start =
      "http://bench.localhost:" + std::to_string(server.port()) + "/redirect";

  // How the page stays: it never leaves; it leaves for the refused address and comes back from
  // WebKit's back/forward cache as it was; or, replaced in its history too, it loads again.
  enum class Stays { never_leaves, comes_back, loads_again };
  struct Case {
    const char* name;
    std::string script;          // run in the page; starts the navigation
    std::string target;          // what the hook is asked about
    std::string counted;         // the path the server must never see; empty: no network involved
    bool allowed_start = false;  // an allowed navigation that a refusal ends midway
    Stays stays = Stays::never_leaves;
  };
  const Case cases[] = {
      {"link click",
       "const a = document.createElement('a'); a.href = '" + server.url("/link") +
           "'; document.body.appendChild(a); a.click();",
       server.url("/link"), "/link"},
      {"location", "location = '" + server.url("/location?q=1") + "';", server.url("/location?q=1"),
       "/location"},
      {"form post",
       "const f = document.createElement('form'); f.method = 'post'; f.action = '" +
           server.url("/form") +
           "'; const i = document.createElement('input'); i.name = 'secret'; i.value = 'body';"
           "f.appendChild(i); document.body.appendChild(f); f.submit();",
       server.url("/form"), "/form"},
      {"meta refresh",
       "const m = document.createElement('meta'); m.httpEquiv = 'refresh';"
       "m.content = '0;url=" +
           server.url("/meta") + "'; document.head.appendChild(m);",
       server.url("/meta"), "/meta"},
      {"redirect from an allowed address", "location = '" + redirect_start + "';",
       server.url("/redirected"), "/redirected", true},
      {"a refused address that cannot connect", "location = '" + unreachable + "';", unreachable,
       ""},
      {"about:blank", "location = 'about:blank';", "about:blank", ""},
      {"about:srcdoc", "location = 'about:srcdoc';", "about:srcdoc", "", false, Stays::comes_back},
      {"about:srcdoc with a fragment", "location = 'about:srcdoc#x';", "about:srcdoc#x", "", false,
       Stays::comes_back},
      {"about:srcdoc in place of the page", "location.replace('about:srcdoc');", "about:srcdoc", "",
       false, Stays::loads_again},
      // No frame's srcdoc comes from a link or with a query: refused at the decision.
      {"about:srcdoc by a link",
       "const a = document.createElement('a'); a.href = 'about:srcdoc';"
       "document.body.appendChild(a); a.click();",
       "about:srcdoc", ""},
      {"about:srcdoc with a query", "location = 'about:srcdoc?x';", "about:srcdoc?x", ""},
      {"blob", "location = URL.createObjectURL(new Blob(['<p>blob</p>'], {type: 'text/html'}));",
       "blob:", ""},
      {"another scheme of the app", "location = 'probe://other/report?w=refused-top&';",
       "probe://other/report", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Guarded guarded;
    open_guarded(guarded);
    WebviewHandle view = guarded.window.webview;
    std::size_t loads_before = guarded.loads.size();
    // What the page holds before: a mark, and a listener for an event sent after.
    page_script(view,
                "window.mark = 'before'; window.heard = []; window.shownAgain = 0;"
                "addEventListener('pageshow', (e) => { if (e.persisted) shownAgain += 1; });"
                "await listen('navigation:probe', (event) => heard.push(event.payload.n));"
                "return 'listening';");
    // Started after the answer has gone: a page that leaves while WebKit holds the answer of a
    // script of its may never send it.
    EXPECT_EQ(page_script(view, "setTimeout(() => {" + c.script + "}, 0); return 'started';"),
              "started");
    ASSERT_TRUE(spin_until([&] { return asked_about(guarded, c.target); }, 30s))
        << "the hook was never asked";
    if (c.stays == Stays::comes_back) {
      EXPECT_TRUE(spin_until(
          [&] { return page_script(view, "return String(window.shownAgain);") == "1"; }));
    } else if (c.stays == Stays::loads_again) {
      EXPECT_TRUE(spin_until([&] {
        return page_script(view, "return document.title + ' ' + window.mark;") == "ready undefined";
      }));
    }
    spin_for(400ms);
    if (!c.counted.empty()) {
      EXPECT_EQ(server.count(c.counted), 0u);
    }
    auto shown = webview_url(view);
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(url_serialization(*shown), "bench://localhost/workbench.html");
    EXPECT_EQ(page_script(view, "return window.kept + ' ' + document.title;"), "workbench ready");
    // The bridge still answers.
    EXPECT_EQ(page_script(view,
                          "try { return JSON.stringify(await invoke('agent_send', {n: 1})); }"
                          "catch (error) { return error; }"),
              R"({"echo":{"n":1}})");
    std::vector<std::string> loads(guarded.loads.begin() + loads_before, guarded.loads.end());
    for (const std::string& load : loads) {
      EXPECT_EQ(load.find(c.target), std::string::npos);
    }
    if (c.stays == Stays::loads_again) {
      EXPECT_EQ(loads, (std::vector<std::string>{"started bench://localhost/workbench.html",
                                                 "finished bench://localhost/workbench.html"}));
      close_window_and_wait(guarded.window.window);
      continue;
    }
    // The redirect's first step was allowed: its load started and ended on the page it left.
    if (!c.allowed_start) {
      EXPECT_EQ(loads, std::vector<std::string>{});
    }
    // The page is the one that was shown, and its listeners still hear. Refused at the decision,
    // it never left at all.
    EXPECT_EQ(page_script(view, "return window.mark;"), "before");
    EXPECT_EQ(page_script(view, "return String(window.shownAgain);"),
              c.stays == Stays::comes_back ? "1" : "0");
    const int n = static_cast<int>(&c - cases);
    ASSERT_TRUE(emit_to_webview(test_app(), "main", "navigation:probe", Json{{"n", n}}));
    EXPECT_TRUE(spin_until([&] {
      return page_script(view, "return heard.join();") == std::to_string(n);
    })) << page_script(view, "return heard.join();");
    close_window_and_wait(guarded.window.window);
  }
  // The allowed first step of the redirect did go out: the refusal of its target is what held.
  EXPECT_EQ(server.count("/redirect"), 1u);
  for (const ServedRequest& request : server.requests()) {
    EXPECT_EQ(request.path, "/redirect") << request.method << " " << request.body;
  }
}

TEST_F(RefusedNavigation, FramesLoadWhatThePagePolicyAllows) {
  Guarded guarded;
  open_guarded(guarded);
  WebviewHandle view = guarded.window.webview;
  // Each frame is added, then its document read once it has loaded (same origin) or, for the
  // other scheme, its request seen by the scheme handler.
  const std::string add_frame =
      "const frame = document.createElement('iframe'); frame.src = SOURCE;"
      "const loaded = new Promise((done) => frame.onload = done);"
      "document.body.appendChild(frame); await loaded;"
      "try { return frame.contentDocument.body.textContent; } catch (e) { return 'opaque'; }";
  struct Case {
    const char* name;
    std::string source;
    std::string text;
  };
  const Case cases[] = {
      {"an application page", "'bench://localhost/framed.html'", "framed app page"},
      {"blob", "URL.createObjectURL(new Blob(['<p>blob frame</p>'], {type: 'text/html'}))",
       "blob frame"},
      {"about:blank", "'about:blank'", ""},
      {"srcdoc", "'about:blank'; frame.srcdoc = '<p>inline frame</p>'", "inline frame"},
      {"another scheme of the app", "'probe://other/report?w=framed-other&'", "opaque"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script = add_frame;
    script.replace(script.find("SOURCE"), 6, c.source);
    EXPECT_EQ(page_script(view, script), c.text);
  }
  ASSERT_TRUE(spin_until([] {
    auto hits = recorded_hits();
    return std::any_of(hits.begin(), hits.end(), [](const SchemeHit& hit) {
      return hit.url.find("w=framed-other&") != std::string::npos;
    });
  }));
  auto shown = webview_url(view);
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(url_serialization(*shown), "bench://localhost/workbench.html");
  close_window_and_wait(guarded.window.window);
}

}  // namespace
}  // namespace corvane_windows::shell::webkit_test
