// The compiled-in access tables: the manifests' shape and counts and the grants derived from them.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "context/access_tables.hpp"

namespace corvane_windows {
namespace {

// Builds the authority once in a function-local static, so every test shares one instance. A
// failed build throws runtime_error with the build's message, so each test that calls this fails
// the same way instead of reading a half-built value.
const AccessAuthority& tables() {
  static const AccessAuthority built = [] {
    Result<AccessAuthority> result = build_access_authority();
    if (!result) throw std::runtime_error(result.error());
    return std::move(result).value();
  }();
  return built;
}

// Collects every command named in any permission's allow or deny list. The set makes an allow-x
// and deny-x pair count once: app has 34 permissions and 17 commands. dialog has 10 permissions
// but 3 commands, because ask, confirm and message all govern dialog.message.
std::set<std::string> commands_of(const PermissionManifest& manifest) {
  std::set<std::string> commands;
  for (const auto& [identifier, permission] : manifest.permissions) {
    commands.insert(permission.allow.begin(), permission.allow.end());
    commands.insert(permission.deny.begin(), permission.deny.end());
  }
  return commands;
}

// Every command a group stands for, following references into other manifests.
void expand_group(const AccessAuthority& authority, const std::string& key,
                  std::set<std::string>& commands) {
  // at() throws for an unknown key, so a reference to a missing manifest fails the test.
  // ASSERT_TRUE inside this void helper returns only from the current call; the caller carries on
  // with whatever was collected.
  const PermissionManifest& manifest = authority.manifests.at(key);
  ASSERT_TRUE(manifest.default_set.has_value()) << key;
  for (const std::string& member : manifest.default_set->permissions) {
    // A member containing a colon is a reference of the form "owner:default". It must name the
    // default group, and the part before the colon is the manifest key to recurse into, as in
    // "path:default".
    auto colon = member.find(':');
    if (colon != std::string::npos) {
      EXPECT_EQ(member.substr(colon + 1), "default");
      expand_group(authority, member.substr(0, colon), commands);
    } else {
      // A member without a colon is a permission identifier in this same manifest. Only its allow
      // list is added, since groups are expected to hold allow permissions.
      const CommandPermission& permission = manifest.permissions.at(member);
      commands.insert(permission.allow.begin(), permission.allow.end());
    }
  }
}

TEST(AccessTables, ManifestCountsPerOwnerAndInTotal) {
  struct Row {
    const char* key;
    std::size_t permissions;
    std::size_t commands;
    int default_members;  // -1: no default group
  };
  // Permissions are twice the commands wherever each command has one allow and one deny
  // permission. dialog breaks this, and shell has no permissions, only nine members that are all
  // references. app has no default group, so 12 of 13 rows count as groups. Their members add up
  // to 108, of which shell's 9 are references.
  const Row rows[] = {
      {"app", 34, 17, -1},     {"application", 32, 16, 8}, {"dialog", 10, 3, 3},
      {"event", 8, 4, 4},      {"image", 10, 5, 5},        {"menu", 44, 22, 22},
      {"path", 16, 8, 8},      {"resources", 2, 1, 1},     {"shell", 0, 0, 9},
      {"tray", 24, 12, 12},    {"updater", 8, 4, 4},       {"webview", 36, 18, 4},
      {"window", 158, 79, 28},
  };
  const AccessAuthority& authority = tables();
  // Checking the manifest count first stops the test before the per-row checks when a manifest is
  // missing or extra.
  ASSERT_EQ(authority.manifests.size(), std::size(rows));
  std::size_t permissions = 0, commands = 0, groups = 0, members = 0, references = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    ASSERT_TRUE(authority.manifests.contains(row.key));
    const PermissionManifest& manifest = authority.manifests.at(row.key);
    EXPECT_EQ(manifest.permissions.size(), row.permissions);
    EXPECT_EQ(commands_of(manifest).size(), row.commands);
    // A default group must exist exactly when the row's member count is zero or more; -1 marks its
    // absence.
    EXPECT_EQ(manifest.default_set.has_value(), row.default_members >= 0);
    if (manifest.default_set) {
      EXPECT_EQ(manifest.default_set->identifier, "default");
      EXPECT_EQ(manifest.default_set->description, "");
      EXPECT_EQ(static_cast<int>(manifest.default_set->permissions.size()), row.default_members);
      ++groups;
      for (const std::string& member : manifest.default_set->permissions) {
        ++members;
        if (member.find(':') != std::string::npos) ++references;
      }
    }
    EXPECT_TRUE(manifest.permission_sets.empty());
    EXPECT_FALSE(manifest.global_scope_schema.has_value());
    // The running totals must match the sums of the rows: 382 permissions and 189 commands.
    permissions += manifest.permissions.size();
    commands += commands_of(manifest).size();
  }
  EXPECT_EQ(permissions, 382u);
  EXPECT_EQ(commands, 189u);
  EXPECT_EQ(groups, 12u);
  EXPECT_EQ(members, 108u);
  EXPECT_EQ(references, 9u);
}

// The pairing rule: one command per permission, an allow and a deny permission for each command
// named after it, and default groups made of the manifest's own allow permissions.
TEST(AccessTables, EveryCommandHasItsPairAndGroupsNameAllowPermissions) {
  for (const auto& [key, manifest] : tables().manifests) {
    SCOPED_TRACE(key);
    for (const auto& [identifier, permission] : manifest.permissions) {
      EXPECT_EQ(permission.identifier, identifier);
      // Each permission names exactly one command, in either its allow or its deny list, never
      // both or neither.
      EXPECT_EQ(permission.allow.size() + permission.deny.size(), 1u) << identifier;
      // Every optional field of a permission is unset: description, allow and deny scopes,
      // platforms and version.
      EXPECT_FALSE(permission.description || permission.scope_allow || permission.scope_deny ||
                   permission.platforms || permission.version);
    }
    for (const std::string& command : commands_of(manifest)) {
      // The command's own name within its owner: the part after the group's "name.".
      std::string stem = command.substr(command.find('.') + 1);
      std::replace(stem.begin(), stem.end(), '_', '-');
      ASSERT_TRUE(manifest.permissions.contains("allow-" + stem)) << command;
      ASSERT_TRUE(manifest.permissions.contains("deny-" + stem)) << command;
      // The named pair must govern only this command. Other permissions may still govern it too,
      // as allow-ask does for dialog.message.
      EXPECT_EQ(manifest.permissions.at("allow-" + stem).allow, std::vector<std::string>{command});
      EXPECT_EQ(manifest.permissions.at("deny-" + stem).deny, std::vector<std::string>{command});
    }
    // shell is skipped because its members are references into other manifests, not its own
    // permissions; expand_group covers it.
    if (!manifest.default_set || key == "shell") continue;
    const auto& members = manifest.default_set->permissions;
    // A set of the members is the same size as the list only when no member repeats.
    EXPECT_EQ(std::set<std::string>(members.begin(), members.end()).size(), members.size());
    for (const std::string& member : members) {
      ASSERT_TRUE(manifest.permissions.contains(member)) << member;
      EXPECT_EQ(manifest.permissions.at(member).allow.size(), 1u) << member;
    }
  }
}

// Map iteration yields identifiers in sorted order. All 17 "allow-" entries come before the 17
// "deny-" ones, so index 16 is the last allow and index 17 the first deny.
TEST(AccessTables, ApplicationManifestHoldsSeventeenPairsInIdentifierOrder) {
  const PermissionManifest& app = tables().manifests.at("app");
  std::vector<std::string> identifiers;
  for (const auto& [identifier, permission] : app.permissions) identifiers.push_back(identifier);
  ASSERT_EQ(identifiers.size(), 34u);
  EXPECT_EQ(identifiers.front(), "allow-agent-send");
  EXPECT_EQ(identifiers[16], "allow-restart-app");
  EXPECT_EQ(identifiers[17], "deny-agent-send");
  // The shorter identifier sorts first.
  auto document = std::find(identifiers.begin(), identifiers.end(), "allow-preview-document");
  ASSERT_NE(document, identifiers.end());
  EXPECT_EQ(*(document + 1), "allow-preview-document-close");
  // app commands carry no owner prefix and keep their underscores: "allow-agent-stop" grants
  // "agent_stop".
  EXPECT_EQ(app.permissions.at("allow-agent-stop").allow, std::vector<std::string>{"agent_stop"});
  EXPECT_EQ(app.permissions.at("allow-close-login").allow, std::vector<std::string>{"close_login"});
}

TEST(AccessTables, DialogMessageIsGovernedByThreeAllowAndThreeDenyPermissions) {
  const PermissionManifest& dialog = tables().manifests.at("dialog");
  std::set<std::string> allowing, denying;
  for (const auto& [identifier, permission] : dialog.permissions) {
    if (permission.allow == std::vector<std::string>{"dialog.message"}) allowing.insert(identifier);
    if (permission.deny == std::vector<std::string>{"dialog.message"}) denying.insert(identifier);
  }
  // The set comparison pins both the names of the permissions and the fact that nothing else
  // governs dialog.message.
  EXPECT_EQ(allowing, (std::set<std::string>{"allow-ask", "allow-confirm", "allow-message"}));
  EXPECT_EQ(denying, (std::set<std::string>{"deny-ask", "deny-confirm", "deny-message"}));
  // A vector comparison, so the group's member order (message, save, open) is part of what is
  // checked.
  EXPECT_EQ(dialog.default_set->permissions,
            (std::vector<std::string>{"allow-message", "allow-save", "allow-open"}));
}

TEST(AccessTables, UmbrellaGroupStandsForTheNineGroupsDefaults) {
  const AccessAuthority& authority = tables();
  EXPECT_EQ(authority.manifests.at("shell").default_set->permissions,
            (std::vector<std::string>{"path:default", "event:default", "window:default",
                                      "webview:default", "application:default", "image:default",
                                      "resources:default", "menu:default", "tray:default"}));
  std::set<std::string> commands;
  expand_group(authority, "shell", commands);
  // 92 is the sum of the nine referenced groups' members: path 8, event 4, window 28, webview 4,
  // application 8, image 5, resources 1, menu 22 and tray 12. No command repeats across them.
  EXPECT_EQ(commands.size(), 92u);
  // These commands change windows or the application, and none of them may be reached through the
  // umbrella group. dialog.open is absent because shell does not reference the dialog group.
  for (const char* changing : {"window.set_size", "window.close", "webview.create", "window.hide",
                               "application.exit", "dialog.open"}) {
    EXPECT_FALSE(commands.contains(changing)) << changing;
  }
}

TEST(AccessTables, GrantsAdmitTheMainWebViewOnLocalPagesOnly) {
  const AccessAuthority& authority = tables();
  EXPECT_TRUE(authority.has_app_manifest);
  EXPECT_TRUE(authority.denied_commands.empty());
  EXPECT_TRUE(authority.command_scopes.empty());
  EXPECT_TRUE(authority.global_scopes.empty());
  // 114 commands carry 116 grants, because the two commands picked out below are granted twice and
  // every other command once.
  ASSERT_EQ(authority.allowed_commands.size(), 114u);
  std::size_t grants = 0;
  std::map<std::string, std::size_t> per_owner;
  for (const auto& [command, list] : authority.allowed_commands) {
    const bool twice = command == "window.inner_position" || command == "window.is_focused";
    EXPECT_EQ(list.size(), twice ? 2u : 1u) << command;
    grants += list.size();
    auto dot = command.find('.');
    // Keys without a dot are the app's own commands and are counted under "app". The per-owner
    // counts add up to the 114 keys.
    ++per_owner[dot == std::string::npos ? "app" : command.substr(0, dot)];
    for (const CommandGrant& grant : list) {
      // Every grant applies to local pages, names no windows, names the single webview pattern
      // "main" and carries no scope.
      EXPECT_EQ(grant.context.kind, GrantContext::Kind::local);
      EXPECT_TRUE(grant.window_patterns.empty());
      ASSERT_EQ(grant.webview_patterns.size(), 1u);
      EXPECT_EQ(grant.webview_patterns[0].text(), "main");
      EXPECT_FALSE(grant.scope.has_value());
    }
  }
  EXPECT_EQ(grants, 116u);
  EXPECT_EQ(per_owner, (std::map<std::string, std::size_t>{{"app", 17},
                                                           {"application", 8},
                                                           {"dialog", 1},
                                                           {"event", 4},
                                                           {"image", 5},
                                                           {"menu", 22},
                                                           {"path", 8},
                                                           {"resources", 1},
                                                           {"tray", 12},
                                                           {"updater", 4},
                                                           {"webview", 4},
                                                           {"window", 28}}));
  // The dialog group has three members, but only one dialog command is a key; message and save are
  // not granted. Lookup is exact, so a differently cased name such as "Agent_Start" is not found.
  for (const char* ungranted : {"dialog.message", "dialog.save", "application.exit",
                                "application.hide", "window.set_position", "Agent_Start"}) {
    EXPECT_FALSE(authority.allowed_commands.contains(ungranted)) << ungranted;
  }
}

}  // namespace
}  // namespace corvane_windows
