// The native-dialog plug-in's message dialogs in real GTK, called as the shell calls a command and
// answered as the person would: the dialog's kind and buttons, its parent window, and the answer
// for each way of closing it. The workbench page cannot reach them (the access check refuses
// them), so they are driven here below the intake; the file dialogs have their end-to-end run.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "shell/gtk/gtk_state.hpp"
#include "webkit_fixture.hpp"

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
    parent = open_page_window("dialog-parent", "dialog-parent.html");
  }

  // Runs the command the way the shell's intake does and answers the record its call fills.
  static std::shared_ptr<Answer> call(const std::string& command, Json args) {
    auto answer = std::make_shared<Answer>();
    auto responder = std::make_shared<InvokeResponder>(command, [answer](bool ok, Json value) {
      answer->done = true;
      answer->ok = ok;
      answer->value = std::move(value);
    });
    Invoke invoke{command, std::move(args), parent.webview, test_app(), responder};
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

}  // namespace
}  // namespace corvane_windows::shell::webkit_test
