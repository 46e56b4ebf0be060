// The test program's own session: before anything asks GIO for a handler, the desktop's data and
// configuration folders point at a folder of this run, where the only handler for https
// addresses is a small script that appends its argument to a file. So the real path to the
// default browser runs, and no browser of the machine is ever started.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "cloud_test_support.hpp"
#include "os/browser.hpp"

namespace corvane_windows::cloud_test {

namespace {

// The temporary folder made by main before any test runs. Every helper builds its paths under it,
// and it is removed after all tests.
std::filesystem::path session_root;

std::filesystem::path opened_file() {
  return session_root / "opened.txt";
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // anything reads it.
  std::ofstream(path) << text;
}

// User and system lists both point into the session, so no handler installed on the machine can be
// found.
void point_desktop_at(const std::filesystem::path& root) {
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_DATA_DIRS", (root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (root / "config").c_str(), 1);
}

void install_recording_browser(const std::filesystem::path& root) {
  const std::filesystem::path recorder = root / "record-address";
  // The script appends its first argument as one line to the opened file.
  write_file(recorder, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_file().string() + "'\n");
  // owner_all makes the script executable by its owner and drops any other permissions.
  std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
  write_file(root / "data/applications/address-recorder.desktop",
             "[Desktop Entry]\nType=Application\nName=Address recorder\nExec=" + recorder.string() +
                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
  write_file(root / "config/mimeapps.list",
             "[Default Applications]\nx-scheme-handler/https=address-recorder.desktop\n"
             "x-scheme-handler/http=address-recorder.desktop\n");
}

// A missing file reads as an empty list.
std::vector<std::string> read_opened() {
  std::ifstream file(opened_file());
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

}  // namespace

// Removing a file that does not exist simply returns false, so this may be called at any time.
void forget_opened_addresses() {
  std::filesystem::remove(opened_file());
}

// Polls every 10 ms for up to 30 seconds. It returns whatever was read even if it is short of
// `count`, so the caller's own comparison reports the shortfall.
std::vector<std::string> wait_for_opened(std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (read_opened().size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return read_opened();
}

// Starts this same executable through /proc/<pid>/exe in its --open-url mode, with every XDG
// folder pointing into an empty folder. The child prints its verdict, which popen captures here.
std::string open_without_any_browser(const std::string& url) {
  const std::filesystem::path empty = session_root / "no-browser";
  std::filesystem::create_directories(empty);
  const std::string command = "XDG_DATA_HOME='" + (empty / "data").string() + "' XDG_DATA_DIRS='" +
                              (empty / "data").string() + "' XDG_CONFIG_HOME='" +
                              (empty / "config").string() + "' XDG_CONFIG_DIRS='" +
                              (empty / "config").string() + "' CORVANE_OPEN_URL='" + url +
                              "' /proc/" + std::to_string(getpid()) + "/exe --open-url";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    pclose(pipe);
  }
  return output;
}

}  // namespace corvane_windows::cloud_test

int main(int argc, char** argv) {
  using namespace corvane_windows;
  // Child mode: the exit code is always 0, and the printed text, "opened" or the error, carries
  // the verdict. A missing variable is opened as the empty string.
  if (argc == 2 && std::string(argv[1]) == "--open-url") {
    const char* url = std::getenv("CORVANE_OPEN_URL");
    Status opened = os::open_in_default_browser(url != nullptr ? url : "");
    std::printf("%s", opened ? "opened" : opened.error().c_str());
    return 0;
  }
  // mkdtemp replaces the Xs with a unique name in place. On failure the program exits with 2
  // before any test runs.
  char root_template[] = "/tmp/corvane-cloud-test-XXXXXX";
  if (mkdtemp(root_template) == nullptr) return 2;
  cloud_test::session_root = root_template;
  // The browser is installed and the desktop folders redirected before InitGoogleTest and any
  // test. The child mode above returns before this, so it keeps the environment it was given.
  cloud_test::install_recording_browser(cloud_test::session_root);
  cloud_test::point_desktop_at(cloud_test::session_root);
  ::testing::InitGoogleTest(&argc, argv);
  const int code = RUN_ALL_TESTS();
  std::filesystem::remove_all(cloud_test::session_root);
  return code;
}
