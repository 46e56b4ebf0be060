// The "tarvik-preview" scheme: every request is answered from its path alone, 200 with the
// stored HTML or 404, always with the same four headers.
#include "preview/document_preview.hpp"

namespace corvane_windows::preview {

namespace {

shell::UriSchemeResponse document_response(int status, std::string body) {
  shell::UriSchemeResponse response;
  response.status = status;
  response.headers = {
      {"Content-Type", "text/html; charset=utf-8"},
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Content-Security-Policy", std::string(document_policy)},
  };
  response.body = std::move(body);
  return response;
}

// The path of the request address without its query; "/" when it has none.
std::string request_path(const std::string& address) {
  Result<Url> parsed = parse_url(address);
  if (!parsed) return "/";
  std::string path = url_path(*parsed);
  return path.empty() ? "/" : path;
}

}  // namespace

shell::UriSchemeResponse serve_preview_document(Documents& documents, std::string_view path) {
  const std::string_view key = path.substr(std::min(path.find_first_not_of('/'), path.size()));
  std::optional<std::string> found;
  {
    auto entries = lock_documents(documents);
    if (entries && !(*entries)->empty()) {
      auto stored = (*entries)->find(std::string(key));
      if (stored != (*entries)->end()) found = stored->second;
    }
  }
  if (!found) return document_response(404, std::string(document_expired));
  return document_response(200, std::move(*found));
}

shell::UriSchemeResponse serve_preview_document(const shell::AppHandle& app,
                                                std::string_view path) {
  Result<std::shared_ptr<Documents>> documents = shell::managed_state<Documents>(app);
  if (!documents) return document_response(404, std::string(document_expired));
  return serve_preview_document(**documents, path);
}

// The shell's handler type hands the one-shot responder over by value.
void preview_protocol_handler(
    const shell::AppHandle& app, const shell::UriSchemeRequest& request,
    shell::UriSchemeResponder responder) {  // NOLINT(performance-unnecessary-value-param)
  responder.respond(serve_preview_document(app, request_path(request.url)));
}

}  // namespace corvane_windows::preview
