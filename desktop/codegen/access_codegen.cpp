// Build-time generator of the access tables.
//
//   corvane_access_codegen <output .cpp> <declaration file>...
//
// Reads permission manifests (*.manifest) and capabilities (*.capability), checks that every
// reference names a permission or group that exists, expands the capabilities' references
// recursively into command grants and writes the tables as static data returned by
// `corvane_windows::compiled_access::compiled_access_tables()`. Any fault in the declarations
// ends the run with a message naming the file, the line and the culprit, so the build stops.
// The output is only rewritten when its text changes.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Thrown by fail and read_file; main catches it as a std::exception, prints the message and
// returns 1, so any declaration fault stops the build.
struct DeclarationError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A position in a declaration file: the path as given on the command line and the 1-based number
// of the line being read, printed as "path:line".
struct Where {
  std::string file;
  int line = 0;
  std::string text() const { return file + ":" + std::to_string(line); }
};

// read_manifest_line fills exactly one of allow and deny; the other stays empty. Both are written
// out as string literals, so an empty one becomes "".
struct Permission {
  std::string identifier;
  std::string allow;  // qualified command name, or empty
  std::string deny;
};

// The prefix is joined to a command name when its line is read, so a prefix line changes only the
// commands that follow it. default_members keeps file order and each member's position for later
// messages. has_default_group becomes true on the first `command ... default` or `member` line.
struct Manifest {
  std::string key;
  Where declared;
  std::string prefix;
  std::map<std::string, Permission> permissions;
  std::vector<std::pair<std::string, Where>> default_members;
  bool has_default_group = false;
};

// One capability file. local must be set and at least one pattern list must be non-empty, or
// derive_grants fails. Each grant holds a reference such as "key:name" and the line that made it.
struct Capability {
  std::string identifier;
  Where declared;
  bool local = false;
  std::vector<std::string> webview_patterns;
  std::vector<std::string> window_patterns;
  std::vector<std::pair<std::string, Where>> grants;
};

// Manifests are keyed and sorted by key, and generate numbers them in that order. Capabilities
// stay in reading order, and their index is reused as the index of each GrantShape.
struct Declarations {
  std::map<std::string, Manifest> manifests;
  std::vector<Capability> capabilities;
};

// Splits on any whitespace, with no quoting, so a name or pattern cannot contain spaces.
std::vector<std::string> words_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Turns underscores into dashes, e.g. "open_file" becomes "open-file", for the generated
// permission identifiers.
std::string dashed(std::string name) {
  for (char& c : name) {
    if (c == '_') c = '-';
  }
  return name;
}

[[noreturn]] void fail(const Where& where, const std::string& what) {
  throw DeclarationError(where.text() + ": " + what);
}

// A second permission with the same identifier fails. This covers a repeated command and an
// explicit `permission allow-x ...` that clashes with one generated by `command x`.
void add_permission(Manifest& manifest, Permission permission, const Where& where) {
  if (manifest.permissions.contains(permission.identifier)) {
    fail(where,
         "permission " + permission.identifier + " is declared twice in manifest " + manifest.key);
  }
  manifest.permissions.emplace(permission.identifier, std::move(permission));
}

// Line grammar: `prefix P`, `command C [default]`, `permission NAME allow|deny C` and `member M`.
// Example: after `prefix fs.`, `command open_file default` adds allow-open-file (allow
// "fs.open_file") and deny-open-file (deny "fs.open_file"), and makes allow-open-file a member of
// the default group.
void read_manifest_line(Manifest& manifest, const std::vector<std::string>& words,
                        const Where& where) {
  const std::string& kind = words[0];
  if (kind == "prefix" && words.size() == 2) {
    manifest.prefix = words[1];
  } else if (kind == "command" &&
             (words.size() == 2 || (words.size() == 3 && words[2] == "default"))) {
    const std::string command = manifest.prefix + words[1];
    const std::string stem = dashed(words[1]);
    add_permission(manifest, Permission{"allow-" + stem, command, ""}, where);
    add_permission(manifest, Permission{"deny-" + stem, "", command}, where);
    // Three words here means the trailing "default" was present.
    if (words.size() == 3) {
      manifest.has_default_group = true;
      manifest.default_members.emplace_back("allow-" + stem, where);
    }
  } else if (kind == "permission" && words.size() == 4 &&
             (words[2] == "allow" || words[2] == "deny")) {
    const std::string command = manifest.prefix + words[3];
    const bool allows = words[2] == "allow";
    add_permission(manifest, Permission{words[1], allows ? command : "", allows ? "" : command},
                   where);
  } else if (kind == "member" && words.size() == 2) {
    manifest.has_default_group = true;
    manifest.default_members.emplace_back(words[1], where);
  } else {
    fail(where, "cannot read this line of manifest " + manifest.key);
  }
}

// Accepts `local`, `webview P`, `window P` and `grant REF`. References are resolved only in
// derive_grants, after all manifests are known.
void read_capability_line(Capability& capability, const std::vector<std::string>& words,
                          const Where& where) {
  const std::string& kind = words[0];
  if (kind == "local" && words.size() == 1) {
    capability.local = true;
  } else if (kind == "webview" && words.size() == 2) {
    capability.webview_patterns.push_back(words[1]);
  } else if (kind == "window" && words.size() == 2) {
    capability.window_patterns.push_back(words[1]);
  } else if (kind == "grant" && words.size() == 2) {
    capability.grants.emplace_back(words[1], where);
  } else {
    fail(where, "cannot read this line of capability " + capability.identifier);
  }
}

// The first line that is not blank or a comment must be `manifest <key>` in a .manifest file or
// `capability <identifier>` in a .capability file. Each later line belongs to that single
// declaration, so one file declares exactly one thing.
void read_file(const fs::path& path, Declarations& declarations) {
  std::ifstream in(path);
  if (!in) throw DeclarationError("cannot read " + path.string());
  Manifest* manifest = nullptr;
  Capability* capability = nullptr;
  Where where{path.string(), 0};
  for (std::string line; std::getline(in, line);) {
    ++where.line;
    std::vector<std::string> words = words_of(line);
    // A line is skipped as a comment only when its first word starts with '#'; a '#' later in a
    // line is read as part of a word.
    if (words.empty() || words[0].starts_with('#')) continue;
    if (manifest == nullptr && capability == nullptr) {
      if (words.size() == 2 && words[0] == "manifest" && path.extension() == ".manifest") {
        // Manifest keys are unique across all files; a second declaration of a key fails here.
        auto [entry, added] = declarations.manifests.try_emplace(words[1]);
        if (!added) fail(where, "manifest " + words[1] + " is declared twice");
        entry->second.key = words[1];
        entry->second.declared = where;
        manifest = &entry->second;
      } else if (words.size() == 2 && words[0] == "capability" &&
                 path.extension() == ".capability") {
        declarations.capabilities.push_back(Capability{words[1], where, false, {}, {}, {}});
        // The pointer is used only while this file is read, and nothing else is appended to
        // capabilities in that time.
        capability = &declarations.capabilities.back();
      } else {
        fail(where,
             "a .manifest file starts with `manifest <key>`, a .capability file with "
             "`capability <identifier>`");
      }
    } else if (manifest != nullptr) {
      read_manifest_line(*manifest, words, where);
    } else {
      read_capability_line(*capability, words, where);
    }
  }
  // A file holding only blank or comment lines fails, reported at its last line.
  if (manifest == nullptr && capability == nullptr) fail(where, "declares nothing");
}

// What a reference "<key>:<name>" stands for: a permission or the default group of a manifest.
struct Target {
  const Manifest* manifest = nullptr;
  const Permission* permission = nullptr;  // null: the manifest's default group
};

// Splits at the first colon. "fs:default" yields the group, but only if fs has one.
// "fs:allow-open-file" yields that permission. A reference with no colon, an unknown key or an
// unknown name gives nullopt.
std::optional<Target> resolve(const Declarations& declarations, const std::string& reference) {
  const auto colon = reference.find(':');
  if (colon == std::string::npos) return std::nullopt;
  auto manifest = declarations.manifests.find(reference.substr(0, colon));
  if (manifest == declarations.manifests.end()) return std::nullopt;
  const std::string name = reference.substr(colon + 1);
  if (name == "default") {
    if (!manifest->second.has_default_group) return std::nullopt;
    return Target{&manifest->second, nullptr};
  }
  auto permission = manifest->second.permissions.find(name);
  if (permission == manifest->second.permissions.end()) return std::nullopt;
  return Target{&manifest->second, &permission->second};
}

// Every group member names an allow permission of its own manifest, or another manifest's group;
// no member twice, and no group that reaches itself.
void check_groups(const Declarations& declarations) {
  for (const auto& [key, manifest] : declarations.manifests) {
    std::set<std::string> seen;
    for (const auto& [member, where] : manifest.default_members) {
      if (!seen.insert(member).second) fail(where, "default group member " + member + " twice");
      if (member.find(':') != std::string::npos) {
        auto target = resolve(declarations, member);
        if (!target || target->permission != nullptr) {
          fail(where, "group member " + member + " names no permission group");
        }
        continue;
      }
      auto permission = manifest.permissions.find(member);
      if (permission == manifest.permissions.end()) {
        std::string problem = "group member " + member;
        problem += " names no permission of manifest ";
        problem += key;
        fail(where, problem);
      }
      if (permission->second.allow.empty()) {
        fail(where, "group member " + member + " is not an allow permission");
      }
    }
  }
}

// Depth first. trail holds only the groups on the current path, so one group reached through two
// separate branches is accepted; only a path that returns to itself fails. reached may list the
// same permission more than once.
void expand(const Declarations& declarations, const Target& target, const Where& where,
            std::vector<std::string>& trail, std::vector<const Permission*>& reached) {
  if (target.permission != nullptr) {
    reached.push_back(target.permission);
    return;
  }
  const std::string group = target.manifest->key + ":default";
  for (const std::string& visited : trail) {
    if (visited == group) fail(where, "group " + group + " reaches itself");
  }
  // Pushed before and popped after the members, so that trail describes only the path to this
  // group.
  trail.push_back(group);
  for (const auto& [member, member_where] : target.manifest->default_members) {
    if (member.find(':') != std::string::npos) {
      expand(declarations, *resolve(declarations, member), member_where, trail, reached);
    } else {
      reached.push_back(&target.manifest->permissions.at(member));
    }
  }
  trail.pop_back();
}

// A copy of a capability's fields. shapes[i] matches capabilities[i], and GrantMap keeps pointers
// into shapes; the vector is not changed after derive_grants, so those pointers stay valid.
struct GrantShape {
  bool local;
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
};

using GrantMap = std::map<std::string, std::vector<const GrantShape*>>;

// Builds, for each qualified command, the list of capability shapes that allow it or deny it. A
// capability that reaches a command through two references adds its shape twice.
void derive_grants(const Declarations& declarations, const std::vector<GrantShape>& shapes,
                   GrantMap& allowed, GrantMap& denied) {
  for (std::size_t i = 0; i < declarations.capabilities.size(); ++i) {
    const Capability& capability = declarations.capabilities[i];
    if (!capability.local) {
      fail(capability.declared, "capability " + capability.identifier +
                                    " must say `local`: remote pages are granted nothing");
    }
    if (capability.webview_patterns.empty() && capability.window_patterns.empty()) {
      fail(capability.declared,
           "capability " + capability.identifier + " names no web view or window");
    }
    for (const auto& [reference, where] : capability.grants) {
      auto target = resolve(declarations, reference);
      if (!target) {
        fail(where, "capability " + capability.identifier + " references " + reference +
                        ", which no manifest declares");
      }
      // Each reference adds its own grant to every command it reaches.
      std::vector<std::string> trail;
      std::vector<const Permission*> reached;
      expand(declarations, *target, where, trail, reached);
      for (const Permission* permission : reached) {
        if (!permission->allow.empty()) allowed[permission->allow].push_back(&shapes[i]);
        if (!permission->deny.empty()) denied[permission->deny].push_back(&shapes[i]);
      }
    }
  }
}

// Escapes only the double quote and backslash; every other byte is copied unchanged into the
// generated source.
std::string literal(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// Emits e.g. `constexpr std::string_view windows_0[] = {"a", };`.
std::string string_array(const std::string& name, const std::vector<std::string>& items) {
  std::string out = "constexpr std::string_view " + name + "[] = {";
  for (const std::string& item : items) out += literal(item) + ", ";
  if (items.empty()) out += "\"\"";  // a zero-length array is not C++; the span leaves it out
  return out + "};\n";
}

// The count limits the span to the real items, which drops the "" filler that string_array adds to
// empty arrays.
std::string span_of(const std::string& name, std::size_t count) {
  return "std::span<const std::string_view>(" + name + ", " + std::to_string(count) + ")";
}

// Commands appear in the map's sorted order, and each gets an array named <name>_grants_<k>. The
// pointer difference recovers the capability index, which points back to the windows_<i> and
// webviews_<i> arrays written by generate.
std::string write_commands(const std::string& name, const GrantMap& commands,
                           const std::vector<GrantShape>& shapes) {
  std::string out;
  std::string entries;
  std::size_t index = 0;
  for (const auto& [command, grants] : commands) {
    const std::string grants_name = name + "_grants_" + std::to_string(index++);
    out += "constexpr Grant " + grants_name + "[] = {\n";
    for (const GrantShape* shape : grants) {
      const auto which = std::to_string(shape - shapes.data());
      out += "    {" + std::string(shape->local ? "true" : "false") + ", " +
             span_of("windows_" + which, shape->window_patterns.size()) + ", " +
             span_of("webviews_" + which, shape->webview_patterns.size()) + "},\n";
    }
    out += "};\n";
    entries += "    {" + literal(command) + ", " + grants_name + "},\n";
  }
  // With no commands, an empty span is declared instead of an array, since a zero-length array is
  // not C++.
  if (commands.empty()) return out + "constexpr std::span<const Command> " + name + ";\n";
  return out + "constexpr Command " + name + "[] = {\n" + entries + "};\n";
}

// Writes, in order: pattern arrays per capability, permission and member arrays per manifest, the
// manifests table, the allowed and denied tables, then the function. Its last Tables field is true
// only when a manifest keyed "app" exists.
std::string generate(const Declarations& declarations, const std::vector<GrantShape>& shapes,
                     const GrantMap& allowed, const GrantMap& denied) {
  std::string out =
      "// Generated by corvane_access_codegen from the permission manifests and the capability.\n"
      "#include \"context/compiled_access.hpp\"\n\n"
      "namespace corvane_windows::compiled_access {\n\nnamespace {\n\n";
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    out += string_array("windows_" + std::to_string(i), shapes[i].window_patterns);
    out += string_array("webviews_" + std::to_string(i), shapes[i].webview_patterns);
  }
  std::string manifests;
  std::size_t index = 0;
  for (const auto& [key, manifest] : declarations.manifests) {
    const std::string id = std::to_string(index++);
    out += "constexpr Permission permissions_" + id + "[] = {\n";
    for (const auto& [identifier, permission] : manifest.permissions) {
      out += "    {" + literal(identifier) + ", " + literal(permission.allow) + ", " +
             literal(permission.deny) + "},\n";
    }
    // A filler row that keeps the array non-empty; the span's count of 0 leaves it out.
    if (manifest.permissions.empty()) out += "    {\"\", \"\", \"\"},\n";
    out += "};\n";
    std::vector<std::string> members;
    for (const auto& [member, where] : manifest.default_members) members.push_back(member);
    out += string_array("members_" + id, members);
    manifests += "    {" + literal(key) + ", std::span<const Permission>(permissions_" + id + ", " +
                 std::to_string(manifest.permissions.size()) + "), " +
                 (manifest.has_default_group ? "true" : "false") + ", " +
                 span_of("members_" + id, members.size()) + "},\n";
  }
  out += "constexpr Manifest manifests[] = {\n" + manifests + "};\n";
  out += write_commands("allowed", allowed, shapes);
  out += write_commands("denied", denied, shapes);
  out +=
      "\n}  // namespace\n\nTables compiled_access_tables() {\n  return Tables{manifests, "
      "allowed, denied, " +
      std::string(declarations.manifests.contains("app") ? "true" : "false") +
      "};\n}\n\n}  // namespace corvane_windows::compiled_access\n";
  return out;
}

// Returns early when the text is unchanged, so the file's time stays the same and nothing that
// depends on it is rebuilt. Otherwise it writes "<path>.tmp" and renames it over the target.
void write_if_changed(const fs::path& path, const std::string& text) {
  std::ifstream existing(path, std::ios::binary);
  if (existing) {
    std::string old((std::istreambuf_iterator<char>(existing)), std::istreambuf_iterator<char>());
    if (old == text) return;
  }
  existing.close();
  // A bare file name has no parent directory to create.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + temporary.string());
  }
  fs::rename(temporary, path);
}

}  // namespace

// argv[1] is the output and the rest are declaration files. Exit codes: 2 for usage, 1 for any
// declaration or I/O failure, 0 otherwise.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <output .cpp> <declaration file>...\n", argv[0]);
    return 2;
  }
  try {
    Declarations declarations;
    // Every file is read before any check, because references and group members may name manifests
    // from other files.
    for (int i = 2; i < argc; ++i) read_file(argv[i], declarations);
    check_groups(declarations);
    std::vector<GrantShape> shapes;
    shapes.reserve(declarations.capabilities.size());
    // One shape per capability, in the same order, so that shapes[i] stands for capabilities[i].
    for (const Capability& capability : declarations.capabilities) {
      shapes.push_back(
          GrantShape{capability.local, capability.window_patterns, capability.webview_patterns});
    }
    GrantMap allowed;
    GrantMap denied;
    derive_grants(declarations, shapes, allowed, denied);
    // The output is generated only after every check has passed, so a faulty declaration leaves
    // the previous output untouched.
    write_if_changed(argv[1], generate(declarations, shapes, allowed, denied));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "access tables: %s\n", error.what());
    return 1;
  }
  return 0;
}
