// The self-update operations, free of any window shell: ask the endpoints for a newer release,
// download and verify its artifact for this platform, put the verified file in place of the
// installed executable. Every call blocks; the plug-in runs them on its workers.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "context/semantic_version.hpp"
#include "shell/plugins/updater/https_fetch.hpp"
#include "shell/plugins/updater/minisign.hpp"
#include "shell/plugins/updater/release_description.hpp"

namespace corvane_windows::updater {

// This build's platform target, the key of its artifact in a release description.
std::string current_platform_target();

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // tried in order until one answers
  MinisignPublicKey public_key;
  SemanticVersion current_version;
  std::string target = current_platform_target();
  std::filesystem::path install_path;  // the executable an update replaces
  FetchLimits description_limits{};
  FetchLimits artifact_limits{std::chrono::milliseconds(10'000), std::chrono::minutes(30),
                              std::uint64_t{512} << 20,
                              FetchLimits::LowSpeed{1024, std::chrono::seconds(30)}, std::nullopt};
};

// A release newer than the running version, with the artifact for this platform.
struct UpdateOffer {
  ReleaseDescription release;
  ReleaseArtifact artifact;
};

// nullopt when the newest release is not newer than the running version.
Result<std::optional<UpdateOffer>> check_for_update(const UpdaterConfig&);

// A downloaded, verified artifact in a temporary file beside the install location. Where the
// file system allows, the file has no name until it is installed, so a download that is never
// installed (the page moves on, the host restarts or dies) leaves nothing behind; elsewhere it is
// a hidden named file, removed when this is dropped.
class VerifiedDownload {
 public:
  VerifiedDownload(int fd, std::filesystem::path named_path)
      : fd_(fd), named_path_(std::move(named_path)) {}
  VerifiedDownload(const VerifiedDownload&) = delete;
  VerifiedDownload& operator=(const VerifiedDownload&) = delete;
  ~VerifiedDownload();
  int fd() const { return fd_; }
  // Empty for an unnamed file.
  const std::filesystem::path& named_path() const { return named_path_; }
  bool installed() const { return installed_; }
  // The file is now the installed executable; nothing is left to remove. Its descriptor is
  // closed: while it is open for writing, the system refuses to run the file (ETXTBSY), and a
  // restart would start the old build again.
  void mark_installed();

 private:
  int fd_ = -1;
  std::filesystem::path named_path_;
  bool installed_ = false;
};

using DownloadProgress =
    std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

// Fetches and verifies; on any failure the temporary file is gone and nothing else changed. Once
// `stop` is set, the transfer ends within about a second and the download fails.
Result<std::unique_ptr<VerifiedDownload>> download_update(const UpdaterConfig&, const UpdateOffer&,
                                                          const DownloadProgress&,
                                                          const std::atomic<bool>* stop = nullptr);

// Renames the verified file over the install location (same directory, so one file system):
// the old executable stays whole until the rename has succeeded.
Status install_update(const UpdaterConfig&, VerifiedDownload&);

}  // namespace corvane_windows::updater
