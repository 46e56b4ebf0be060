// The access tables as the build-time generator writes them: static literal data, turned into
// records by build_access_authority().
#pragma once

#include <span>
#include <string_view>

namespace corvane_windows::compiled_access {

// A permission of one command: `allow` or `deny` holds its name, the other is empty.
struct Permission {
  std::string_view identifier;
  std::string_view allow;
  std::string_view deny;
};

struct Manifest {
  std::string_view key;
  std::span<const Permission> permissions;  // ascending identifiers
  bool has_default_group;
  std::span<const std::string_view> default_members;  // in declared order
};

struct Grant {
  bool local;  // the generator only writes grants for the application's own pages
  std::span<const std::string_view> window_patterns;
  std::span<const std::string_view> webview_patterns;
};

struct Command {
  std::string_view name;
  std::span<const Grant> grants;
};

struct Tables {
  std::span<const Manifest> manifests;  // ascending keys
  std::span<const Command> allowed;     // ascending names
  std::span<const Command> denied;
  bool has_app_manifest;
};

Tables compiled_access_tables();

}  // namespace corvane_windows::compiled_access
