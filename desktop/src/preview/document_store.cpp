// Storing and releasing preview documents. The check-and-insert runs under one hold of the
// `entries` lock, so concurrent calls can never push the store past its limits.
#include "main/caller_guard.hpp"
#include "preview/document_preview.hpp"

namespace corvane_windows::preview {

std::optional<PoisonMutex<std::map<std::string, std::string>>::Guard> lock_documents(
    Documents& documents) {
  auto entries = documents.entries.lock();
  if (entries) return entries;
  // Nothing reads or removes documents from a failed store any more; keeping them would hold up
  // to 64 MiB for the rest of the process.
  documents.entries.lock_ignoring_poison()->clear();
  return std::nullopt;
}

Result<std::string> preview_document(const shell::WebviewHandle& caller, Documents& documents,
                                     std::string html) {
  if (Status admitted = ensure_workbench_caller(caller); !admitted) {
    return std::move(admitted).take_error();
  }
  if (html.size() > document_size_limit) return make_error(std::string(document_too_large));
  auto entries = lock_documents(documents);
  if (!entries) return make_error(std::string(preview_storage_unavailable));
  if ((*entries)->size() >= document_count_limit) {
    return make_error(std::string(document_storage_full));
  }
  std::size_t total = html.size();
  for (const auto& [id, stored] : **entries) total += stored.size();
  if (total > document_total_limit) return make_error(std::string(document_storage_full));
  // Only stored documents take a number, so numbers are never skipped or handed out twice.
  std::string id = std::string(document_id_prefix) + std::to_string(documents.next_id.fetch_add(1));
  (*entries)->emplace(id, std::move(html));
  return id;
}

Status preview_document_close(const shell::WebviewHandle& caller, Documents& documents,
                              const std::string& id) {
  if (Status admitted = ensure_workbench_caller(caller); !admitted) return admitted;
  auto entries = lock_documents(documents);
  if (!entries) return make_error(std::string(preview_storage_unavailable));
  (*entries)->erase(id);
  return {};
}

}  // namespace corvane_windows::preview
