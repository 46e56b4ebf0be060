// What the updater's tests make for themselves: a scratch directory, minisign key pairs and
// signatures made with the minisign tool, and a loopback HTTPS server whose certificate only
// these tests trust.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifndef UPDATE_SERVER_SCRIPT
#error "UPDATE_SERVER_SCRIPT names the test server"
#endif

namespace corvane_windows::updater::testing {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Waits until the condition holds, up to `limit`; false when it never did.
inline bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline void run_quietly(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

struct ScratchDir {
  fs::path path;
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "updater-test-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

struct KeyPair {
  fs::path public_key;  // the key file
  fs::path secret_key;
  // The key file's text, base64-encoded, as the updater settings hold it.
  std::string encoded_public_key() const {
    FILE* pipe = ::popen(("base64 -w0 " + shell_quote(public_key.string())).c_str(), "r");
    std::string encoded;
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) encoded.append(buffer, n);
    ::pclose(pipe);
    return encoded;
  }
};

inline KeyPair make_key_pair(const fs::path& dir, const std::string& name) {
  KeyPair pair{dir / (name + ".pub"), dir / (name + ".key")};
  run_quietly("minisign -G -W -f -p " + shell_quote(pair.public_key.string()) + " -s " +
              shell_quote(pair.secret_key.string()));
  return pair;
}

// The trusted comment the release key gives an artifact.
inline std::string release_comment(const std::string& version,
                                   const std::string& target = "linux-x86_64") {
  return "tarvik-release version=" + version + " target=" + target;
}

enum class SignatureForm { prehashed, legacy };

// The text of a detached signature of `file`, made by the minisign tool.
inline std::string sign(const KeyPair& key, const fs::path& file,
                        const std::string& trusted_comment,
                        SignatureForm form = SignatureForm::prehashed) {
  const fs::path signature = file.string() + ".minisig";
  run_quietly("minisign -S " + std::string(form == SignatureForm::legacy ? "-l " : "") + "-s " +
              shell_quote(key.secret_key.string()) + " -t " + shell_quote(trusted_comment) +
              " -x " + shell_quote(signature.string()) + " -m " + shell_quote(file.string()));
  return read_file(signature);
}

// The signature file with the two algorithm bytes of its signature line replaced. They are covered
// by neither signature, so the key's signatures still verify whatever they say.
inline std::string relabel_signature(const std::string& signature_file,
                                     std::string_view algorithm) {
  const std::size_t begin = signature_file.find('\n') + 1;
  const std::size_t end = signature_file.find('\n', begin);
  const std::string line = signature_file.substr(begin, end - begin);
  EXPECT_GE(sodium_init(), 0);
  std::vector<unsigned char> bytes(line.size());
  std::size_t length = 0;
  EXPECT_EQ(sodium_base642bin(bytes.data(), bytes.size(), line.data(), line.size(), nullptr,
                              &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  bytes[0] = static_cast<unsigned char>(algorithm[0]);
  bytes[1] = static_cast<unsigned char>(algorithm[1]);
  std::string encoded(sodium_base64_ENCODED_LEN(length, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), bytes.data(), length,
                    sodium_base64_VARIANT_ORIGINAL);
  encoded.resize(encoded.size() - 1);  // the terminating zero
  return signature_file.substr(0, begin) + encoded + signature_file.substr(end);
}

// BLAKE2b-512 of the content: what a prehashed signature signs.
inline std::string blake2b_512(const std::string& content) {
  EXPECT_GE(sodium_init(), 0);
  std::string digest(crypto_generichash_BYTES_MAX, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                     reinterpret_cast<const unsigned char*>(content.data()), content.size(),
                     nullptr, 0);
  return digest;
}

// A self-signed certificate for 127.0.0.1, and the server started with it from its own
// directory of files. Stopped (by its process id) when the object goes.
class LoopbackHttpsServer {
 public:
  explicit LoopbackHttpsServer(const fs::path& dir)
      : root_(dir / "site"), log_(dir / "requests"), hang_ups_(dir / "hang-ups") {
    fs::create_directories(root_);
    certificate_ = dir / "server.crt";
    const fs::path key = dir / "server.key";
    run_quietly(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1 -keyout " +
        shell_quote(key.string()) + " -out " + shell_quote(certificate_.string()));
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execlp("python3", "python3", UPDATE_SERVER_SCRIPT, root_.c_str(), certificate_.c_str(),
               key.c_str(), log_.c_str(), hang_ups_.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
  }
  ~LoopbackHttpsServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
  LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

  bool running() const { return port_ > 0; }
  int port() const { return port_; }
  const fs::path& certificate() const { return certificate_; }
  const fs::path& root() const { return root_; }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Request paths so far, in order.
  std::vector<std::string> requests() const {
    std::istringstream in(read_file(log_));
    std::vector<std::string> paths;
    for (std::string line; std::getline(in, line);) paths.push_back(line);
    return paths;
  }
  // A client that hung up during a slow or stalled body: the request path, and when the server saw
  // the connection end, on the system's monotonic clock (the one steady_clock reads).
  struct HangUp {
    std::string path;
    std::chrono::steady_clock::time_point seen;
  };
  std::vector<HangUp> hang_ups() const {
    std::istringstream in(read_file(hang_ups_));
    std::vector<HangUp> seen;
    std::string path;
    double seconds = 0;
    while (in >> path >> seconds) {
      seen.push_back({path, std::chrono::steady_clock::time_point(
                                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(seconds)))});
    }
    return seen;
  }

 private:
  fs::path root_;
  fs::path log_;
  fs::path hang_ups_;
  fs::path certificate_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A loopback port that takes connections (the system completes them) and never says a word, so a
// TLS handshake with it never ends.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* generic = reinterpret_cast<sockaddr*>(&address);  // NOLINT
    if (fd_ < 0 || ::bind(fd_, generic, length) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, generic, &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace corvane_windows::updater::testing
