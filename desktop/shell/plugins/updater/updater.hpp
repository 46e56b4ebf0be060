// The self-update operations, free of any window shell: ask the endpoints for a newer release,
// download and verify its artifact for this platform, put the verified file in place of the
// installed executable. Every call blocks; the plug-in runs them on its workers.
#pragma once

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
                              std::uint64_t{512} << 20, std::nullopt};
};

// A release newer than the running version, with the artifact for this platform.
struct UpdateOffer {
  ReleaseDescription release;
  ReleaseArtifact artifact;
};

// nullopt when the newest release is not newer than the running version.
Result<std::optional<UpdateOffer>> check_for_update(const UpdaterConfig&);

// A downloaded, verified artifact in a temporary file beside the install location. Removes the
// file when dropped unless it was installed.
class VerifiedDownload {
 public:
  explicit VerifiedDownload(std::filesystem::path path) : path_(std::move(path)) {}
  VerifiedDownload(const VerifiedDownload&) = delete;
  VerifiedDownload& operator=(const VerifiedDownload&) = delete;
  ~VerifiedDownload();
  const std::filesystem::path& path() const { return path_; }
  // The file is now the installed executable; nothing is left to remove.
  void release() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

using DownloadProgress =
    std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

// Fetches and verifies; on any failure the temporary file is gone and nothing else changed.
Result<std::unique_ptr<VerifiedDownload>> download_update(const UpdaterConfig&, const UpdateOffer&,
                                                          const DownloadProgress&);

// Renames the verified file over the install location (same directory, so one file system):
// the old executable stays whole until the rename has succeeded.
Status install_update(const UpdaterConfig&, VerifiedDownload&);

}  // namespace corvane_windows::updater
