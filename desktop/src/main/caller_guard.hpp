// Who may run the host's commands, and where the main web view may go.
#pragma once

#include <string_view>

#include "common/result.hpp"
#include "common/url.hpp"
#include "shell/api.hpp"

namespace corvane_windows {

inline constexpr std::string_view caller_not_main_window =
    "Desktop commands are restricted to the local main window";
inline constexpr std::string_view caller_document_unavailable = "Caller document is unavailable";
inline constexpr std::string_view caller_not_workbench_document =
    "Desktop commands require the local workbench document";

// Admits only the web view "main" while it shows one of the application's own pages. Every
// command runs it before it reads or changes anything; its error text is the command's answer.
Status ensure_workbench_caller(const shell::WebviewHandle& caller);
// The same check on the caller's page as the shell read it when the command arrived (an
// Invoke's caller_page), sparing a lookup on the event loop; with none, the page is read now.
Status ensure_workbench_caller(const shell::WebviewHandle& caller, const Url* caller_page);

// The main web view's navigation hook: true keeps a top-level navigation on the application's
// own pages, false cancels it.
bool workbench_navigation_filter(const Url& target);

}  // namespace corvane_windows
