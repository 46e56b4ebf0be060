// The access tables: the permission manifests of every owner of page commands and the grants that
// decide which command a page may call, from which web view and from which kind of page. Built
// once from the compiled-in tables and read-only afterwards; the window shell consults them for
// every page command.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/glob.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace corvane_windows {

// Allows or denies commands; every permission here names exactly one command.
struct CommandPermission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::optional<std::string> description;
  std::optional<std::vector<Json>> scope_allow;
  std::optional<std::vector<Json>> scope_deny;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::uint64_t> version;  // non-zero when present
};

// Members are permission identifiers of the same manifest or "<owner key>:<group>" references.
struct PermissionGroup {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

struct PermissionManifest {
  std::optional<PermissionGroup> default_set;
  std::map<std::string, CommandPermission> permissions;
  std::map<std::string, PermissionGroup> permission_sets;
  std::optional<Json> global_scope_schema;
};

// Which pages a grant covers: the application's own (local) or remote pages whose address
// matches the pattern.
struct GrantContext {
  enum class Kind { local, remote } kind = Kind::local;
  std::optional<GlobPattern> url_pattern;  // remote only
};

struct CommandGrant {
  GrantContext context;
  std::vector<GlobPattern> window_patterns;
  std::vector<GlobPattern> webview_patterns;
  std::optional<std::uint64_t> scope;  // key into command_scopes
};

using GrantTable = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct AccessAuthority {
  std::map<std::string, PermissionManifest> manifests;  // by owner key
  GrantTable allowed_commands;
  GrantTable denied_commands;
  std::map<std::uint64_t, Json> command_scopes;
  std::map<std::string, Json> global_scopes;  // by owner key
  bool has_app_manifest = false;
};

// The compiled-in tables as records; fails only if a label pattern does not compile.
Result<AccessAuthority> build_access_authority();

}  // namespace corvane_windows
