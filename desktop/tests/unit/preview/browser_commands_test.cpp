/*
 * Tests of the preview commands, each called from the fixture's main window on previews that the
 * fixture opens in a headless web view store. Every command runs its caller guard first, then
 * tests its arguments, then the identifier's syntax and owner, and only then touches the views map
 * or the web view. views() maps each tracked preview to whether it is shown, and
 * headless::webview_record reads back what the web view was told. Failures are injected with
 * headless::fail_operation, and poison makes a store's lock fail, so a test can check what a
 * command changed before it stopped.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "main/caller_guard.hpp"
#include "preview_test_support.hpp"

namespace corvane_windows::preview {
namespace {

using BrowserCommands = PreviewTest;

// An empty vector for a missing record makes the comparisons fail instead of dereferencing
// nothing.
std::vector<double> placement(const std::string& id) {
  const std::optional<headless::WebviewRecord> view = headless::webview_record(id);
  if (!view) return {};
  return {view->x, view->y, view->width, view->height};
}

TEST_F(BrowserCommands, BoundsPlaceAndShowOrHide) {
  open_preview("browser-one");
  ASSERT_TRUE(preview_bounds(main, app, "browser-one", 10.5, 20, 300, 200, true));
  // The fractional 10.5 is kept as it is, not rounded.
  EXPECT_EQ(placement("browser-one"), (std::vector<double>{10.5, 20, 300, 200}));
  EXPECT_TRUE(headless::webview_record("browser-one")->visible);
  EXPECT_EQ(views().at("browser-one"), true);

  // Hiding keeps the last place; the next show uses the new bounds.
  ASSERT_TRUE(preview_bounds(main, app, "browser-one", 1, 2, 3, 4, false));
  EXPECT_FALSE(headless::webview_record("browser-one")->visible);
  EXPECT_EQ(placement("browser-one"), (std::vector<double>{10.5, 20, 300, 200}));
  EXPECT_EQ(views().at("browser-one"), false);
  ASSERT_TRUE(preview_bounds(main, app, "browser-one", -0.0, 100000.0, 0.5, 1.5, true));
  // -0.0 and a y of 100000 are accepted; a width of 0.5 becomes 1 while a height of 1.5 stays, so
  // only sizes below 1 are raised.
  EXPECT_EQ(placement("browser-one"), (std::vector<double>{0, 100000, 1, 1.5}));
  ASSERT_TRUE(preview_bounds(main, app, "browser-one", 0, 0, 0, 0, true));
  // Zero sizes are raised the same way, giving a 1 by 1 view.
  EXPECT_EQ(placement("browser-one"), (std::vector<double>{0, 0, 1, 1}));
}

TEST_F(BrowserCommands, BoundsAreTestedBeforeTheIdentifier) {
  open_preview("browser-one");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* id;
    double x, y, width, height;
    std::string_view error;
  };
  // 100000 is accepted while 100000.5 is refused, and non-finite values are refused in any field.
  // "bad id" with x of -1 answers the bounds error, so bounds are tested before the identifier's
  // syntax, and "browser-gone" passes both but is not open.
  const Case cases[] = {
      {"browser-one", -0.001, 0, 10, 10, invalid_preview_bounds},
      {"browser-one", 0, 100000.5, 10, 10, invalid_preview_bounds},
      {"browser-one", 0, 0, inf, 10, invalid_preview_bounds},
      {"browser-one", 0, 0, 10, nan, invalid_preview_bounds},
      {"browser-one", 0, 0, 10, -inf, invalid_preview_bounds},
      {"bad id", -1, 0, 10, 10, invalid_preview_bounds},
      {"bad id", 0, 0, 10, 10, invalid_preview_id},
      {"browser-gone", 0, 0, 10, 10, preview_view_closed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(preview_bounds(main, app, c.id, c.x, c.y, c.width, c.height, true)), c.error)
        << c.id << " " << c.x << " " << c.y << " " << c.width << " " << c.height;
  }
  // The preview still has the 0, 0, 1, 1 place and hidden state it was opened with, so no refused
  // call changed anything.
  EXPECT_EQ(placement("browser-one"), (std::vector<double>{0, 0, 1, 1}));
  EXPECT_FALSE(headless::webview_record("browser-one")->visible);
}

TEST_F(BrowserCommands, AFailedPlacementStopsAndLeavesTheFlagFalse) {
  open_preview("browser-one");
  ASSERT_TRUE(preview_bounds(main, app, "browser-one", 5, 5, 50, 50, true));
  for (const char* operation : {"set_webview_position", "set_webview_size", "show_webview"}) {
    headless::fail_operation(operation, std::string(operation) + " failed");
    EXPECT_EQ(error_of(preview_bounds(main, app, "browser-one", 7, 8, 70, 80, true)),
              std::string(operation) + " failed");
    // The flag goes false whichever step failed, even though the preview was shown before.
    EXPECT_EQ(views().at("browser-one"), false) << operation;
    headless::clear_failure(operation);
  }
  // Position and size took effect before the show failed.
  EXPECT_EQ(placement("browser-one"), (std::vector<double>{7, 8, 70, 80}));
  headless::fail_operation("hide_webview", "cannot hide");
  EXPECT_EQ(error_of(preview_bounds(main, app, "browser-one", 7, 8, 70, 80, false)), "cannot hide");
}

// A failing views lock stops the command before any web view call.
TEST_F(BrowserCommands, AFailedViewsLockStopsBoundsBeforeAnyChange) {
  open_preview("browser-one");
  poison(browsers->views);
  EXPECT_EQ(error_of(preview_bounds(main, app, "browser-one", 5, 5, 50, 50, true)),
            browser_state_unavailable);
  EXPECT_EQ(placement("browser-one"), (std::vector<double>{0, 0, 1, 1}));
  EXPECT_FALSE(headless::webview_record("browser-one")->visible);
}

TEST_F(BrowserCommands, ReloadAndNavigateFindTheirPreviewFirst) {
  open_preview("browser-one", "https://example.com/");
  ASSERT_TRUE(preview_reload(main, app, "browser-one"));
  EXPECT_EQ(headless::webview_record("browser-one")->reloads, 1);
  ASSERT_TRUE(preview_navigate(main, app, "browser-one", "HTTP://EXAMPLE.ORG"));
  // The address is stored normalised: scheme and host in lowercase, with a trailing slash added.
  EXPECT_EQ(headless::webview_record("browser-one")->navigations,
            std::vector<std::string>{"http://example.org/"});
  EXPECT_EQ(error_of(preview_navigate(main, app, "browser-one", "file:///etc/passwd")),
            browser_address_refused);
  EXPECT_EQ(error_of(preview_navigate(main, app, "browser-one", "nope")), invalid_browser_address);
  // Neither refused address replaced the one set before.
  EXPECT_EQ(headless::webview_record("browser-one")->url, "http://example.org/");

  EXPECT_EQ(error_of(preview_reload(main, app, "browser-gone")), preview_view_closed);
  // The owner check comes before the address.
  EXPECT_EQ(error_of(preview_navigate(main, app, "browser-gone", "file:///x")),
            preview_view_closed);
  // An underscore or a dot makes the identifier invalid, while "browser-gone" is valid but not
  // open.
  EXPECT_EQ(error_of(preview_navigate(main, app, "browser_x", "https://a.example/")),
            invalid_preview_id);
  EXPECT_EQ(error_of(preview_reload(main, app, "browser.x")), invalid_preview_id);

  // An injected failure comes back as the command's error text unchanged.
  headless::fail_operation("reload_webview", "reload failed");
  headless::fail_operation("navigate_webview", "navigate failed");
  EXPECT_EQ(error_of(preview_reload(main, app, "browser-one")), "reload failed");
  EXPECT_EQ(error_of(preview_navigate(main, app, "browser-one", "https://a.example/")),
            "navigate failed");
}

TEST_F(BrowserCommands, OnlyPreviewsOfTheMainWindowAreDriven) {
  // Owned by no preview of the main window, this window must not be driven even though its label
  // fits.
  open_window("browser-elsewhere");  // a top-level window with a preview's label
  EXPECT_EQ(error_of(browser_webview(app, "browser-elsewhere")), invalid_preview_owner);
  EXPECT_EQ(error_of(preview_bounds(main, app, "browser-elsewhere", 0, 0, 1, 1, true)),
            invalid_preview_owner);
  EXPECT_EQ(error_of(preview_reload(main, app, "browser-elsewhere")), invalid_preview_owner);
  // Closing it forgets an entry of that name and leaves the web view open.
  (**browsers->views.lock())["browser-elsewhere"] = true;
  EXPECT_EQ(error_of(preview_close(main, app, "browser-elsewhere")), invalid_preview_owner);
  // The entry is forgotten although the owner check failed.
  EXPECT_TRUE(views().empty());
  EXPECT_FALSE(headless::webview_record("browser-elsewhere")->closed);
}

TEST_F(BrowserCommands, CloseSucceedsForAPreviewThatIsGone) {
  open_preview("browser-one");
  ASSERT_TRUE(preview_close(main, app, "browser-one"));
  EXPECT_TRUE(headless::webview_record("browser-one")->closed);
  EXPECT_TRUE(views().empty());
  // Closing is answered with success when the preview is already closed or never existed; only a
  // malformed identifier is an error.
  EXPECT_TRUE(preview_close(main, app, "browser-one"));    // already closed
  EXPECT_TRUE(preview_close(main, app, "browser-never"));  // never opened
  EXPECT_EQ(error_of(preview_close(main, app, "browser one")), invalid_preview_id);
  // The same identifier opens a new preview.
  open_preview("browser-one", "https://example.org/");
  EXPECT_FALSE(headless::webview_record("browser-one")->closed);

  headless::fail_operation("close_webview", "close failed");
  EXPECT_EQ(error_of(preview_close(main, app, "browser-one")), "close failed");
  // After a failed close the entry is gone from the views map while the web view stays open.
  EXPECT_TRUE(views().empty());
  EXPECT_FALSE(headless::webview_record("browser-one")->closed);
}

TEST_F(BrowserCommands, EveryCommandRunsTheGuardFirst) {
  open_preview("browser-one");
  const shell::WebviewHandle preview = *shell::get_webview(app, "browser-one");
  const std::string refused(caller_not_main_window);
  EXPECT_EQ(error_of(preview_open(preview, app, "bad", "bad")), refused);
  // The bounds are invalid too, but the guard's refusal comes first.
  EXPECT_EQ(error_of(preview_bounds(preview, app, "browser-one", -1, 0, 1, 1, true)), refused);
  EXPECT_EQ(error_of(preview_reload(preview, app, "browser-one")), refused);
  EXPECT_EQ(error_of(preview_navigate(preview, app, "browser-one", "https://a.example/")), refused);
  EXPECT_EQ(error_of(preview_close(preview, app, "browser-one")), refused);
  EXPECT_EQ(error_of(preview_reset(preview, app, *documents)), refused);
  EXPECT_EQ(error_of(preview_document(preview, *documents, "x")), refused);
  EXPECT_EQ(error_of(preview_document_close(preview, *documents, "document-0")), refused);
  EXPECT_FALSE(headless::webview_record("browser-one")->closed);
  EXPECT_EQ(headless::webview_record("browser-one")->reloads, 0);
  // No document number was taken, so no refused command got past its guard.
  EXPECT_EQ(documents->next_id.load(), 0U);
}

TEST_F(BrowserCommands, ResetClosesThePreviewsAndEmptiesBothStores) {
  open_preview("browser-b");
  open_preview("browser-a");
  open_window("browser-elsewhere");
  open_window("cloud-0123");
  ASSERT_TRUE(preview_document(main, *documents, "<p>1</p>"));
  ASSERT_TRUE(preview_document(main, *documents, "<p>2</p>"));
  // Reset closes only the previews in the views map; the other window with a preview's label, the
  // other top-level window and the main window stay open.
  ASSERT_TRUE(preview_reset(main, app, *documents));
  EXPECT_TRUE(headless::webview_record("browser-a")->closed);
  EXPECT_TRUE(headless::webview_record("browser-b")->closed);
  EXPECT_FALSE(headless::webview_record("browser-elsewhere")->closed);
  EXPECT_FALSE(headless::webview_record("cloud-0123")->closed);
  EXPECT_FALSE(headless::webview_record("main")->closed);
  EXPECT_TRUE(views().empty());
  EXPECT_TRUE((*documents->entries.lock())->empty());
  // Numbering goes on, and an empty reset still empties the document store.
  EXPECT_EQ(*preview_document(main, *documents, ""), "document-2");
  ASSERT_TRUE(preview_reset(main, app, *documents));
  EXPECT_TRUE((*documents->entries.lock())->empty());
  EXPECT_EQ(*preview_document(main, *documents, ""), "document-3");
  // An identifier closed by reset can be opened again.
  open_preview("browser-a");
}

TEST_F(BrowserCommands, ResetStopsAtTheFirstFailure) {
  open_preview("browser-a");
  ASSERT_TRUE(preview_document(main, *documents, "<p>1</p>"));
  headless::fail_operation("close_webview", "close failed");
  EXPECT_EQ(error_of(preview_reset(main, app, *documents)), "close failed");
  // The failed close stops the reset before either store is emptied.
  EXPECT_EQ(views().size(), 1U);
  EXPECT_EQ((*documents->entries.lock())->size(), 1U);
  headless::clear_failure("close_webview");

  // A failed document store: previews closed, neither store emptied.
  poison(documents->entries);
  EXPECT_EQ(error_of(preview_reset(main, app, *documents)), preview_storage_unavailable);
  // Previews are closed before the document store is touched, yet the views entry stays.
  EXPECT_TRUE(headless::webview_record("browser-a")->closed);
  EXPECT_EQ(views().size(), 1U);
}

TEST_F(BrowserCommands, ResetWithAFailedViewsLockStillClosesAndEmptiesDocuments) {
  open_preview("browser-a");
  ASSERT_TRUE(preview_document(main, *documents, "<p>1</p>"));
  poison(browsers->views);
  // Reset still closes the preview and empties the documents, then answers the views lock's
  // failure with the views entry left in place.
  EXPECT_EQ(error_of(preview_reset(main, app, *documents)), browser_state_unavailable);
  EXPECT_TRUE(headless::webview_record("browser-a")->closed);
  EXPECT_TRUE((*documents->entries.lock())->empty());
  EXPECT_EQ(views().size(), 1U);
}

}  // namespace
}  // namespace corvane_windows::preview
