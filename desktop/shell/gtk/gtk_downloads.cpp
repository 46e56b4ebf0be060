// Where an allowed download is written: the user's Downloads folder, under the suggested name
// reduced to a plain file name, never over a file that is already there.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "shell/gtk/gtk_views_internal.hpp"

namespace corvane_windows::shell::gtk {

namespace {

// Numbered names tried before a download is given up.
constexpr int max_numbered_names = 10000;
constexpr const char* reserved_key = "corvane-reserved-destination";

std::filesystem::path downloads_directory() {
  const char* configured = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (configured != nullptr && configured[0] == '/') return configured;
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

// "name.ext" for 0, "name (n).ext" for n; the extension is what follows the last dot.
std::string numbered_name(const std::string& name, int number) {
  if (number == 0) return name;
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) dot = name.size();
  return name.substr(0, dot) + " (" + std::to_string(number) + ")" + name.substr(dot);
}

// Claims the first free name by creating it, so that two downloads never share one and nothing
// already there is replaced. Empty when no name could be claimed.
std::filesystem::path reserve_destination(const std::filesystem::path& directory,
                                          const std::string& name) {
  for (int number = 0; number < max_numbered_names; ++number) {
    std::filesystem::path candidate = directory / numbered_name(name, number);
    int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      close(fd);
      return candidate;
    }
    if (errno != EEXIST) break;
  }
  return {};
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer /*data*/) {
  std::filesystem::path directory = downloads_directory();
  std::error_code ignored;
  std::filesystem::create_directories(directory, ignored);
  std::filesystem::path destination =
      reserve_destination(directory, plain_download_name(suggested != nullptr ? suggested : ""));
  if (destination.empty()) {
    g_printerr("download refused: no free name in %s\n", directory.c_str());
    webkit_download_cancel(download);
    return TRUE;
  }
  g_object_set_data_full(G_OBJECT(download), reserved_key, g_strdup(destination.c_str()), g_free);
  // The reserved (empty) file is ours to replace.
  webkit_download_set_allow_overwrite(download, TRUE);
  gchar* uri = g_filename_to_uri(destination.c_str(), nullptr, nullptr);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

// A download that fails leaves no empty reserved file behind.
void on_download_failed(WebKitDownload* download, GError* /*error*/, gpointer /*data*/) {
  const auto* reserved =
      static_cast<const char*>(g_object_get_data(G_OBJECT(download), reserved_key));
  if (reserved == nullptr) return;
  std::error_code ignored;
  if (std::filesystem::file_size(reserved, ignored) == 0)
    std::filesystem::remove(reserved, ignored);
}

}  // namespace

std::string plain_download_name(std::string_view suggested) {
  std::size_t last_separator = suggested.find_last_of("/\\");
  if (last_separator != std::string_view::npos) suggested.remove_prefix(last_separator + 1);
  std::string name;
  for (char c : suggested) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) continue;
    if (name.empty() && (c == '.' || c == ' ')) continue;
    name += c;
  }
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name.empty() ? "download" : name;
}

void place_download(WebKitDownload* download) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
}

}  // namespace corvane_windows::shell::gtk
