// The managed states of the previews: the documents the page stored for preview and the browser
// preview views that exist. Both are created empty at start-up and live as long as the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/poison_mutex.hpp"

namespace corvane_windows::preview {

// Stored HTML by document identifier ("document-<n>").
struct Documents {
  static constexpr std::string_view type_path = "corvane_windows::preview::Documents";
  PoisonMutex<std::map<std::string, std::string>> entries;
  std::atomic<std::uint64_t> next_id{0};
};

// Each browser preview view's identifier and whether it is visible.
struct Browsers {
  static constexpr std::string_view type_path = "corvane_windows::preview::Browsers";
  PoisonMutex<std::unordered_map<std::string, bool>> views;
};

}  // namespace corvane_windows::preview
