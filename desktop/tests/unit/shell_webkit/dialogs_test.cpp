// The native-dialog plug-in's dialogs in real GTK, called as the shell calls a command and answered
// as the person would (keys and clicks through the X server): the dialog's kind, buttons and
// parent window, and the answer for each way of closing it. The workbench page cannot reach the
// message and save dialogs (the access check refuses them), so they are driven here below the
// intake; the open dialog also has its end-to-end run from a page.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "shell/gtk/gtk_state.hpp"
#include "webkit_fixture.hpp"

// Last: X11 defines names (Status) that the host's headers use.
#include "typed_input.hpp"

namespace corvane_windows::shell::webkit_test {
namespace {

struct Answer {
  bool done = false;
  bool ok = false;
  Json value;
};

class Dialogs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    serve("/dialog-parent.html",
          Page{200, {{"Content-Type", "text/html"}}, "<script>document.title = 'ready'</script>"});
    parent = open_main_window("dialog-parent.html");
  }

  // Runs the command the way the shell's intake does and answers the record its call fills.
  static std::shared_ptr<Answer> call(const std::string& command, Json args,
                                      const WebviewHandle& caller = parent.webview) {
    auto answer = std::make_shared<Answer>();
    auto responder = std::make_shared<InvokeResponder>(command, [answer](bool ok, Json value) {
      answer->done = true;
      answer->ok = ok;
      answer->value = std::move(value);
    });
    Invoke invoke{command, std::move(args), caller, test_app(), responder, std::nullopt};
    ShellCore& core = test_app().state->core;
    core.shell_commands.at(command)(core, invoke);
    return answer;
  }

  // The dialog the command showed, once it is on screen.
  template <typename Check>
  static GtkWindow* shown_dialog(Check is_kind) {
    GtkWindow* found = nullptr;
    spin_until([&] {
      GList* toplevels = gtk_window_list_toplevels();
      for (GList* item = toplevels; item != nullptr; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        if (is_kind(window) && gtk_widget_get_mapped(GTK_WIDGET(window))) found = window;
      }
      g_list_free(toplevels);
      return found != nullptr;
    });
    return found;
  }

  static void expect_modal_to_the_caller(GtkWindow* dialog) {
    EXPECT_EQ(gtk_window_get_transient_for(dialog), gtk::native_window(parent.window));
    EXPECT_TRUE(gtk_window_get_modal(dialog));
  }

  static void close_with(GtkWindow* dialog, GtkResponseType response, const Answer& answer) {
    EXPECT_FALSE(answer.done) << "answered before the dialog was closed";
    gtk_dialog_response(GTK_DIALOG(dialog), response);
    EXPECT_TRUE(spin_until([&answer] { return answer.done; }));
  }

  static GtkWindow* shown_chooser() {
    return shown_dialog([](GtkWindow* w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); });
  }

  static inline WebviewWindow parent;
};

TEST_F(Dialogs, MessageKindsButtonsAndAnswers) {
  struct Case {
    const char* kind;
    const char* buttons;
    GtkMessageType type;
    GtkResponseType positive;  // the button that answers true
    GtkResponseType negative;  // absent for a dialog with OK alone
    GtkResponseType pressed;
    bool answer;
  };
  const Case cases[] = {
      {"info", "ok", GTK_MESSAGE_INFO, GTK_RESPONSE_OK, GTK_RESPONSE_NONE, GTK_RESPONSE_OK, true},
      {"info", "ok", GTK_MESSAGE_INFO, GTK_RESPONSE_OK, GTK_RESPONSE_NONE,
       GTK_RESPONSE_DELETE_EVENT, false},
      {"warning", "ok-cancel", GTK_MESSAGE_WARNING, GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL,
       GTK_RESPONSE_CANCEL, false},
      {"warning", "ok-cancel", GTK_MESSAGE_WARNING, GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL,
       GTK_RESPONSE_OK, true},
      {"error", "yes-no", GTK_MESSAGE_ERROR, GTK_RESPONSE_YES, GTK_RESPONSE_NO, GTK_RESPONSE_YES,
       true},
      {"error", "yes-no", GTK_MESSAGE_ERROR, GTK_RESPONSE_YES, GTK_RESPONSE_NO, GTK_RESPONSE_NO,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.buttons + " " + std::to_string(c.pressed));
    auto answer = call("dialog.message", Json{{"message", "Replace the file?"},
                                              {"title", "Confirm"},
                                              {"kind", c.kind},
                                              {"buttons", c.buttons}});
    GtkWindow* dialog = shown_dialog([](GtkWindow* w) { return GTK_IS_MESSAGE_DIALOG(w); });
    ASSERT_NE(dialog, nullptr);
    expect_modal_to_the_caller(dialog);
    EXPECT_STREQ(gtk_window_get_title(dialog), "Confirm");
    GtkMessageType type = GTK_MESSAGE_OTHER;
    gchar* text = nullptr;
    g_object_get(dialog, "message-type", &type, "text", &text, nullptr);
    EXPECT_EQ(type, c.type);
    EXPECT_STREQ(text, "Replace the file?");
    g_free(text);
    EXPECT_NE(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), c.positive), nullptr);
    if (c.negative != GTK_RESPONSE_NONE) {
      EXPECT_NE(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), c.negative), nullptr);
    }
    close_with(dialog, c.pressed, *answer);
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(answer->value, c.answer);
  }
}

// A dialog that goes away without a response (its parent window closed, say) still answers the
// page, and releases what it held.
TEST_F(Dialogs, AMessageDialogDestroyedWithoutAResponseRejectsTheCall) {
  auto answer = call("dialog.message", Json{{"message", "Going away"}});
  GtkWindow* dialog = shown_dialog([](GtkWindow* w) { return GTK_IS_MESSAGE_DIALOG(w); });
  ASSERT_NE(dialog, nullptr);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  EXPECT_TRUE(spin_until([&answer] { return answer->done; }));
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->value, "Command dialog.message ended without an answer");
}

// A command may wait for a worker while its page is closed: a dialog for it would stand alone and
// answer nobody, so none is shown and the call is refused.
TEST_F(Dialogs, NoDialogIsShownForACallerThatIsGone) {
  // Any web view will do: only "main" is served the fixture's pages, and this one's page never
  // runs anyway.
  WebviewWindowOptions options;
  options.label = "dialog-gone";
  options.url = WebviewUrl{WebviewUrl::Kind::external, "about:blank"};
  auto created = create_webview_window(test_app(), std::move(options));
  ASSERT_TRUE(created) << created.error();
  const WebviewWindow gone = *created;
  ASSERT_TRUE(close_window(gone.window));
  ASSERT_TRUE(spin_until([&gone] { return gtk::native_webview(gone.webview) == nullptr; }));
  auto answer = call("dialog.message", Json{{"message", "Nobody there"}}, gone.webview);
  EXPECT_TRUE(answer->done);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->value, "web view `dialog-gone` not found");
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    if (!GTK_IS_MESSAGE_DIALOG(item->data)) continue;
    ADD_FAILURE() << "a message dialog was shown";
    gtk_widget_destroy(GTK_WIDGET(item->data));
  }
  g_list_free(toplevels);
}

// The save dialog offers the suggested name in the starting folder; Return takes it.
TEST_F(Dialogs, SaveAnswersTheSuggestedNameInTheStartingFolder) {
  char folder_template[] = "/tmp/corvane-save-XXXXXX";
  const std::string folder = mkdtemp(folder_template);
  auto answer =
      call("dialog.save",
           Json{{"title", "Export"},
                {"suggestedName", "report é.txt"},
                {"defaultPath", folder},
                {"filters", Json::array({Json{{"name", "Text"}, {"extensions", {"txt"}}}})}});
  GtkWindow* dialog = shown_chooser();
  ASSERT_NE(dialog, nullptr);
  expect_modal_to_the_caller(dialog);
  EXPECT_STREQ(gtk_window_get_title(dialog), "Export");
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_SAVE);
  EXPECT_FALSE(answer->done);
  // Return once the chooser has read the folder and its focused name entry holds the name.
  EXPECT_TRUE(keys_when_ready(
      dialog,
      [&] {
        return chooser_shows_folder(dialog, folder) && focused_entry_shows(dialog, "report é.txt");
      },
      "key Return", [&answer] { return answer->done; }))
      << "the save dialog never answered";
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->value, folder + "/report é.txt");
  std::filesystem::remove_all(folder);
}

// A file whose name is not UTF-8, chosen in the list: the page gets an error, not an altered name.
TEST_F(Dialogs, AChosenNameThatIsNotUtf8IsAnError) {
  char folder_template[] = "/tmp/corvane-open-XXXXXX";
  const std::string folder = mkdtemp(folder_template);
  std::ofstream(folder + "/caf\xe9.txt") << "x";
  auto answer = call("dialog.open", Json{{"defaultPath", folder}});
  GtkWindow* dialog = shown_chooser();
  ASSERT_NE(dialog, nullptr);
  // The only file of the folder, the list's first row, opened with a double click on it. The row
  // is clicked once it is laid out; a double click that a busy machine splits into two single
  // clicks is tried again.
  GtkTreeView* list = nullptr;
  GtkTreePath* first_row = gtk_tree_path_new_first();
  GdkRectangle row{};
  ASSERT_TRUE(spin_until([&] {
    list = file_list(GTK_WIDGET(dialog));
    GtkTreeModel* model = list != nullptr ? gtk_tree_view_get_model(list) : nullptr;
    GtkTreeIter iter;
    if (model == nullptr || !gtk_tree_model_get_iter(model, &iter, first_row)) return false;
    if (!gtk_widget_get_mapped(GTK_WIDGET(list))) return false;
    gtk_tree_view_get_cell_area(list, first_row, nullptr, &row);
    return row.height > 0;
  }));
  gtk_tree_path_free(first_row);
  int x = 0, y = 0;
  gtk_tree_view_convert_bin_window_to_widget_coords(list, row.x + 40, row.y + row.height / 2, &x,
                                                    &y);
  gtk_widget_translate_coordinates(GTK_WIDGET(list), GTK_WIDGET(dialog), x, y, &x, &y);
  const std::string double_click =
      "mousemove --window " +
      std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(dialog)))) + " " +
      std::to_string(x) + " " + std::to_string(y) + " click --repeat 2 --delay 80 1";
  for (int attempt = 0; attempt < 3 && !answer->done; ++attempt) {
    if (!focus_when_ready(dialog, [] { return true; })) break;
    xdotool(double_click);
    spin_until([&answer] { return answer->done; }, std::chrono::seconds(15));
  }
  EXPECT_TRUE(answer->done);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->value,
            "the chosen path cannot be represented as UTF-8, so it cannot be handed to the page");
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace corvane_windows::shell::webkit_test
