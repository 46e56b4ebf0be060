// Downloading and verifying a 100 MiB update from a loopback HTTPS server, beside `curl -o` of
// the same file followed by `minisign -V`, in the same run and alternating. Reports the median
// of each and their ratio.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "shell/plugins/updater/updater.hpp"
#include "update_fixture.hpp"

namespace corvane_windows::updater {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

// Takes its argument by value, so sorting does not reorder the caller's samples. It returns the
// element at size/2: for 5 rounds that is index 2, the third fastest, and for one round (--quick)
// it is that round's own time.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The time includes starting the shell. Any nonzero status ends the whole benchmark with 1, so a
// failed anchor step never produces a time.
double timed_system(const std::string& command) {
  const auto begin = Clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

// Each round runs the updater's download first, then curl, then minisign. Alternating them means a
// slow stretch of the machine lands on both sides rather than on one.
void compare(const fs::path& dir, const LoopbackHttpsServer& server, const KeyPair& key,
             const std::string& artifact, int rounds) {
  // Signed once, outside any timing. The same text feeds the updater's offer and the file minisign
  // checks.
  const std::string signature = sign(key, server.root() / artifact, release_comment("0.6.0"));
  UpdaterConfig config;
  config.endpoints = {server.url("/files/latest.json")};
  config.public_key = *parse_minisign_public_key(read_file(key.public_key));
  config.current_version = *parse_semantic_version("0.5.0");
  // This is the file main writes "old" into before the run.
  config.install_path = dir / "install" / "tarvik-host";
  config.artifact_limits.ca_bundle = server.certificate();
  UpdateOffer offer;
  offer.release.version_text = "0.6.0";
  offer.release.version = *parse_semantic_version("0.6.0");
  offer.artifact = ReleaseArtifact{server.url("/files/" + artifact), signature};
  const fs::path signature_file = dir / "anchor.minisig";
  write_file(signature_file, signature);
  const fs::path anchor_out = dir / "anchor.out";
  // The updater's own download has limits; the anchor's gets one too.
  const std::string curl =
      "curl -sSf --max-time 300 --cacert " + shell_quote(server.certificate().string()) + " -o " +
      shell_quote(anchor_out.string()) + " " + shell_quote(server.url("/files/" + artifact));
  const std::string verify = "minisign -V -q -p " + shell_quote(key.public_key.string()) + " -x " +
                             shell_quote(signature_file.string()) + " -m " +
                             shell_quote(anchor_out.string());

  // anchor_total keeps per-round sums, so the reported anchor time is the median of the totals,
  // not the sum of the two medians.
  std::vector<double> ours, anchor_fetch, anchor_verify, anchor_total;
  // Holds the received count from the last progress callback. It stays 0 if no progress is ever
  // reported, which makes the MiB figures 0.
  std::uint64_t bytes = 0;
  // As the plug-in downloads: with a stop flag, which the transfer checks as it goes.
  const std::atomic<bool> never_stopped = false;
  for (int round = 0; round < rounds; ++round) {
    const auto begin = Clock::now();
    auto download = download_update(
        config, offer, [&](std::uint64_t received, auto) { bytes = received; }, &never_stopped);
    // The elapsed time is taken before the result is checked, but a failed download exits right
    // after, so only successful rounds are ever reported.
    ours.push_back(std::chrono::duration<double>(Clock::now() - begin).count());
    if (!download) {
      std::fprintf(stderr, "download failed: %s\n", download.error().c_str());
      std::exit(1);
    }
    download->reset();  // removes the file
    const double fetch = timed_system(curl);
    const double check = timed_system(verify);
    anchor_fetch.push_back(fetch);
    anchor_verify.push_back(check);
    anchor_total.push_back(fetch + check);
    // Removing the output means every curl round writes a new file instead of reusing the last
    // one.
    fs::remove(anchor_out);
  }
  // With 104857600 received bytes and 1 << 20 = 1048576, this gives 100.
  const double mib = static_cast<double>(bytes) / (1 << 20);
  const double ours_s = median(ours);
  const double anchor_s = median(anchor_total);
  // A ratio above 1 means the updater took longer than curl plus minisign.
  std::printf(
      "%.0f MiB, median of %d: updater %.3f s (%.0f MiB/s); curl -o %.3f s + "
      "minisign -V %.3f s = %.3f s (%.0f MiB/s); ratio updater/anchor %.2f\n",
      mib, rounds, ours_s, mib / ours_s, median(anchor_fetch), median(anchor_verify), anchor_s,
      mib / anchor_s, ours_s / anchor_s);
}

}  // namespace
}  // namespace corvane_windows::updater

int main(int argc, char** argv) {
  using namespace corvane_windows::updater;
  using namespace corvane_windows::updater::testing;
  // Only an exact first argument of "--quick" counts. It cuts the run to one round.
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  ScratchDir scratch;
  LoopbackHttpsServer server(scratch.path);
  if (!server.running()) {
    std::fprintf(stderr, "the loopback server did not start\n");
    return 1;
  }
  fs::create_directories(scratch.path / "install");
  write_file(scratch.path / "install" / "tarvik-host", "old");
  const KeyPair key = make_key_pair(scratch.path, "bench");
  // 100 << 20 gives 104857600 bytes. They start as zeros and are then overwritten word by word.
  std::string artifact(std::size_t{100} << 20, '\0');
  // The fixed seed gives identical artifact bytes on every run.
  std::mt19937_64 random(42);
  // The size is a multiple of 8, so the 13107200 eight-byte words cover every byte.
  for (std::size_t i = 0; i + 8 <= artifact.size(); i += 8) {
    const std::uint64_t word = random();
    std::memcpy(artifact.data() + i, &word, 8);
  }
  write_file(server.root() / "artifact", artifact);
  // Frees the 100 MiB buffer before the timed rounds begin; clear alone would keep the capacity.
  artifact.clear();
  artifact.shrink_to_fit();
  const int rounds = quick ? 1 : 5;
  compare(scratch.path, server, key, "artifact", rounds);
  return 0;
}
