// The single-instance facility of the GTK shell with real processes: starts at the same moment,
// and the runtime directories in which it cannot be used.
#include <fcntl.h>
#include <glib-unix.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/api.hpp"
#include "shell/gtk/native.hpp"

namespace {

using namespace corvane_windows;
using namespace corvane_windows::shell;

constexpr int ran_code = 10;
constexpr int handed_over_code = 0;

// A start that waits for `gate` to close before it claims the facility, so that several starts
// claim at the same moment. Ends with 0 when it handed over (inside the build), else it runs its
// loop for `hold_ms` (with a negative hold: until its standard input ends) and ends with ran_code.
int run_start(const std::string& identifier, int gate, int hold_ms) {
  if (!gtk_init_check(nullptr, nullptr)) return 4;
  if (gate >= 0) {
    // One byte says this start is at the gate; the gate's end of file lets it go.
    char byte = 1;
    if (write(gate + 1, &byte, 1) != 1) return 7;
    close(gate + 1);
    while (read(gate, &byte, 1) > 0) {
    }
  }
  AppBuilder builder = create_app_builder();
  add_single_instance_plugin(builder, [](const AppHandle&, const auto&, const std::string&) {});
  auto app = gtk::build_app_with(std::move(builder), gtk::ShellContext{identifier, nullptr, {}});
  if (!app) return 3;
  if (hold_ms < 0) {
    g_unix_fd_add(
        STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
        [](gint, GIOCondition, gpointer data) {
          gtk::request_exit(*static_cast<AppHandle*>(data), ran_code);
          return G_SOURCE_REMOVE;
        },
        new AppHandle(*app));
  } else {
    g_timeout_add(
        static_cast<guint>(hold_ms),
        [](gpointer data) {
          gtk::request_exit(*static_cast<AppHandle*>(data), ran_code);
          return G_SOURCE_REMOVE;
        },
        new AppHandle(*app));
  }
  run_app(*app, [](const AppHandle&, const RunEvent&) {});
  return 6;  // the loop ends the process
}

struct Outcome {
  int code = -1;
  std::string errors;
};

struct Start {
  pid_t pid = -1;
  std::filesystem::path errors;
  bool reaped = false;
  int status = -1;
};

std::filesystem::path runtime_dir() {
  return std::getenv("XDG_RUNTIME_DIR");  // NOLINT(concurrency-mt-unsafe)
}

// `input`, where given, becomes the start's standard input.
Start spawn_start(const std::string& identifier, int gate, int hold_ms,
                  const std::optional<std::string>& runtime, int input = -1) {
  static int count = 0;
  Start start;
  start.errors = runtime_dir() / ("start-" + std::to_string(++count) + ".err");
  start.pid = fork();
  if (start.pid == 0) {
    int errors = open(start.errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(errors, STDERR_FILENO);
    if (input >= 0) dup2(input, STDIN_FILENO);
    if (runtime) {
      setenv("XDG_RUNTIME_DIR", runtime->c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    std::string gate_text = std::to_string(gate);
    std::string hold_text = std::to_string(hold_ms);
    execl("/proc/self/exe", "single_instance_tests", "--start", identifier.c_str(),
          gate_text.c_str(), hold_text.c_str(), nullptr);
    _exit(5);
  }
  return start;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Reaps the start if it has ended; answers whether it has.
bool has_ended(Start& start) {
  if (!start.reaped) start.reaped = waitpid(start.pid, &start.status, WNOHANG) == start.pid;
  return start.reaped;
}

Outcome finish(Start& start) {
  Outcome outcome;
  // Bounded by the starts themselves: a handed-over start ends at once, a running one after its
  // hold, a start that waits for a silent holder after the shell's claim timeout.
  if (!start.reaped) start.reaped = waitpid(start.pid, &start.status, 0) == start.pid;
  if (start.reaped && WIFEXITED(start.status)) outcome.code = WEXITSTATUS(start.status);
  outcome.errors = read_text(start.errors);
  return outcome;
}

TEST(SingleInstance, OfStartsAtTheSameMomentExactlyOneRuns) {
  constexpr int rounds = 12;
  constexpr int starts_per_round = 3;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string identifier =
        "corvane-race-" + std::to_string(getpid()) + "-" + std::to_string(round);
    // The starts get the gate's read end and, as the next descriptor, the write end of a pipe
    // on which each says it is ready. Closing the gate's write end here lets all of them go.
    int gate[2];
    int ready[2];
    ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(dup3(gate[0], 100, 0), 100);
    ASSERT_EQ(dup3(ready[1], 101, 0), 101);
    // The start that runs holds on until its input ends: once the others have handed over.
    int hold[2];
    ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
    std::vector<Start> starts;
    for (int i = 0; i < starts_per_round; ++i) {
      starts.push_back(spawn_start(identifier, 100, -1, runtime_dir().string(), hold[0]));
    }
    for (int fd : {100, 101, gate[0], ready[1], hold[0]}) close(fd);
    // Each start closes its end once it has said so: end of file means all are there, or one
    // ended early. Either way the gate opens, so that no start is left waiting.
    char byte = 0;
    int at_gate = 0;
    while (read(ready[0], &byte, 1) == 1) ++at_gate;
    close(ready[0]);
    close(gate[1]);
    EXPECT_EQ(at_gate, starts_per_round);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::count_if(starts.begin(), starts.end(), has_ended) < starts_per_round - 1 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(hold[1]);
    int ran = 0;
    int handed_over = 0;
    for (Start& start : starts) {
      Outcome outcome = finish(start);
      ran += outcome.code == ran_code ? 1 : 0;
      handed_over += outcome.code == handed_over_code ? 1 : 0;
      EXPECT_EQ(outcome.errors.find("without the single-instance facility"), std::string::npos)
          << outcome.errors;
    }
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(handed_over, starts_per_round - 1);
  }
}

// Where the facility cannot be used safely, every start runs on its own and says why.
TEST(SingleInstance, WithoutAUsableRuntimeDirectoryEveryStartRunsAndSaysSo) {
  const std::filesystem::path base = runtime_dir();
  struct Case {
    std::string name;
    std::optional<std::string> runtime;  // none: XDG_RUNTIME_DIR unset
    std::string identifier;
    std::function<void(const std::filesystem::path& socket)> prepare;
  };
  const std::string id = "corvane-unusable-" + std::to_string(getpid());
  std::vector<Case> cases = {
      {"no runtime directory", std::nullopt, id + "-unset", {}},
      {"a socket path too long", base.string(), id + "-" + std::string(120, 'x'), {}},
      {"something else under the socket's name", base.string(), id + "-file",
       [](const std::filesystem::path& socket) { std::ofstream(socket) << "not a socket"; }},
  };
  if (geteuid() == 0) {
    // Only root can give a file to another user; the lock beside the socket is then not ours.
    cases.push_back({"a lock file of another user", base.string(), id + "-other",
                     [](const std::filesystem::path& socket) {
                       std::filesystem::path lock = socket.string() + ".lock";
                       std::ofstream(lock) << "";
                       ASSERT_EQ(chown(lock.c_str(), 65534, 65534), 0);
                     }});
  }
  const std::string said = "starting without the single-instance facility: ";
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    if (item.prepare) item.prepare(base / (item.identifier + ".instance"));
    // The first start runs until the second is done: it holds on until its input ends.
    int hold[2];
    ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
    Start first = spawn_start(item.identifier, -1, -1, item.runtime, hold[0]);
    close(hold[0]);
    // The second starts once the first has made its choice and runs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (read_text(first.errors).find(said) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Start second = spawn_start(item.identifier, -1, 200, item.runtime);
    const Outcome second_outcome = finish(second);
    close(hold[1]);
    const Outcome first_outcome = finish(first);
    for (const Outcome& outcome : {first_outcome, second_outcome}) {
      EXPECT_EQ(outcome.code, ran_code);
      EXPECT_NE(outcome.errors.find(said), std::string::npos) << outcome.errors;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--start") {
    return run_start(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  }
  ::testing::InitGoogleTest(&argc, argv);
  char runtime_template[] = "/tmp/corvane-single-instance-XXXXXX";
  const char* runtime = mkdtemp(runtime_template);
  if (runtime == nullptr) return 2;
  setenv("XDG_RUNTIME_DIR", runtime, 1);
  int code = RUN_ALL_TESTS();
  std::filesystem::remove_all(runtime);
  return code;
}
