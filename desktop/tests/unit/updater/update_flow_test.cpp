// The updater's page commands end to end against a loopback HTTPS server: check, download with
// progress events and a verified signature, install over a stand-in executable; and every fault
// leaves the installed file as it was.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "context/app_context.hpp"
#include "shell/core/shell_core.hpp"
#include "shell/headless/control.hpp"
#include "shell/plugins/updater/updater.hpp"
#include "shell/plugins/updater/updater_plugin.hpp"
#include "update_fixture.hpp"

namespace corvane_windows::shell {
namespace {

using namespace std::chrono_literals;
using namespace updater::testing;

// Drives the updater plugin end to end through page commands in a headless app. Each test
// publishes minisign-signed files and a JSON release description on the fixture's loopback HTTPS
// server. It then starts an app whose updater trusts the test key and only that server's
// certificate, and calls updater.check, download, install or download_and_install. check answers a
// resource number (rid), which the later commands take and resources.close releases. The tests
// assert answers, progress events, the server's request and hang-up logs, and that the installed
// script stays byte-identical and alone in its directory after every failure.
constexpr std::uint64_t artifact_limit = 2 << 20;

// The members are built in declaration order: the server's constructor uses scratch.path, so
// scratch must come first. Destruction runs in reverse, so the server is stopped before the
// scratch directory is removed.
class UpdateFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // running() is false when the server process never printed its port, and every later URL would
    // then point at port 0.
    ASSERT_TRUE(server.running());
    key = make_key_pair(scratch.path, "release");
    fs::create_directories(install_dir);
    write_file(installed, "#!/bin/sh\necho old build\n");
    // Owner read, write and execute, that is 0700. The install test expects the new file to carry
    // this same mode.
    fs::permissions(installed, fs::perms::owner_all);
    // Big enough for several progress reports.
    new_build = "#!/bin/sh\necho new build\nexit 0\n";
    // The script is 32 bytes ("#!/bin/sh\n" 10, "echo new build\n" 15, "exit 0\n" 7) plus
    // 1,500,000 letters, 1,500,032 bytes in all.
    for (int i = 0; i < 1'500'000; ++i) new_build += static_cast<char>('a' + i % 26);
  }
  // Ends the headless session that start_app opened, so no app of this test outlives it.
  void TearDown() override { headless::reset_session(); }

  // A file of the site and its signature, by default that of release 0.6.0 for this target.
  std::string publish(const std::string& name, const std::string& content,
                      const std::string& trusted_comment = release_comment("0.6.0"),
                      SignatureForm form = SignatureForm::prehashed) {
    // The artifact and its .minisig both land in the server's site root, so either can be served.
    write_file(server.root() / name, content);
    return sign(key, server.root() / name, trusted_comment, form);
  }

  // Both platform entries carry the same signature. The windows-x86_64 URL points at a file that
  // is never published, so only the linux-x86_64 entry can lead to a download here.
  std::string description(const std::string& version, const std::string& artifact_path,
                          const std::string& signature) {
    Json release = {
        {"version", version},
        {"notes", "Faster previews"},
        {"date", "2026-12-01T10:00:00Z"},
        {"platforms",
         {{"linux-x86_64", {{"url", server.url(artifact_path)}, {"signature", signature}}},
          {"windows-x86_64",
           {{"url", server.url("/files/setup.exe")}, {"signature", signature}}}}}};
    return write_json(release);
  }

  // A fresh app whose updater asks `endpoint` and trusts `trusted`'s key.
  void start_app(const std::string& endpoint, const KeyPair& trusted) {
    // Called again for each case of a loop, so each case starts from a new session rather than
    // from the previous case's app.
    headless::reset_session();
    // Commands run on other threads, so a test can send resources.close while a download command
    // is still pending.
    headless::set_async_mode(headless::AsyncMode::thread);
    AppContext context = build_app_context(AssetStore{}).value();
    context.settings.plugin_settings["updater"]["endpoints"] = Json::array({endpoint});
    context.settings.plugin_settings["updater"]["pubkey"] = trusted.encoded_public_key();
    AppBuilder builder = create_app_builder();
    // The install goes to the scratch script instead of this binary; only the server's self-signed
    // certificate is trusted; and an artifact may be at most 2 MiB.
    add_updater_plugin(builder, UpdaterPluginBuilder()
                                    .install_path(installed)
                                    .ca_bundle(server.certificate())
                                    .max_artifact_bytes(artifact_limit)
                                    .build());
    ASSERT_TRUE(build_app(std::move(builder), std::move(context)));
    WebviewWindowOptions options;
    options.label = "main";
    options.url = WebviewUrl{WebviewUrl::Kind::app, "index.html"};
    ASSERT_TRUE(create_webview_window(*headless::current_app(), options));
    ASSERT_TRUE(headless::set_webview_url("main", "bench://localhost/index.html"));
  }

  // Waits up to 30 s. With no answer it records a failure and returns a failed answer with the
  // text "no answer", so the caller's own assertions fail instead of touching an empty optional.
  headless::PageAnswer call(std::string command, Json args = Json::object()) {
    auto answer = headless::invoke_from_page("main", std::move(command), std::move(args)).wait(30s);
    EXPECT_TRUE(answer.has_value()) << "no answer";
    return answer.value_or(headless::PageAnswer{false, "no answer"});
  }

  // This process's open files inside `dir`, an unnamed download file among them.
  static std::vector<std::string> open_files_in(const fs::path& dir) {
    std::vector<std::string> open;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code gone;  // the descriptor that lists the directory, or one just closed
      const std::string target = fs::read_symlink(entry.path(), gone).string();
      // The trailing "/" keeps a sibling directory whose name starts with "install" from matching.
      if (!gone && target.starts_with(dir.string() + "/")) open.push_back(target);
    }
    return open;
  }

  // Every caller compares the result with the single entry "tarvik-host", so the unspecified
  // iteration order never matters.
  std::vector<std::string> install_dir_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(install_dir)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  ScratchDir scratch;
  LoopbackHttpsServer server{scratch.path};
  KeyPair key;
  fs::path install_dir = scratch.path / "install";
  fs::path installed = install_dir / "tarvik-host";
  std::string new_build;
};

// The happy path: check offers 0.6.0 over the running 0.5.0, download fetches and verifies without
// touching the installed file, and install replaces it.
TEST_F(UpdateFlow, ANewerReleaseIsDownloadedVerifiedAndInstalled) {
  const std::string signature = publish("tarvik-0.6.0", new_build);
  write_file(server.root() / "latest.json", description("0.6.0", "/files/tarvik-0.6.0", signature));
  start_app(server.url("/files/latest.json"), key);

  headless::PageAnswer found = call("updater.check");
  ASSERT_TRUE(found.ok) << found.value;
  EXPECT_EQ(found.value["version"], "0.6.0");
  EXPECT_EQ(found.value["currentVersion"], "0.5.0");
  EXPECT_EQ(found.value["notes"], "Faster previews");
  EXPECT_EQ(found.value["date"], "2026-12-01T10:00:00Z");
  // The rid ties every later command and progress event to this one offered update.
  const Json rid = found.value["rid"];

  headless::PageAnswer downloaded = call("updater.download", {{"rid", rid}});
  ASSERT_TRUE(downloaded.ok) << downloaded.value;
  // Nothing is replaced by the download alone.
  EXPECT_EQ(read_file(installed), "#!/bin/sh\necho old build\n");

  std::vector<Json> progress;
  for (const auto& event : headless::emitted_events()) {
    if (event.event == update_progress_event) progress.push_back(event.payload);
  }
  ASSERT_FALSE(progress.empty());
  // Every report names this update and the full size, 1,500,032 bytes. The last one shows all of
  // them received.
  for (const Json& report : progress) {
    EXPECT_EQ(report["rid"], rid);
    EXPECT_EQ(report["total"], new_build.size());
  }
  EXPECT_EQ(progress.back()["received"], new_build.size());

  headless::PageAnswer done = call("updater.install", {{"rid", rid}});
  ASSERT_TRUE(done.ok) << done.value;
  EXPECT_EQ(read_file(installed), new_build);
  // No temporary or backup file is left beside the installed one.
  EXPECT_EQ(install_dir_entries(), std::vector<std::string>{"tarvik-host"});
  struct stat mode {};
  ASSERT_EQ(::stat(installed.c_str(), &mode), 0);
  EXPECT_EQ(mode.st_mode & 0777, 0700u);  // the old executable's permissions
  // The new build runs at once, while the page still holds the update open: a restart that comes
  // before the page lets go of it must not find the file busy and start the old build again.
  pid_t ran = 0;
  char* const argv[] = {const_cast<char*>(installed.c_str()), nullptr};  // NOLINT
  ASSERT_EQ(::posix_spawn(&ran, installed.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(ran, &status, 0), ran);
  // Exit status 0 is expected because the script stops at "exit 0" before the shell reaches the
  // line of letters.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // An update installs only once. The repeat is refused, yet the rid stays open until it is closed
  // below.
  headless::PageAnswer again = call("updater.install", {{"rid", rid}});
  EXPECT_FALSE(again.ok);
  EXPECT_TRUE(call("resources.close", {{"id", rid}}).ok);
}

// Closing a downloaded but uninstalled update removes its temporary file and makes the rid
// unknown. A fresh check then gives a new rid that download_and_install carries through in one
// call.
TEST_F(UpdateFlow, DownloadAndInstallDoesBothAndClosingDropsAnUnusedDownload) {
  const std::string signature = publish("tarvik-0.6.0", new_build);
  write_file(server.root() / "latest.json", description("0.6.0", "/files/tarvik-0.6.0", signature));
  start_app(server.url("/files/latest.json"), key);

  // Downloaded, then closed unused: the temporary file goes with it.
  Json rid = call("updater.check").value["rid"];
  ASSERT_TRUE(call("updater.download", {{"rid", rid}}).ok);
  ASSERT_TRUE(call("resources.close", {{"id", rid}}).ok);
  headless::join_async_tasks();  // the finished download task lets go of the update too
  EXPECT_EQ(install_dir_entries(), std::vector<std::string>{"tarvik-host"});
  // Once closed, the rid names nothing, so the refusal reports no open update rather than a failed
  // download.
  headless::PageAnswer closed = call("updater.download", {{"rid", rid}});
  EXPECT_FALSE(closed.ok);
  EXPECT_NE(closed.value.get<std::string>().find("no open update"), std::string::npos);

  rid = call("updater.check").value["rid"];
  headless::PageAnswer done = call("updater.download_and_install", {{"rid", rid}});
  ASSERT_TRUE(done.ok) << done.value;
  EXPECT_EQ(read_file(installed), new_build);
}

// Each case starts a transfer, closes its update once progress shows bytes arriving, and expects
// the server to see the client hang up within 5 s. The pending command must then answer the
// closed-update error, with nothing installed and no file left, named or open.
TEST_F(UpdateFlow, ClosingAnUpdateMidDownloadEndsTheTransferRemovesTheFileAndInstallsNothing) {
  const std::string signature = publish("tarvik-0.6.0", new_build);
  struct Case {
    const char* name;
    const char* command;
    // "/paced/": the body comes in 8 s, fast enough for the limits, so a transfer that the close
    // does not stop completes. "/stalled/": nothing arrives after its first KiB, so only the
    // transfer's checks while idle can notice the close.
    const char* artifact_kind;
  };
  const Case cases[] = {
      {"download_paced", "updater.download", "/paced/"},
      {"download_stalled", "updater.download", "/stalled/"},
      {"download_and_install_paced", "updater.download_and_install", "/paced/"},
      {"download_and_install_stalled", "updater.download_and_install", "/stalled/"},
  };
  const std::string original = read_file(installed);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the script in case an earlier case replaced it, so each case checks against the
    // same original.
    write_file(installed, original);
    const std::string artifact_path = std::string(c.artifact_kind) + "tarvik-0.6.0";
    write_file(server.root() / "latest.json", description("0.6.0", artifact_path, signature));
    start_app(server.url("/files/latest.json"), key);
    const Json rid = call("updater.check").value["rid"];
    // Sent without waiting, so the close below can arrive while this command is still running.
    const headless::PageCall pending =
        headless::invoke_from_page("main", c.command, {{"rid", rid}});
    // Part of the body has arrived: the transfer is under way.
    ASSERT_TRUE(wait_until(
        [&] {
          for (const auto& event : headless::emitted_events()) {
            if (event.event == update_progress_event && event.payload["rid"] == rid) return true;
          }
          return false;
        },
        30s));
    // Only hang-ups logged after this count belong to this case.
    const std::size_t hang_ups_before = server.hang_ups().size();
    const auto closed_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(call("resources.close", {{"id", rid}}).ok);

    // Left alone, the transfer runs on to its end or to the low-speed limit, 30 s away.
    const bool hung_up = wait_until([&] { return server.hang_ups().size() > hang_ups_before; }, 5s);
    EXPECT_TRUE(hung_up) << "the server still sends the artifact 5 s after the close";
    if (hung_up) {
      const auto seen = server.hang_ups().back();
      EXPECT_EQ(seen.path, artifact_path);
      // The close-to-hang-up delay in milliseconds goes into the test report for each case. It is
      // recorded, not asserted.
      RecordProperty(std::string("close_to_hang_up_ms_") + c.name,
                     static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          seen.seen - closed_at)
                                          .count()));
    }
    const auto answer = pending.wait(30s);
    ASSERT_TRUE(answer.has_value()) << "no answer";
    EXPECT_FALSE(answer->ok);
    // write_json renders the rid as JSON text inside the message, for example 3 for a rid of 3.
    EXPECT_EQ(answer->value, "update " + write_json(rid) +
                                 " was closed: its download was dropped and nothing was installed");
    EXPECT_TRUE(read_file(installed) == original) << "the closed update was installed";
    // Nothing is left of the download, named or unnamed.
    EXPECT_EQ(install_dir_entries(), std::vector<std::string>{"tarvik-host"});
    // Covers a download file that has no name and so would not appear among the directory entries.
    EXPECT_EQ(open_files_in(install_dir), std::vector<std::string>{});
  }
}

// Each case serves one faulty description or artifact. The error must come from the right step:
// check when check_error is set, download_and_install otherwise, or check answering null for no
// update. The installed script stays untouched and the server sees exactly the expected requests.
TEST_F(UpdateFlow, EveryFaultAnswersItsErrorAndLeavesTheInstalledFileAlone) {
  const KeyPair foreign = make_key_pair(scratch.path, "foreign");
  const std::string good_signature = publish("good", new_build);
  const std::string legacy_signature =
      publish("good-legacy", new_build, release_comment("0.6.0"), SignatureForm::legacy);
  // A genuine prehashed signature relabelled as legacy, served with the hash it signs as the file.
  write_file(server.root() / "digest", blake2b_512(new_build));
  const std::string relabelled = relabel_signature(good_signature, "Ed");
  // Genuinely signed builds that are not the release offered.
  const std::string older_signature =
      publish("tarvik-0.4.9", "#!/bin/sh\necho build 0.4.9\n", release_comment("0.4.9"));
  const std::string same_signature =
      publish("tarvik-0.5.0", "#!/bin/sh\necho build 0.5.0\n", release_comment("0.5.0"));
  const std::string other_target_signature =
      publish("tarvik-0.6.0.exe", "MZ build 0.6.0\n", release_comment("0.6.0", "windows-x86_64"));
  const std::string other_newer_signature =
      publish("tarvik-0.6.1", "#!/bin/sh\necho build 0.6.1\n", release_comment("0.6.1"));
  const std::string unbound_signature =
      publish("unbound", new_build, "timestamp:1765000000\tfile:tarvik-0.6.0\thashed");
  std::string flipped = new_build;
  // Toggles bit 0x20 of the tenth byte from the end, which lies in the letters, so the size still
  // matches and only the content check can notice.
  flipped[flipped.size() - 10] ^= 0x20;
  write_file(server.root() / "flipped", flipped);
  write_file(server.root() / "foreign-signed", new_build);
  const std::string foreign_signature =
      sign(foreign, server.root() / "foreign-signed", release_comment("0.6.0"));
  // 1,500,032 + 2,097,152 = 3,597,184 bytes, over the 2 MiB limit by the whole padding.
  std::string oversize = new_build + std::string(artifact_limit, 'x');
  const std::string oversize_signature = publish("oversize", oversize);
  std::string altered_comment = good_signature;
  // "version=0.6.0" is 13 characters. Rewriting it to 0.6.1 alters the trusted comment but not the
  // signature over it.
  altered_comment.replace(altered_comment.find("version=0.6.0"), 13, "version=0.6.1");

  struct Case {
    const char* name;
    std::string description;  // the endpoint's file; empty: the endpoint is down
    std::string endpoint_path;
    const char* check_error;     // null: check finds the update
    const char* download_error;  // null with a null check_error: check finds no update
    // False where the updater must refuse from the signature or description alone, or never reach
    // this server for the artifact, so no second request is logged.
    bool artifact_fetched = true;
  };
  const std::vector<Case> cases = {
      {"signed by another key", description("0.6.0", "/files/foreign-signed", foreign_signature),
       "/files/d.json", nullptr, "not with the trusted key", false},
      {"no signature", description("0.6.0", "/files/good", ""), "/files/d.json", nullptr,
       "has no signature", false},
      {"bad signature text", description("0.6.0", "/files/good", "untrusted comment: x\n"),
       "/files/d.json", nullptr, "not a minisign signature", false},
      {"altered trusted comment", description("0.6.0", "/files/good", altered_comment),
       "/files/d.json", nullptr, "trusted comment has been altered", false},
      {"legacy signature", description("0.6.0", "/files/good", legacy_signature), "/files/d.json",
       nullptr, "legacy form", false},
      {"prehashed signature relabelled as legacy, the hash served as the file",
       description("0.6.0", "/files/digest", relabelled), "/files/d.json", nullptr, "legacy form",
       false},
      {"signed as an older release", description("0.6.0", "/files/tarvik-0.4.9", older_signature),
       "/files/d.json", nullptr, "signed as release 0.4.9, older than the running version", false},
      {"signed as the running release", description("0.6.0", "/files/tarvik-0.5.0", same_signature),
       "/files/d.json", nullptr, "signed as release 0.5.0, the version already running", false},
      {"signed for another target",
       description("0.6.0", "/files/tarvik-0.6.0.exe", other_target_signature), "/files/d.json",
       nullptr, "signed for windows-x86_64, not for this build's linux-x86_64", false},
      {"signed as another newer release",
       description("0.6.0", "/files/tarvik-0.6.1", other_newer_signature), "/files/d.json", nullptr,
       "signed as release 0.6.1, not as the offered 0.6.0", false},
      {"signed without a release comment",
       description("0.6.0", "/files/unbound", unbound_signature), "/files/d.json", nullptr,
       "does not name a release", false},
      {"flipped byte in the artifact", description("0.6.0", "/files/flipped", good_signature),
       "/files/d.json", nullptr, "does not match its content"},
      {"truncated body", description("0.6.0", "/truncated/good", good_signature), "/files/d.json",
       nullptr, "ended early"},
      {"artifact server error", description("0.6.0", "/status/500", good_signature),
       "/files/d.json", nullptr, "HTTP status 500"},
      {"oversize artifact", description("0.6.0", "/files/oversize", oversize_signature),
       "/files/d.json", nullptr, "larger than the limit"},
      {"plain http artifact",
       write_json(Json{
           {"version", "0.6.0"},
           {"platforms",
            {{"linux-x86_64", {{"url", "http://127.0.0.1:1/x"}, {"signature", good_signature}}}}}}),
       "/files/d.json", nullptr, "only over https", false},
      {"description server error", "", "/status/500", "HTTP status 500", nullptr, false},
      {"endpoint down", "", "", "cannot fetch", nullptr, false},
      {"malformed description", "{\"version\": \"0.6.0\", \"platforms\": [", "/files/d.json",
       "release description is malformed", nullptr, false},
      {"bad version", description("six", "/files/good", good_signature), "/files/d.json",
       "release description is malformed", nullptr, false},
      {"no artifact for this platform",
       write_json(Json{{"version", "0.6.0"}, {"platforms", Json::object()}}), "/files/d.json",
       "has no artifact for linux-x86_64", nullptr, false},
      {"older version", description("0.4.9", "/files/good", good_signature), "/files/d.json",
       nullptr, nullptr, false},
      {"same version", description("0.5.0", "/files/good", good_signature), "/files/d.json",
       nullptr, nullptr, false},
      {"pre-release of the same version", description("0.5.0-rc.1", "/files/good", good_signature),
       "/files/d.json", nullptr, nullptr, false},
  };
  const std::string original = "#!/bin/sh\necho old build\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(installed, original);
    // Written even when empty. Those cases point the endpoint elsewhere ("/status/500" or port 1),
    // so d.json is never read.
    write_file(server.root() / "d.json", c.description);
    // Port 1 on loopback: nothing listens there.
    const std::string endpoint =
        c.endpoint_path.empty() ? "https://127.0.0.1:1/latest.json" : server.url(c.endpoint_path);
    start_app(endpoint, key);
    // A baseline, because the log accumulates requests from every earlier case.
    const std::size_t requests_before = server.requests().size();

    headless::PageAnswer found = call("updater.check");
    if (c.check_error != nullptr) {
      ASSERT_FALSE(found.ok);
      EXPECT_NE(found.value.get<std::string>().find(c.check_error), std::string::npos)
          << found.value;
    } else if (c.download_error == nullptr) {
      ASSERT_TRUE(found.ok) << found.value;
      // No newer release is answered as success with a null value and no rid.
      EXPECT_TRUE(found.value.is_null()) << found.value;
    } else {
      ASSERT_TRUE(found.ok) << found.value;
      headless::PageAnswer done =
          call("updater.download_and_install", {{"rid", found.value["rid"]}});
      ASSERT_FALSE(done.ok);
      EXPECT_NE(done.value.get<std::string>().find(c.download_error), std::string::npos)
          << done.value;
    }
    // The description is the one request unless the artifact was asked for.
    const std::size_t requests = server.requests().size() - requests_before;
    // For example "endpoint down" expects 0 + 0, "description server error" 1 + 0 and "flipped
    // byte in the artifact" 1 + 1.
    EXPECT_EQ(requests, (c.endpoint_path.empty() ? 0u : 1u) + (c.artifact_fetched ? 1u : 0u));
    EXPECT_EQ(read_file(installed), original);
    EXPECT_EQ(install_dir_entries(), std::vector<std::string>{"tarvik-host"});
  }
}

// A rid must be a whole number from 0 to 2^53 - 1. Fractions, negatives, 2^53 and beyond, or
// values that only round to the rid are refused as bad arguments before any download.
TEST_F(UpdateFlow, ARidThatIsNoResourceNumberIsABadArgument) {
  const std::string signature = publish("tarvik-0.6.0", new_build);
  write_file(server.root() / "latest.json", description("0.6.0", "/files/tarvik-0.6.0", signature));
  start_app(server.url("/files/latest.json"), key);
  headless::PageAnswer found = call("updater.check");
  ASSERT_TRUE(found.ok) << found.value;
  // The rid comes back as a JSON integer, read exactly as a 64-bit unsigned value.
  const auto rid = found.value["rid"].get<std::uint64_t>();
  const std::size_t requests_before = server.requests().size();

  // None of these may be rounded or cut to the open update's number.
  const Json bad[] = {static_cast<double>(rid) + 0.5,
                      static_cast<double>(rid) - 0.25,
                      -1,
                      -0.5,
                      9007199254740992.0,               // 2^53
                      std::uint64_t{9007199254740993},  // 2^53 + 1: a double rounds it to 2^53
                      1e300};
  for (const char* command :
       {"updater.download", "updater.install", "updater.download_and_install"}) {
    for (const Json& number : bad) {
      SCOPED_TRACE(std::string(command) + " " + write_json(number));
      headless::PageAnswer answer = call(command, {{"rid", number}});
      ASSERT_FALSE(answer.ok);
      EXPECT_EQ(answer.value, "invalid args `rid` for command `" + std::string(command) +
                                  "`: expected a resource number (a whole number from 0 to 2^53 "
                                  "- 1), found " +
                                  write_json(number));
    }
  }
  // No artifact request was made, so no refused call reached the transfer.
  EXPECT_EQ(server.requests().size(), requests_before);  // nothing was downloaded
  EXPECT_EQ(install_dir_entries(), std::vector<std::string>{"tarvik-host"});

  // The largest resource number names nothing open; a whole number written with a fraction part
  // (1.0) still names its update.
  headless::PageAnswer unknown = call("updater.download", {{"rid", 9007199254740991.0}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value, "no open update has the resource number 9007199254740991");
  headless::PageAnswer done =
      call("updater.download_and_install", {{"rid", static_cast<double>(rid)}});
  ASSERT_TRUE(done.ok) << done.value;
  EXPECT_EQ(read_file(installed), new_build);
}

// Calls download_update directly with shortened fetch limits. Each case must fail naming the limit
// that struck and the bytes received so far, and leave the installed script as it was.
TEST_F(UpdateFlow, ADownloadThatNeverConnectsCrawlsOrOutlastsItsTimeNamesTheLimitThatStruck) {
  // Served 4 bytes every 0.1 s: slower than any sensible limit, and never complete in time.
  const std::string signature = publish("tarvik-0.6.0", new_build);
  updater::UpdaterConfig config;
  // The parses are dereferenced unchecked; both inputs come from this test and are expected to
  // parse.
  config.public_key = *updater::parse_minisign_public_key(read_file(key.public_key));
  config.current_version = *parse_semantic_version("0.5.0");
  config.install_path = installed;
  updater::UpdateOffer offer;
  offer.release.version_text = "0.6.0";
  offer.release.version = *parse_semantic_version("0.6.0");
  const std::string slow = server.url("/slow/tarvik-0.6.0");
  // Connections to it are taken but its TLS handshake never comes.
  const SilentListener silent;
  ASSERT_NE(silent.port(), 0);

  // The product's limits (10 s to connect, 1 KiB/s for 30 s, 30 minutes in all), scaled down to
  // test length.
  updater::FetchLimits crawling = config.artifact_limits;
  // At 4 bytes per 0.1 s the body arrives at 40 bytes/s, far below 1024 bytes/s, so this trips
  // after 1 s.
  crawling.low_speed = updater::FetchLimits::LowSpeed{1024, std::chrono::seconds(1)};
  updater::FetchLimits outlasting = config.artifact_limits;
  outlasting.low_speed.reset();
  // With the low-speed check removed, only the 2 s total can strike: about 80 of 1,500,032 bytes
  // arrive by then.
  outlasting.total_timeout = std::chrono::milliseconds(2'000);
  updater::FetchLimits connecting = crawling;
  // Built from the crawling limits, so a connection that did form would still be cut by the 1 s
  // low-speed check.
  connecting.connect_timeout = std::chrono::milliseconds(500);
  // Renders as " of 1500032 bytes received)". The count before it depends on timing, so only the
  // error's start and this end are matched.
  const std::string of_the_build = " of " + std::to_string(new_build.size()) + " bytes received)";
  struct Case {
    const char* name;
    std::string url;
    updater::FetchLimits limits;
    const char* error;
    std::string received;
  };
  const Case cases[] = {
      {"below the low-speed limit", slow, crawling, "timed out: slower than 1024 bytes/s for 1 s (",
       of_the_build},
      {"beyond the total time", slow, outlasting, "timed out: not complete within 2 s (",
       of_the_build},
      {"no handshake", silent.url("/tarvik-0.6.0"), connecting,
       "timed out: no connection within 500 ms (0 bytes received)", ""},
      // The first hop's handshake succeeded; the connection that timed out is the last one's.
      {"no handshake after a redirect", server.url("/redirect/" + silent.url("/tarvik-0.6.0")),
       connecting, "timed out: no connection within 500 ms (0 bytes received)", ""},
  };
  const std::string original = read_file(installed);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    offer.artifact = updater::ReleaseArtifact{c.url, signature};
    config.artifact_limits = c.limits;
    // Set after copying the case's limits, because the CA bundle is a field of the same limits
    // struct and the copies carry none.
    config.artifact_limits.ca_bundle = server.certificate();
    auto download = updater::download_update(config, offer, {});
    ASSERT_FALSE(download);
    EXPECT_NE(download.error().find(c.error), std::string::npos) << download.error();
    // For the handshake cases, received is empty and always found; their whole "(0 bytes
    // received)" text is already part of c.error.
    EXPECT_NE(download.error().find(c.received), std::string::npos) << download.error();
    EXPECT_EQ(read_file(installed), original);
    EXPECT_EQ(install_dir_entries(), std::vector<std::string>{"tarvik-host"});
  }
}

}  // namespace
}  // namespace corvane_windows::shell
