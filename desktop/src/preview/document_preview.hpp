// Document previews: HTML that the page hands over, kept in memory under a host-made identifier
// and served under the "tarvik-preview" scheme with fixed headers and a strict policy, so the
// page can show it in a sandboxed frame.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "preview/preview_state.hpp"
#include "shell/api.hpp"

namespace corvane_windows::preview {

inline constexpr std::string_view preview_scheme = "tarvik-preview";
inline constexpr std::string_view document_id_prefix = "document-";

inline constexpr std::size_t document_size_limit = 16'777'216;   // one document
inline constexpr std::size_t document_count_limit = 32;          // documents stored at once
inline constexpr std::size_t document_total_limit = 67'108'864;  // all documents together

inline constexpr std::string_view document_too_large = "Preview document exceeds 16 MiB";
inline constexpr std::string_view document_storage_full = "Preview document storage is full";
inline constexpr std::string_view preview_storage_unavailable = "Preview storage unavailable";
inline constexpr std::string_view document_expired = "Preview document expired";

inline constexpr std::string_view document_policy =
    "default-src 'none'; script-src 'unsafe-inline' 'unsafe-eval' https: http: blob: data:; "
    "style-src 'unsafe-inline' https: http: blob: data:; img-src https: http: blob: data:; "
    "media-src https: http: blob: data:; font-src https: http: blob: data:; connect-src https: "
    "http:; frame-src https: http: blob: data:; worker-src blob:; object-src 'none'; base-uri "
    "'none'; form-action 'none'; sandbox allow-scripts";
static_assert(document_policy.size() == 401);

// Stores the HTML and answers its new identifier.
Result<std::string> preview_document(const shell::WebviewHandle& caller, Documents& documents,
                                     std::string html);
// Removes the document if it is stored; any text is accepted.
Status preview_document_close(const shell::WebviewHandle& caller, Documents& documents,
                              const std::string& id);

// The scheme's handler: answers every request from its path alone.
void preview_protocol_handler(const shell::AppHandle& app, const shell::UriSchemeRequest& request,
                              shell::UriSchemeResponder responder);
shell::UriSchemeResponse serve_preview_document(const shell::AppHandle& app, std::string_view path);
// The same over a given store.
shell::UriSchemeResponse serve_preview_document(Documents& documents, std::string_view path);

// Locks the store, or answers nothing when a holder failed while holding it. Texts in a store
// in that state can never be served or removed again, so they are dropped here to free them.
std::optional<PoisonMutex<std::map<std::string, std::string>>::Guard> lock_documents(
    Documents& documents);

}  // namespace corvane_windows::preview
