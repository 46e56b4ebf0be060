/*
 * Carries out the self-update on disk. check_for_update asks the configured endpoints for a
 * release description and picks this target's artifact. download_update checks the signature's
 * key, its trusted comment and the release that comment names, then streams the artifact into a
 * temporary file beside the executable while hashing it. install_update renames that file over the
 * executable. The returned VerifiedDownload owns the descriptor and any temporary name, and its
 * destructor removes the name unless mark_installed has run.
 */
#include "shell/plugins/updater/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <compare>
#include <string_view>
#include <utility>

#include "common/thread.hpp"  // system_error_text

namespace corvane_windows::updater {

namespace {

namespace fs = std::filesystem;

// Descriptors closed on every way out.
struct FileDescriptor {
  int fd = -1;
  FileDescriptor() = default;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  // Copying is deleted, so only one object ever closes the descriptor.
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Loops because write may take fewer bytes than asked; EINTR retries the same piece. On failure
// errno still holds the cause for the caller to read at once.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

// Chosen at compile time; any other build gets "unknown", which matches only a description that
// lists that key.
std::string current_platform_target() {
#if defined(__linux__) && defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
  return "linux-aarch64";
#elif defined(_WIN32) && defined(__x86_64__)
  return "windows-x86_64";
#else
  return "unknown";
#endif
}

Result<std::optional<UpdateOffer>> check_for_update(const UpdaterConfig& config) {
  if (config.endpoints.empty()) return make_error("no update endpoint is configured");
  std::optional<Error> last_error;
  for (const std::string& endpoint : config.endpoints) {
    auto body = fetch_https_text(endpoint, config.description_limits);
    if (!body) {
      last_error = std::move(body).take_error();
      continue;  // the next endpoint may answer
    }
    auto release = parse_release_description(*body);
    // Only a fetch failure moves on to the next endpoint. A description that does not parse, or
    // has no artifact for this target, ends the check even if later endpoints could answer.
    if (!release) return std::move(release).take_error();
    // With 1.4.0 running, an offered 1.4.0 or 1.3.9 gives nullopt, while 1.4.1 goes on.
    if (std::is_lteq(compare_precedence(release->version, config.current_version))) {
      return std::optional<UpdateOffer>();  // never a downgrade, nor the same version again
    }
    auto artifact = release->platforms.find(config.target);
    if (artifact == release->platforms.end()) {
      return make_error("release " + release->version_text + " has no artifact for " +
                        config.target);
    }
    ReleaseArtifact chosen = artifact->second;
    return std::optional<UpdateOffer>(UpdateOffer{std::move(*release), std::move(chosen)});
  }
  // Reached only when every endpoint failed to fetch. The list is non-empty and each pass either
  // returns or sets last_error, so the last endpoint's error is returned.
  return *std::move(last_error);
}

void VerifiedDownload::mark_installed() {
  installed_ = true;
  // Clearing the path first keeps the destructor from unlinking what is now the installed
  // executable.
  named_path_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

VerifiedDownload::~VerifiedDownload() {
  // A named file that was never installed is unlinked. An unnamed one disappears when its
  // descriptor closes.
  if (!named_path_.empty()) ::unlink(named_path_.c_str());
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// An unnamed file in the directory when its file system has them, else a hidden named one.
Result<std::unique_ptr<VerifiedDownload>> create_download_file(const fs::path& install_path) {
  const fs::path directory = install_path.parent_path();
  // Any failure of the unnamed open, not only missing support, falls back to a named file.
  const int unnamed = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (unnamed >= 0) return std::make_unique<VerifiedDownload>(unnamed, fs::path());
  std::string pattern =
      (directory / ("." + install_path.filename().string() + ".update-XXXXXX")).string();
  // mkostemp fills in the six X characters inside pattern itself, which is why that same string
  // becomes the stored path, e.g. /opt/app/.corvane.update-a1B2c3.
  const int named = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (named < 0) {
    return make_error("cannot create the download file in " + directory.string() + ": " +
                      system_error_text(errno));
  }
  return std::make_unique<VerifiedDownload>(named, fs::path(pattern));
}

// Gives an unnamed download a name beside the install location, for the rename.
Result<fs::path> name_download(const fs::path& install_path, const VerifiedDownload& download) {
  if (!download.named_path().empty()) return download.named_path();
  // Linking /proc/self/fd/N with AT_SYMLINK_FOLLOW gives the open unnamed file a directory entry.
  const std::string own = "/proc/self/fd/" + std::to_string(download.fd());
  // Names carry the process id and attempt number, e.g. ".corvane.update-4121-0". EEXIST moves to
  // the next attempt and any other error stops at once; after 100 taken names it gives up without
  // system text.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path name =
        install_path.parent_path() / ("." + install_path.filename().string() + ".update-" +
                                      std::to_string(::getpid()) + "-" + std::to_string(attempt));
    if (::linkat(AT_FDCWD, own.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return name;
    }
    if (errno != EEXIST) {
      return make_error("cannot place the update beside " + install_path.string() + ": " +
                        system_error_text(errno));
    }
  }
  return make_error("cannot place the update beside " + install_path.string());
}

// The signed comment names the release the key vouches for; the description that offered it is
// unsigned, so only this keeps a server from passing an older or foreign build off as the update.
Status check_signed_release(const UpdaterConfig& config, const UpdateOffer& offer,
                            std::string_view trusted_comment) {
  auto signed_release = parse_release_comment(trusted_comment);
  if (!signed_release) return std::move(signed_release).take_error();
  if (signed_release->target != config.target) {
    return make_error("the update is signed for " + signed_release->target +
                      ", not for this build's " + config.target);
  }
  // Compared with the running version, not the offered one, so equal or older is refused, matching
  // what check_for_update never offers.
  const auto order = compare_precedence(signed_release->version, config.current_version);
  if (std::is_lt(order)) {
    return make_error("the update is signed as release " + signed_release->version_text +
                      ", older than the running version");
  }
  if (std::is_eq(order)) {
    return make_error("the update is signed as release " + signed_release->version_text +
                      ", the version already running");
  }
  // The comparison is on text, so two spellings that parse to the same precedence still fail here.
  if (signed_release->version_text != offer.release.version_text) {
    return make_error("the update is signed as release " + signed_release->version_text +
                      ", not as the offered " + offer.release.version_text);
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<VerifiedDownload>> download_update(const UpdaterConfig& config,
                                                          const UpdateOffer& offer,
                                                          const DownloadProgress& progress,
                                                          const std::atomic<bool>* stop) {
  // Everything but the file's own signature is checked before a byte is fetched: the signature's
  // form and key, its trusted comment and the release that comment names.
  if (offer.artifact.signature.empty()) {
    // The description allows an empty signature; it is refused here, before anything is created.
    return make_error("release " + offer.release.version_text + " has no signature for " +
                      config.target);
  }
  auto signature = parse_minisign_signature(offer.artifact.signature);
  if (!signature) return std::move(signature).take_error();
  auto verifier = MinisignVerifier::start(config.public_key, std::move(*signature));
  if (!verifier) return std::move(verifier).take_error();
  // Uses the comment from the verifier, the one start has checked against the key, not any text
  // from the description.
  if (Status bound = check_signed_release(config, offer, verifier->trusted_comment()); !bound) {
    return std::move(bound).take_error();
  }

  // Beside the executable, so that installing is a rename within one file system.
  auto created = create_download_file(config.install_path);
  if (!created) return std::move(created).take_error();
  // Removed again on every failure below.
  std::unique_ptr<VerifiedDownload> download = std::move(*created);
  const int fd = download->fd();

  // Set only by the body callback, so a nonzero value after a failed fetch means the local write
  // stopped the transfer, not the network.
  int write_error = 0;
  using Clock = std::chrono::steady_clock;
  Clock::time_point last_report{};
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  Status fetched = fetch_https(
      offer.artifact.url, config.artifact_limits,
      [&](const char* data, std::size_t size) {
        if (!write_all(fd, data, size)) {
          // errno is read straight after write_all, before another call can change it; the false
          // return ends the transfer as a failure.
          write_error = errno;
          return false;
        }
        // The hash sees exactly the bytes that were written, in order, and only after each write
        // has succeeded.
        verifier->update(reinterpret_cast<const unsigned char*>(data), size);  // NOLINT
        return true;
      },
      [&](std::uint64_t bytes, std::optional<std::uint64_t> announced) {
        received = bytes;
        total = announced;
        // A few reports a second are enough for a progress bar.
        const auto now = Clock::now();
        if (progress && now - last_report >= std::chrono::milliseconds(100)) {
          last_report = now;
          progress(bytes, announced);
        }
      },
      stop);
  if (!fetched) {
    if (write_error != 0) {
      return make_error("cannot write the download file: " + system_error_text(write_error));
    }
    return std::move(fetched).take_error();
  }
  // A final report always goes out, since the throttle may have skipped the last one. With no
  // announced total, the received count stands in as the total, e.g. (5000, 5000).
  if (progress) progress(received, total ? total : std::optional<std::uint64_t>(received));
  // The data reaches the disk before the verdict, so a verified file is already durable.
  if (::fsync(fd) != 0) {
    return make_error("cannot write the download file: " + system_error_text(errno));
  }
  Status verified = verifier->finish();
  if (!verified) return std::move(verified).take_error();

  // The new executable gets the installed one's permission bits.
  struct stat installed {};
  const mode_t mode =
      ::stat(config.install_path.c_str(), &installed) == 0 ? (installed.st_mode & 07777) : 0755;
  if (::fchmod(fd, mode) != 0) {
    return make_error("cannot set the download file's permissions: " + system_error_text(errno));
  }
  return download;
}

Status install_update(const UpdaterConfig& config, VerifiedDownload& download) {
  if (download.installed()) return make_error("this update has already been installed");
  // Tells whether the name comes from the link made here, which is then removed again if the
  // rename fails.
  const bool unnamed = download.named_path().empty();
  auto named = name_download(config.install_path, download);
  if (!named) return std::move(named).take_error();
  // Within one directory, rename replaces the target in one step; if it fails, the old executable
  // is untouched.
  if (::rename(named->c_str(), config.install_path.c_str()) != 0) {
    const int error = errno;
    // A named download keeps its name, which the destructor removes later.
    if (unnamed) ::unlink(named->c_str());  // the name given just now; the file stays open
    return make_error("cannot replace " + config.install_path.string() + ": " +
                      system_error_text(error));
  }
  // Recorded before the directory sync because the path is now the executable, whether or not the
  // sync succeeds.
  download.mark_installed();
  // The rename is durable once the directory is.
  FileDescriptor directory;
  directory.fd = ::open(config.install_path.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
  // A failed open or fsync is ignored; the rename has happened and is reported as success.
  if (directory.fd >= 0) (void)::fsync(directory.fd);
  return {};
}

}  // namespace corvane_windows::updater
