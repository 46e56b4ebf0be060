// The native-dialog plug-in's commands without a window system: what the page may ask of the
// open, save and message dialogs, checked before any dialog appears, and the answers made from
// what the person chose. Both backends show their dialogs from these records.
//
// Arguments (every key optional unless said otherwise; null counts as absent):
//   dialog.open     title, directory (bool: folders instead of files), multiple (bool),
//                   filters ([{name, extensions: ["txt", "tar.gz", "*"]}], files only),
//                   defaultPath (absolute path of the starting folder)
//   dialog.save     title, filters, defaultPath, suggestedName (a file name without a folder)
//   dialog.message  message (required), title, kind ("info", "warning", "error"),
//                   buttons ("ok", "ok-cancel", "yes-no")
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "shell/api.hpp"

namespace corvane_windows::shell {

inline constexpr std::string_view dialog_open_command = "dialog.open";
inline constexpr std::string_view dialog_save_command = "dialog.save";
inline constexpr std::string_view dialog_message_command = "dialog.message";

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // as the page wrote them, without a dot; "*" is any file
};

struct OpenDialogOptions {
  std::optional<std::string> title;
  bool directory = false;
  bool multiple = false;
  std::vector<FileFilter> filters;
  std::optional<std::string> default_path;
};

struct SaveDialogOptions {
  std::optional<std::string> title;
  std::vector<FileFilter> filters;
  std::optional<std::string> default_path;
  std::optional<std::string> suggested_name;
};

enum class MessageKind { info, warning, error };
enum class MessageButtons { ok, ok_cancel, yes_no };

struct MessageDialogOptions {
  std::string message;
  std::optional<std::string> title;
  MessageKind kind = MessageKind::info;
  MessageButtons buttons = MessageButtons::ok;
};

// The error texts name the key and the command the way the shell's other argument errors do.
Result<OpenDialogOptions> parse_open_dialog(const Invoke&);
Result<SaveDialogOptions> parse_save_dialog(const Invoke&);
Result<MessageDialogOptions> parse_message_dialog(const Invoke&);

// The file-name pattern of one extension, matching either letter case: "txt" -> "*.[tT][xX][tT]";
// "*" -> "*". Only for extensions the parser accepted, which hold no pattern characters.
std::string extension_pattern(std::string_view extension);

// The answer to the page for the paths the person chose (file-system bytes, as the platform gave
// them): one path, or the list when the dialog allowed several. A path that is not UTF-8 cannot
// be handed to the page unchanged, so it answers an error rather than an altered name.
Result<Json> chosen_paths_answer(const std::vector<std::string>& paths, bool multiple);

bool is_utf8(std::string_view text);

}  // namespace corvane_windows::shell
