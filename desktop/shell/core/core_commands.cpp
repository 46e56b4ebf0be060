// The shell commands that every backend answers the same way: closing a resource, the
// application group's queries and the path group's operations.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "shell/core/shell_core.hpp"

#ifndef CORVANE_SHELL_VERSION
#error "CORVANE_SHELL_VERSION names the shell's version"
#endif

namespace corvane_windows::shell {

namespace {

namespace fs = std::filesystem;

// Returns true when the result holds a value. Otherwise it rejects the invoke with the result's
// error and returns false, so each handler only has to return.
template <typename T>
bool take(Invoke& invoke, Result<T>& argument) {
  if (argument) return true;
  invoke_reject(invoke, argument.error());
  return false;
}

// Reads the numeric "id" and removes that entry from the locked resource table, then resolves
// null. An id that finds no entry, including one that whole_id cannot turn into a key, rejects
// with "resource … not found".
void close_resource(ShellCore& core, Invoke& invoke) {
  auto id = command_arg_number(invoke, "id");
  if (!take(invoke, id)) return;
  std::shared_ptr<void> closed;  // released after the lock
  {
    auto table = core.resources.lock();
    // When lock yields nothing, the command rejects without touching the table.
    if (!table) {
      invoke_reject(invoke, "Resources unavailable");
      return;
    }
    // When whole_id gives no key, found is set to end, so that id gets the same not-found answer
    // as an unknown key.
    auto number = whole_id(*id);
    auto found = number ? (*table)->entries.find(*number) : (*table)->entries.end();
    if (found == (*table)->entries.end()) {
      // The number as the page wrote it: whole numbers without a fraction.
      const bool whole = std::trunc(*id) == *id && std::abs(*id) < 9.0e15;
      // The bound keeps the cast inside the int64 range, below the point where doubles stop
      // holding every integer. An id of 7.0 reads "resource 7 not found"; 7.5 is written through
      // write_json instead.
      invoke_reject(invoke, "resource " +
                                (whole ? std::to_string(static_cast<std::int64_t>(*id))
                                       : write_json(Json(*id))) +
                                " not found");
      return;
    }
    // Moving the pointer into closed, instead of letting erase destroy it, makes the last
    // reference outlive the table lock. The resource is released only when the function returns,
    // after the answer.
    closed = std::move(found->second);
    (*table)->entries.erase(found);
  }
  invoke_resolve(invoke, nullptr);
}

// The application group's queries answer from what the shell was built with.
ShellCommand answer_identity(std::string ShellIdentity::*field) {
  // The lambda keeps a pointer to a member and reads that field of core.identity on every call.
  // The answer is therefore whatever the identity holds when the command runs.
  return [field](ShellCore& core, Invoke& invoke) { invoke_resolve(invoke, core.identity.*field); };
}

// ---- Paths ----------------------------------------------------------------------------------

std::string home_dir() {
  // An unset HOME gives "/"; an empty HOME is returned as it is.
  const char* home = std::getenv("HOME");  // NOLINT(concurrency-mt-unsafe)
  return home != nullptr ? home : "/";
}

// A base directory of the XDG layout: the variable when it holds an absolute path, else the
// default below the home directory.
fs::path xdg_dir(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);  // NOLINT(concurrency-mt-unsafe)
  // A relative or empty value is ignored. For example, XDG_CONFIG_HOME=conf gives $HOME/.config.
  if (value != nullptr && fs::path(value).is_absolute()) return value;
  return fs::path(home_dir()) / fallback;
}

// Maps a directory name to a path. "data" and "local_data" give the same directory. The app_ names
// append the identity's identifier and fail when it is empty, except app_local_data, which asks
// app_local_data_dir for the invoke's app.
Result<fs::path> base_directory(const ShellCore& core, Invoke& invoke, const std::string& name) {
  auto in_app = [&core](const fs::path& base) -> Result<fs::path> {
    if (core.identity.identifier.empty()) return make_error("the application has no identifier");
    return base / core.identity.identifier;
  };
  if (name == "home") return fs::path(home_dir());
  if (name == "config") return xdg_dir("XDG_CONFIG_HOME", ".config");
  if (name == "data" || name == "local_data") return xdg_dir("XDG_DATA_HOME", ".local/share");
  if (name == "cache") return xdg_dir("XDG_CACHE_HOME", ".cache");
  if (name == "temp") {
    const char* temp = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe)
    // Unlike xdg_dir, a relative TMPDIR is taken as it is; only an unset or empty one falls back
    // to /tmp.
    return fs::path(temp != nullptr && *temp != '\0' ? temp : "/tmp");
  }
  if (name == "app_config") return in_app(xdg_dir("XDG_CONFIG_HOME", ".config"));
  if (name == "app_data") return in_app(xdg_dir("XDG_DATA_HOME", ".local/share"));
  if (name == "app_cache") return in_app(xdg_dir("XDG_CACHE_HOME", ".cache"));
  if (name == "app_local_data") return app_local_data_dir(invoke.app);
  return make_error("unknown base directory `" + name +
                    "`; expected home, config, data, local_data, cache, temp, app_config, "
                    "app_data, app_local_data or app_cache");
}

// Like the lexical normal form, but without a trailing separator and "." for nothing at all.
std::string normalized(const fs::path& path) {
  // For example, "a/b/" normalizes to "a/b/" and the loop trims it to "a/b", while "/" stays "/".
  // An empty path stays empty, as join_paths produces for ["", ""], and becomes ".".
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text.empty() ? "." : text;
}

// Requires "paths" to be an array whose items are all strings. The loop stops at the first
// non-string item, and the size comparison then turns that into the error. An empty array succeeds
// with no paths.
Result<std::vector<std::string>> path_list(const Invoke& invoke) {
  auto found = invoke.args.find("paths");
  if (found == invoke.args.end()) {
    return make_error("invalid args `paths` for command `" + invoke.command +
                      "`: missing required key");
  }
  std::vector<std::string> paths;
  if (found->is_array()) {
    for (const Json& item : *found) {
      if (!item.is_string()) break;
      paths.push_back(item.get<std::string>());
    }
    if (paths.size() == found->size()) return paths;
  }
  return make_error("invalid args `paths` for command `" + invoke.command +
                    "`: expected an array of strings");
}

// Joins the optional relative "path" onto the named base directory and normalizes the result. For
// example, directory "cache" with path "x/../y" gives $HOME/.cache/y when XDG_CACHE_HOME is unset.
void resolve_directory(ShellCore& core, Invoke& invoke) {
  auto name = command_arg_string(invoke, "directory");
  if (!take(invoke, name)) return;
  auto base = base_directory(core, invoke, *name);
  if (!take(invoke, base)) return;
  fs::path result = *base;
  if (invoke.args.contains("path")) {
    auto relative = command_arg_string(invoke, "path");
    if (!take(invoke, relative)) return;
    if (fs::path(*relative).is_absolute()) {
      invoke_reject(invoke, "path `" + *relative + "` must be relative to the base directory");
      return;
    }
    result /= *relative;
  }
  invoke_resolve(invoke, normalized(result));
}

// Starts from the process's current directory, so an empty list resolves to it. From /home, the
// list ["a", "/b", "c"] gives "/b/c".
void resolve_paths(ShellCore& /*core*/, Invoke& invoke) {
  auto paths = path_list(invoke);
  if (!take(invoke, paths)) return;
  std::error_code error;
  fs::path result = fs::current_path(error);
  if (error) {
    invoke_reject(invoke, error.message() + " (os error " + std::to_string(error.value()) + ")");
    return;
  }
  for (const std::string& path : *paths) result /= path;  // an absolute one starts afresh
  invoke_resolve(invoke, normalized(result));
}

// Skips empty items and puts one slash between the rest. An absolute item does not start afresh:
// ["a", "/b"] becomes "a//b", which normalizes to "a/b". An empty list answers ".".
void join_paths(ShellCore& /*core*/, Invoke& invoke) {
  auto paths = path_list(invoke);
  if (!take(invoke, paths)) return;
  std::string joined;
  for (const std::string& path : *paths) {
    if (path.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += path;
  }
  invoke_resolve(invoke, normalized(joined));
}

template <typename Answer>
ShellCommand on_path(Answer answer) {
  return [answer](ShellCore& /*core*/, Invoke& invoke) {
    auto path = command_arg_string(invoke, "path");
    if (!take(invoke, path)) return;
    answer(invoke, *path);
  };
}

// The directory part: "." when there is none, the root for a name directly under it.
std::string dirname_of(const std::string& text) {
  // Trailing slashes are trimmed first. For example, "a/b/" gives "a", "/a" gives "/", "a" gives
  // ".", "/" gives "/" and "" gives ".".
  std::string trimmed = text;
  while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.pop_back();
  auto slash = trimmed.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return trimmed.substr(0, slash);
}

// Trailing slashes are trimmed first. For example, "/a/b/" gives "b", "a" gives "a", and both "/"
// and "" give "".
std::string basename_of(const std::string& text) {
  std::string trimmed = text;
  while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.pop_back();
  if (trimmed == "/") return "";
  auto slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

}  // namespace

// Stores the resource under the table's next_id, then increments it, and returns that id for
// resources.close to take. This function never hands out an id twice.
std::uint64_t add_resource(ShellCore& core, std::shared_ptr<void> resource) {
  auto table = core.resources.lock_ignoring_poison();
  const std::uint64_t id = table->next_id++;
  table->entries.emplace(id, std::move(resource));
  return id;
}

// Assigning by name replaces any handler already registered under that command.
void install_core_commands(ShellCore& core) {
  auto& commands = core.shell_commands;
  commands["resources.close"] = close_resource;

  commands["application.version"] = answer_identity(&ShellIdentity::version);
  commands["application.name"] = answer_identity(&ShellIdentity::name);
  commands["application.identifier"] = answer_identity(&ShellIdentity::identifier);
  // The #error above guarantees that the macro exists, so this answer is fixed at build time.
  commands["application.shell_version"] = [](ShellCore&, Invoke& invoke) {
    invoke_resolve(invoke, CORVANE_SHELL_VERSION);
  };
  // The host runs from its build or install directory, not from a package format the shell
  // would recognise.
  commands["application.bundle_type"] = [](ShellCore&, Invoke& invoke) {
    invoke_resolve(invoke, nullptr);
  };
  commands["application.supports_multiple_windows"] = [](ShellCore&, Invoke& invoke) {
    invoke_resolve(invoke, true);
  };
  // Application-wide listeners are page listeners under another name; the event commands keep
  // the registry.
  commands["application.register_listener"] = listen_for_event;
  commands["application.remove_listener"] = unlisten_event;

  commands["path.resolve_directory"] = resolve_directory;
  commands["path.resolve"] = resolve_paths;
  commands["path.join"] = join_paths;
  commands["path.normalize"] = on_path(
      [](Invoke& invoke, const std::string& path) { invoke_resolve(invoke, normalized(path)); });
  commands["path.dirname"] = on_path(
      [](Invoke& invoke, const std::string& path) { invoke_resolve(invoke, dirname_of(path)); });
  commands["path.basename"] = on_path(
      [](Invoke& invoke, const std::string& path) { invoke_resolve(invoke, basename_of(path)); });
  commands["path.extname"] = on_path([](Invoke& invoke, const std::string& path) {
    const std::string name = basename_of(path);
    // For example, "archive.tar.gz" gives "gz", ".bashrc" gives "" and "a." gives "", since substr
    // after a final dot is empty.
    auto dot = name.rfind('.');
    // A leading dot starts a hidden name, not an extension.
    invoke_resolve(invoke, dot == std::string::npos || dot == 0 ? "" : name.substr(dot + 1));
  });
  commands["path.is_absolute"] = on_path([](Invoke& invoke, const std::string& path) {
    // The platform's path rules apply: "/x" is absolute and "x" is not.
    invoke_resolve(invoke, fs::path(path).is_absolute());
  });
}

}  // namespace corvane_windows::shell
