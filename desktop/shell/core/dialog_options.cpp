/*
 * Checks the page's arguments for the open, save and message dialogs and turns them into option
 * records, stopping at the first problem with an argument error that names the key. Each parser
 * reads its keys one after another in a fixed order and returns at the first failure, so the error
 * always concerns the earliest bad key in that order. A missing key and a null one are treated
 * alike, through present, and get the record's default. Any text that goes on to a dialog is
 * refused if it holds U+0000. The file also builds case-insensitive patterns for filter
 * extensions, makes the page's answer from the chosen paths and checks UTF-8.
 */
#include "shell/core/dialog_options.hpp"

#include "shell/core/shell_core.hpp"

#include <cstddef>
#include <filesystem>
#include <utility>

namespace corvane_windows::shell {

namespace {

Error arg_error(const Invoke& invoke, std::string_view key, std::string_view problem) {
  return make_error(invalid_args_text(invoke, key, problem));
}

// The member under `key`, or nothing when it is missing or null.
const Json* present(const Invoke& invoke, std::string_view key) {
  // A null member returns nullptr, so {"title": null} behaves exactly like leaving title out.
  const Json* member = json_object_get(invoke.args, key);
  return member != nullptr && !member->is_null() ? member : nullptr;
}

// Dialog texts and paths reach the window system as C strings, which end at the first U+0000:
// such a text would be shown or used cut short, so it is refused rather than altered.
constexpr std::string_view nul_problem = "a text holding U+0000 cannot be shown or used as given";

bool holds_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// Shared by the required message and by every optional string. A value that is not a string, or
// that holds U+0000, fails with an error naming the key.
Result<std::string> text_member(const Invoke& invoke, std::string_view key, const Json& member) {
  if (!member.is_string()) return arg_error(invoke, key, "expected a string");
  std::string text = member.get<std::string>();
  if (holds_nul(text)) return arg_error(invoke, key, nul_problem);
  return text;
}

// A missing or null key succeeds with an empty optional; only a value that is present but wrong is
// an error.
Result<std::optional<std::string>> optional_string(const Invoke& invoke, std::string_view key) {
  const Json* member = present(invoke, key);
  if (member == nullptr) return std::optional<std::string>();
  auto text = text_member(invoke, key, *member);
  if (!text) return std::move(text).take_error();
  return std::optional<std::string>(std::move(*text));
}

// A missing or null key means false.
Result<bool> optional_bool(const Invoke& invoke, std::string_view key) {
  const Json* member = present(invoke, key);
  if (member == nullptr) return false;
  if (!member->is_boolean()) return arg_error(invoke, key, "expected a boolean");
  return member->get<bool>();
}

// Pattern characters would change what a filter matches, and a separator or a leading dot
// would make it match something other than an extension.
std::optional<std::string> extension_problem(const std::string& extension) {
  // "*" is accepted only as the whole extension. For example, "tar.gz" passes because inner dots
  // are allowed, while ".txt", "t?t" and "a/b" are refused.
  if (extension == "*") return std::nullopt;
  if (extension.empty()) return "an extension is empty";
  if (extension.front() == '.') {
    return "extension `" + extension + "` is written with a leading dot; write it without";
  }
  for (char c : extension) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\' || c == '/' || c == '\0') {
      return "extension `" + extension + "` holds a character that is not allowed in it";
    }
  }
  if (!is_utf8(extension)) return "an extension is not valid UTF-8";
  return std::nullopt;
}

// A missing or null list gives no filters. Errors carry a "filter N: " prefix counted from 1. Each
// filter needs a string name without U+0000 and a non-empty list of extensions, each of which must
// pass extension_problem.
Result<std::vector<FileFilter>> parse_filters(const Invoke& invoke) {
  constexpr std::string_view key = "filters";
  constexpr std::string_view shape =
      "expected a list of filters, each {\"name\": \"…\", \"extensions\": [\"txt\", …]}";
  std::vector<FileFilter> filters;
  const Json* list = present(invoke, key);
  if (list == nullptr) return filters;
  if (!list->is_array()) return arg_error(invoke, key, shape);
  for (std::size_t index = 0; index < list->size(); ++index) {
    const Json& item = (*list)[index];
    const std::string which = "filter " + std::to_string(index + 1) + ": ";
    if (!item.is_object()) return arg_error(invoke, key, which + std::string(shape));
    const Json* name = json_object_get(item, "name");
    if (name == nullptr || !name->is_string()) {
      return arg_error(invoke, key, which + "expected a string `name`");
    }
    if (holds_nul(name->get_ref<const std::string&>())) {
      return arg_error(invoke, key, which + "`name`: " + std::string(nul_problem));
    }
    const Json* extensions = json_object_get(item, "extensions");
    if (extensions == nullptr || !extensions->is_array() || extensions->empty()) {
      return arg_error(invoke, key, which + "expected `extensions`, a non-empty list of strings");
    }
    // Extensions are kept in the order the page gave them, and duplicates are kept too.
    FileFilter filter{name->get<std::string>(), {}};
    for (const Json& extension : *extensions) {
      if (!extension.is_string()) {
        return arg_error(invoke, key, which + "expected `extensions`, a non-empty list of strings");
      }
      std::string text = extension.get<std::string>();
      if (auto problem = extension_problem(text)) return arg_error(invoke, key, which + *problem);
      filter.extensions.push_back(std::move(text));
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

Result<std::optional<std::string>> parse_default_path(const Invoke& invoke) {
  auto path = optional_string(invoke, "defaultPath");
  if (!path) return path;
  // Only the form of the path is checked here, not whether it exists.
  if (*path && !std::filesystem::path(**path).is_absolute()) {
    return arg_error(invoke, "defaultPath", "expected an absolute path");
  }
  return path;
}

}  // namespace

Result<OpenDialogOptions> parse_open_dialog(const Invoke& invoke) {
  OpenDialogOptions options;
  auto title = optional_string(invoke, "title");
  if (!title) return std::move(title).take_error();
  options.title = std::move(*title);
  auto directory = optional_bool(invoke, "directory");
  if (!directory) return std::move(directory).take_error();
  options.directory = *directory;
  auto multiple = optional_bool(invoke, "multiple");
  if (!multiple) return std::move(multiple).take_error();
  options.multiple = *multiple;
  auto filters = parse_filters(invoke);
  if (!filters) return std::move(filters).take_error();
  options.filters = std::move(*filters);
  // This check comes after parse_filters, so a malformed filter list reports its own error before
  // this one.
  if (options.directory && !options.filters.empty()) {
    return arg_error(invoke, "filters", "filters choose files; a folder dialog takes none");
  }
  auto path = parse_default_path(invoke);
  if (!path) return std::move(path).take_error();
  options.default_path = std::move(*path);
  return options;
}

Result<SaveDialogOptions> parse_save_dialog(const Invoke& invoke) {
  SaveDialogOptions options;
  auto title = optional_string(invoke, "title");
  if (!title) return std::move(title).take_error();
  options.title = std::move(*title);
  auto filters = parse_filters(invoke);
  if (!filters) return std::move(filters).take_error();
  options.filters = std::move(*filters);
  auto path = parse_default_path(invoke);
  if (!path) return std::move(path).take_error();
  options.default_path = std::move(*path);
  auto name = optional_string(invoke, "suggestedName");
  if (!name) return std::move(name).take_error();
  // Refuses an empty name, "." and "..", and any name containing '/'. Other characters, such as a
  // backslash, pass.
  if (*name && (name->value().empty() || **name == "." || **name == ".." ||
                name->value().find('/') != std::string::npos)) {
    return arg_error(invoke, "suggestedName", "expected a file name without a folder");
  }
  options.suggested_name = std::move(*name);
  return options;
}

Result<MessageDialogOptions> parse_message_dialog(const Invoke& invoke) {
  MessageDialogOptions options;
  // A null message counts as missing, just like an absent key.
  const Json* message = present(invoke, "message");
  if (message == nullptr) return arg_error(invoke, "message", "missing required key");
  auto text = text_member(invoke, "message", *message);
  if (!text) return std::move(text).take_error();
  options.message = std::move(*text);
  auto title = optional_string(invoke, "title");
  if (!title) return std::move(title).take_error();
  options.title = std::move(*title);

  auto kind = optional_string(invoke, "kind");
  if (!kind) return std::move(kind).take_error();
  // Matching is exact and case-sensitive, so "Info" is rejected; a missing kind means info.
  if (!*kind || **kind == "info") {
    options.kind = MessageKind::info;
  } else if (**kind == "warning") {
    options.kind = MessageKind::warning;
  } else if (**kind == "error") {
    options.kind = MessageKind::error;
  } else {
    return arg_error(invoke, "kind",
                     "unknown kind `" + **kind + "`; expected info, warning or error");
  }

  auto buttons = optional_string(invoke, "buttons");
  if (!buttons) return std::move(buttons).take_error();
  // As with kind, matching is exact, and a missing value means ok.
  if (!*buttons || **buttons == "ok") {
    options.buttons = MessageButtons::ok;
  } else if (**buttons == "ok-cancel") {
    options.buttons = MessageButtons::ok_cancel;
  } else if (**buttons == "yes-no") {
    options.buttons = MessageButtons::yes_no;
  } else {
    return arg_error(invoke, "buttons",
                     "unknown buttons `" + **buttons + "`; expected ok, ok-cancel or yes-no");
  }
  return options;
}

// Only ASCII letters are bracketed; digits, dots and non-ASCII bytes are copied unchanged. For
// example, "tar.gz" gives "*.[tT][aA][rR].[gG][zZ]".
std::string extension_pattern(std::string_view extension) {
  if (extension == "*") return "*";
  std::string pattern = "*.";
  for (char c : extension) {
    const bool lower = c >= 'a' && c <= 'z';
    const bool upper = c >= 'A' && c <= 'Z';
    if (!lower && !upper) {
      pattern += c;
      continue;
    }
    constexpr char case_step = 'a' - 'A';
    // Adding the case step to an upper-case letter gives its lower-case form, and subtracting it
    // from small below gives the upper-case one.
    const char small = lower ? c : static_cast<char>(c + case_step);
    pattern += '[';
    pattern += small;
    pattern += static_cast<char>(small - case_step);
    pattern += ']';
  }
  return pattern;
}

// A single path that is not UTF-8 fails the whole answer. With multiple set, the answer is always
// an array, possibly empty. Otherwise an empty list answers null and only the first path is used.
Result<Json> chosen_paths_answer(const std::vector<std::string>& paths, bool multiple) {
  for (const std::string& path : paths) {
    if (!is_utf8(path)) {
      return make_error(
          "the chosen path cannot be represented as UTF-8, so it cannot be handed to the page");
    }
  }
  if (multiple) return Json(paths);
  if (paths.empty()) return Json(nullptr);
  return Json(paths.front());
}

// Walks the text one sequence at a time from its lead byte. Leads 0xC0, 0xC1 and anything above
// 0xF4 are refused outright, since 0xC0 and 0xC1 could only begin overlong two-byte forms.
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t size = text.size();
  while (i < size) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code = lead & 0x07u;
    } else {
      return false;
    }
    // A sequence cut short by the end of the text is refused.
    if (size - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      // Each continuation byte must have the form 10xxxxxx, and it adds its low six bits to code.
      if ((next & 0xC0u) != 0x80u) return false;
      code = (code << 6) | (next & 0x3Fu);
    }
    // Overlong forms, UTF-16 surrogates and code points past U+10FFFF are not UTF-8.
    if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
        (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
      // For example, E0 80 80 decodes to 0, which is overlong; ED A0 80 decodes to 0xD800, a
      // surrogate; and F4 90 80 80 decodes to 0x110000, which is too large.
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace corvane_windows::shell
