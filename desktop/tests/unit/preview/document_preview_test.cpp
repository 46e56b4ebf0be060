#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "preview_test_support.hpp"

namespace corvane_windows::preview {
namespace {

using DocumentPreview = PreviewTest;

const std::vector<std::pair<std::string, std::string>> document_headers = {
    {"Content-Type", "text/html; charset=utf-8"},
    {"Cache-Control", "no-store"},
    {"X-Content-Type-Options", "nosniff"},
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'unsafe-inline' 'unsafe-eval' https: http: blob: data:; "
     "style-src 'unsafe-inline' https: http: blob: data:; img-src https: http: blob: data:; "
     "media-src https: http: blob: data:; font-src https: http: blob: data:; connect-src https: "
     "http:; frame-src https: http: blob: data:; worker-src blob:; object-src 'none'; base-uri "
     "'none'; form-action 'none'; sandbox allow-scripts"},
};

// A request through the registered scheme handler, as a page would make it.
shell::UriSchemeResponse fetch(const std::string& url) {
  std::optional<shell::UriSchemeResponse> response = headless::request_scheme("main", "GET", url);
  EXPECT_TRUE(response) << url;
  return response.value_or(shell::UriSchemeResponse{0, {}, {}});
}

std::size_t stored_count(Documents& documents) {
  return documents.entries.lock_ignoring_poison()->size();
}

TEST_F(DocumentPreview, StoresAndServesWithTheFourHeaders) {
  EXPECT_EQ(*preview_document(main, *documents, "<p>first</p>"), "document-0");
  EXPECT_EQ(*preview_document(main, *documents, ""), "document-1");
  const shell::UriSchemeResponse first = fetch("tarvik-preview://localhost/document-0");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.headers, document_headers);
  EXPECT_EQ(first.body, "<p>first</p>");
  // Served again and again: a load does not consume it.
  EXPECT_EQ(fetch("tarvik-preview://localhost/document-0").body, "<p>first</p>");
  const shell::UriSchemeResponse empty = fetch("tarvik-preview://localhost/document-1");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(empty.headers, document_headers);

  ASSERT_TRUE(preview_document_close(main, *documents, "document-0"));
  const shell::UriSchemeResponse expired = fetch("tarvik-preview://localhost/document-0");
  EXPECT_EQ(expired.status, 404);
  EXPECT_EQ(expired.body, "Preview document expired");
  EXPECT_EQ(expired.headers, document_headers);
}

TEST_F(DocumentPreview, PathsAreMatchedAsWritten) {
  ASSERT_EQ(*preview_document(main, *documents, "doc"), "document-0");
  struct Case {
    const char* url;
    int status;
  };
  const Case cases[] = {
      {"tarvik-preview://localhost/document-0", 200},
      {"tarvik-preview://localhost//document-0", 200},
      {"tarvik-preview://localhost///document-0", 200},
      {"tarvik-preview://localhost/document-0?v=2#top", 200},
      {"tarvik-preview://any-host/document-0", 200},
      {"http://tarvik-preview.localhost/document-0", 200},
      {"tarvik-preview://localhost/document-0/", 404},
      {"tarvik-preview://localhost/%64ocument-0", 404},
      {"tarvik-preview://localhost/document%2D0", 404},
      {"tarvik-preview://localhost/DOCUMENT-0", 404},
      {"tarvik-preview://localhost/document-00", 404},
      {"tarvik-preview://localhost/", 404},
      {"tarvik-preview://localhost", 404},
  };
  for (const Case& c : cases) {
    // The scheme's own requests; the Windows form goes straight to the response builder.
    const shell::UriSchemeResponse response =
        std::string(c.url).starts_with("http:")
            ? serve_preview_document(app, url_path(*parse_url(c.url)))
            : fetch(c.url);
    EXPECT_EQ(response.status, c.status) << c.url;
  }
  EXPECT_EQ(serve_preview_document(app, "document-0").status, 200);
  EXPECT_EQ(serve_preview_document(app, "").status, 404);
}

TEST_F(DocumentPreview, SizeLimitIsOneDocumentOf16MiB) {
  EXPECT_EQ(document_size_limit, 16U * 1024 * 1024);
  EXPECT_EQ(error_of(preview_document(main, *documents, std::string(document_size_limit + 1, 'x'))),
            document_too_large);
  EXPECT_EQ(stored_count(*documents), 0U);
  EXPECT_EQ(*preview_document(main, *documents, std::string(document_size_limit, 'x')),
            "document-0");
}

TEST_F(DocumentPreview, CountLimitIs32AndAClosedNumberIsNotReused) {
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(preview_document(main, *documents, "d")) << i;
  }
  EXPECT_EQ(error_of(preview_document(main, *documents, "")), document_storage_full);
  EXPECT_EQ(stored_count(*documents), 32U);
  ASSERT_TRUE(preview_document_close(main, *documents, "document-7"));
  EXPECT_EQ(*preview_document(main, *documents, ""), "document-32");
  EXPECT_EQ(fetch("tarvik-preview://localhost/document-7").status, 404);
}

TEST_F(DocumentPreview, TotalLimitIs64MiB) {
  const std::string largest(document_size_limit, 'q');
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(preview_document(main, *documents, largest));
  ASSERT_TRUE(preview_document(main, *documents, std::string(document_size_limit - 1, 'q')));
  // One byte short of 64 MiB stored: two more bytes are refused and take no number.
  EXPECT_EQ(error_of(preview_document(main, *documents, "xx")), document_storage_full);
  EXPECT_EQ(*preview_document(main, *documents, "x"), "document-4");  // exactly 64 MiB
  EXPECT_EQ(error_of(preview_document(main, *documents, "x")), document_storage_full);
  EXPECT_EQ(stored_count(*documents), 5U);
  EXPECT_EQ(documents->next_id.load(), 5U);
}

TEST_F(DocumentPreview, CloseAcceptsAnyText) {
  ASSERT_TRUE(preview_document(main, *documents, "keep"));
  for (const char* id : {"", "document-9", "nothing", "document-0 ", "DOCUMENT-0"}) {
    EXPECT_TRUE(preview_document_close(main, *documents, id)) << id;
  }
  EXPECT_EQ(stored_count(*documents), 1U);
  ASSERT_TRUE(preview_document_close(main, *documents, "document-0"));
  ASSERT_TRUE(preview_document_close(main, *documents, "document-0"));
  EXPECT_EQ(stored_count(*documents), 0U);
}

TEST_F(DocumentPreview, AFailedStoreRefusesServesNothingAndFreesItsTexts) {
  ASSERT_TRUE(preview_document(main, *documents, "<p>kept</p>"));
  poison(documents->entries);
  EXPECT_EQ(error_of(preview_document(main, *documents, "x")), preview_storage_unavailable);
  EXPECT_EQ(error_of(preview_document_close(main, *documents, "document-0")),
            preview_storage_unavailable);
  const shell::UriSchemeResponse response = fetch("tarvik-preview://localhost/document-0");
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "Preview document expired");
  EXPECT_EQ(response.headers, document_headers);
  EXPECT_EQ(documents->next_id.load(), 1U);
  // Nothing can reach them any more, so they do not stay in memory.
  EXPECT_EQ(stored_count(*documents), 0U);
  // The size test needs no lock and comes first.
  EXPECT_EQ(error_of(preview_document(main, *documents, std::string(document_size_limit + 1, 'x'))),
            document_too_large);
}

TEST_F(DocumentPreview, ConcurrentStoresStayWithinTheLimitsAndNeverShareANumber) {
  std::vector<std::thread> threads;
  std::mutex seen_mutex;
  std::set<std::string> ids;
  int refused = 0;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 8; ++i) {
        Result<std::string> id = preview_document(main, *documents, "<p>x</p>");
        std::lock_guard lock(seen_mutex);
        if (id) {
          EXPECT_TRUE(ids.insert(*id).second) << *id;
        } else {
          EXPECT_EQ(id.error(), document_storage_full);
          ++refused;
        }
      }
    });
  }
  // Serving at the same time only reads.
  for (int i = 0; i < 50; ++i) (void)serve_preview_document(*documents, "/document-3");
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(ids.size(), 32U);
  EXPECT_EQ(refused, 32);
  EXPECT_EQ(documents->next_id.load(), 32U);
}

}  // namespace
}  // namespace corvane_windows::preview
