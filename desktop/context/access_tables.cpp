/*
 * Turns the compiled-in access tables into the AccessAuthority used at run time. Each compiled
 * manifest becomes a PermissionManifest keyed by its owner key. The allowed and denied command
 * lists become grant tables, with every window and web view label pattern compiled into a
 * GlobPattern. Compiling a pattern is the only step that can fail, and the first pattern that
 * fails ends the whole build with its error. Command scopes and global scopes are left empty.
 */
#include "context/access_tables.hpp"

#include <utility>

#include "context/compiled_access.hpp"

namespace corvane_windows {

namespace {

std::string text(std::string_view view) {
  return std::string(view);
}

PermissionManifest build_manifest(const compiled_access::Manifest& compiled) {
  PermissionManifest manifest;
  for (const compiled_access::Permission& entry : compiled.permissions) {
    CommandPermission permission;
    permission.identifier = text(entry.identifier);
    // An empty allow or deny text means none, so the vector stays empty rather than holding "".
    if (!entry.allow.empty()) permission.allow.push_back(text(entry.allow));
    if (!entry.deny.empty()) permission.deny.push_back(text(entry.deny));
    // If an identifier appears twice, the later entry replaces the earlier one.
    manifest.permissions.insert_or_assign(text(entry.identifier), std::move(permission));
  }
  if (compiled.has_default_group) {
    // The default group always gets the identifier "default" and an empty description.
    PermissionGroup group{"default", "", {}};
    for (std::string_view member : compiled.default_members)
      group.permissions.push_back(text(member));
    manifest.default_set = std::move(group);
  }
  return manifest;
}

Result<std::vector<GlobPattern>> compile_patterns(std::span<const std::string_view> patterns) {
  std::vector<GlobPattern> compiled;
  compiled.reserve(patterns.size());
  for (std::string_view pattern : patterns) {
    Result<GlobPattern> one = GlobPattern::compile(pattern);
    // Adds a prefix to the message of the pattern compiler and stops at the first pattern that
    // fails.
    if (!one) return make_error("Invalid label pattern: " + one.error());
    compiled.push_back(std::move(one).value());
  }
  return compiled;
}

Result<GrantTable> build_grants(std::span<const compiled_access::Command> commands) {
  GrantTable table;
  for (const compiled_access::Command& command : commands) {
    std::string name = text(command.name);
    std::vector<CommandGrant> grants;
    grants.reserve(command.grants.size());
    for (const compiled_access::Grant& compiled : command.grants) {
      CommandGrant grant;
      // Every grant is built as local, with no URL pattern and no scope.
      grant.context.kind = GrantContext::Kind::local;
      auto windows = compile_patterns(compiled.window_patterns);
      if (!windows) return std::move(windows).take_error();
      auto webviews = compile_patterns(compiled.webview_patterns);
      if (!webviews) return std::move(webviews).take_error();
      grant.window_patterns = std::move(windows).value();
      grant.webview_patterns = std::move(webviews).value();
      grants.push_back(std::move(grant));
    }
    // If a command name is listed twice, its later grant list replaces the earlier one.
    table.insert_or_assign(std::move(name), std::move(grants));
  }
  return table;
}

}  // namespace

Result<AccessAuthority> build_access_authority() {
  const compiled_access::Tables tables = compiled_access::compiled_access_tables();
  std::map<std::string, PermissionManifest> manifests;
  for (const compiled_access::Manifest& manifest : tables.manifests) {
    manifests.insert_or_assign(text(manifest.key), build_manifest(manifest));
  }
  Result<GrantTable> allowed = build_grants(tables.allowed);
  if (!allowed) return std::move(allowed).take_error();
  Result<GrantTable> denied = build_grants(tables.denied);
  if (!denied) return std::move(denied).take_error();
  // The two empty braces are the command_scopes and global_scopes maps, which start empty.
  return AccessAuthority{
      std::move(manifests),   std::move(allowed).value(), std::move(denied).value(), {}, {},
      tables.has_app_manifest};
}

}  // namespace corvane_windows
