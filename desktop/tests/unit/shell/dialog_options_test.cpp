// The native-dialog plug-in's argument checks and answers, and its commands through the headless
// shell's intake as the workbench page calls them.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "context/app_context.hpp"
#include "shell/core/dialog_options.hpp"
#include "shell/headless/control.hpp"

namespace corvane_windows::shell {
namespace {

using namespace std::chrono_literals;

// Fills only the command and its arguments; every other Invoke field is empty or null.
Invoke call_of(std::string command, Json args) {
  return Invoke{std::move(command), std::move(args), {}, {}, nullptr, std::nullopt};
}

// Sends "dialog.open" and "dialog.save" to their own parsers and every other command to the
// message parser. It returns an empty string on success or the parser's error text, so each table
// case compares a single string.
std::string problem_of(const Invoke& invoke) {
  if (invoke.command == dialog_open_command) {
    auto parsed = parse_open_dialog(invoke);
    return parsed ? "" : parsed.error();
  }
  if (invoke.command == dialog_save_command) {
    auto parsed = parse_save_dialog(invoke);
    return parsed ? "" : parsed.error();
  }
  auto parsed = parse_message_dialog(invoke);
  return parsed ? "" : parsed.error();
}

// Each refusal names the key and the command. Filter problems also give a 1-based index, so a bad
// second entry reads "filter 2". An extension of "*" is accepted, while any other pattern
// character, bracket or slash is refused.
TEST(DialogArguments, AcceptedAndRefusedShapes) {
  struct Case {
    const char* command;
    const char* args;
    // The field is set to the exact error text expected.
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      // Everything is optional for the file dialogs; null counts as absent.
      {"dialog.open", "{}", ""},
      {"dialog.open", R"({"title": null, "filters": null, "multiple": null})", ""},
      {"dialog.open",
       R"({"title": "Pick", "multiple": true, "defaultPath": "/tmp",
           "filters": [{"name": "Text", "extensions": ["txt", "MD", "tar.gz", "*"]}]})",
       ""},
      {"dialog.open", R"({"directory": true, "multiple": true})", ""},
      {"dialog.save", R"({"suggestedName": "notes.txt", "defaultPath": "/home"})", ""},
      {"dialog.message", R"({"message": "Hello"})", ""},
      {"dialog.message", R"({"message": "", "kind": "warning", "buttons": "yes-no"})", ""},
      {"dialog.message", R"({"message": "x", "kind": "error", "buttons": "ok-cancel"})", ""},

      {"dialog.open", R"({"title": 3})",
       "invalid args `title` for command `dialog.open`: expected a string"},
      {"dialog.open", R"({"multiple": "yes"})",
       "invalid args `multiple` for command `dialog.open`: expected a boolean"},
      {"dialog.open", R"({"directory": 1})",
       "invalid args `directory` for command `dialog.open`: expected a boolean"},
      {"dialog.open", R"({"filters": "txt"})",
       "invalid args `filters` for command `dialog.open`: expected a list of filters, each "
       "{\"name\": \"…\", \"extensions\": [\"txt\", …]}"},
      {"dialog.open", R"({"filters": [["txt"]]})",
       "invalid args `filters` for command `dialog.open`: filter 1: expected a list of filters, "
       "each {\"name\": \"…\", \"extensions\": [\"txt\", …]}"},
      {"dialog.open", R"({"filters": [{"extensions": ["txt"]}]})",
       "invalid args `filters` for command `dialog.open`: filter 1: expected a string `name`"},
      {"dialog.open", R"({"filters": [{"name": "A", "extensions": ["a"]}, {"name": "B"}]})",
       "invalid args `filters` for command `dialog.open`: filter 2: expected `extensions`, a "
       "non-empty list of strings"},
      {"dialog.save", R"({"filters": [{"name": "T", "extensions": "txt"}]})",
       "invalid args `filters` for command `dialog.save`: filter 1: expected `extensions`, a "
       "non-empty list of strings"},
      {"dialog.open", R"({"filters": [{"name": "T", "extensions": []}]})",
       "invalid args `filters` for command `dialog.open`: filter 1: expected `extensions`, a "
       "non-empty list of strings"},
      {"dialog.open", R"({"filters": [{"name": "T", "extensions": ["txt", 7]}]})",
       "invalid args `filters` for command `dialog.open`: filter 1: expected `extensions`, a "
       "non-empty list of strings"},
      {"dialog.open", R"({"filters": [{"name": "T", "extensions": [""]}]})",
       "invalid args `filters` for command `dialog.open`: filter 1: an extension is empty"},
      {"dialog.open", R"({"filters": [{"name": "T", "extensions": [".txt"]}]})",
       "invalid args `filters` for command `dialog.open`: filter 1: extension `.txt` is written "
       "with a leading dot; write it without"},
      // Pattern characters and separators would match more than an extension.
      {"dialog.open", R"({"filters": [{"name": "T", "extensions": ["t*t"]}]})",
       "invalid args `filters` for command `dialog.open`: filter 1: extension `t*t` holds a "
       "character that is not allowed in it"},
      {"dialog.open", R"({"filters": [{"name": "T", "extensions": ["[a-z]"]}]})",
       "invalid args `filters` for command `dialog.open`: filter 1: extension `[a-z]` holds a "
       "character that is not allowed in it"},
      {"dialog.open", R"({"filters": [{"name": "T", "extensions": ["x/y"]}]})",
       "invalid args `filters` for command `dialog.open`: filter 1: extension `x/y` holds a "
       "character that is not allowed in it"},
      {"dialog.open", R"({"directory": true, "filters": [{"name": "T", "extensions": ["t"]}]})",
       "invalid args `filters` for command `dialog.open`: filters choose files; a folder dialog "
       "takes none"},
      {"dialog.open", R"({"defaultPath": "relative/dir"})",
       "invalid args `defaultPath` for command `dialog.open`: expected an absolute path"},
      {"dialog.save", R"({"suggestedName": "dir/name.txt"})",
       "invalid args `suggestedName` for command `dialog.save`: expected a file name without a "
       "folder"},
      {"dialog.save", R"({"suggestedName": ".."})",
       "invalid args `suggestedName` for command `dialog.save`: expected a file name without a "
       "folder"},
      // The window system takes C strings: a U+0000 would cut the text short, and "..\u0000x"
      // would reach it as "..".
      {"dialog.open", R"({"title": "Pick\u0000 me"})",
       "invalid args `title` for command `dialog.open`: a text holding U+0000 cannot be shown or "
       "used as given"},
      {"dialog.save", R"({"filters": [{"name": "Te\u0000xt", "extensions": ["txt"]}]})",
       "invalid args `filters` for command `dialog.save`: filter 1: `name`: a text holding U+0000 "
       "cannot be shown or used as given"},
      {"dialog.save", R"({"suggestedName": "..\u0000x"})",
       "invalid args `suggestedName` for command `dialog.save`: a text holding U+0000 cannot be "
       "shown or used as given"},
      {"dialog.open", R"({"defaultPath": "/tmp\u0000/elsewhere"})",
       "invalid args `defaultPath` for command `dialog.open`: a text holding U+0000 cannot be "
       "shown or used as given"},
      {"dialog.message", R"({"message": "Delete\u0000 nothing?"})",
       "invalid args `message` for command `dialog.message`: a text holding U+0000 cannot be "
       "shown or used as given"},
      {"dialog.message", "{}",
       "invalid args `message` for command `dialog.message`: missing required key"},
      {"dialog.message", R"({"message": ["a"]})",
       "invalid args `message` for command `dialog.message`: expected a string"},
      {"dialog.message", R"({"message": "m", "kind": "question"})",
       "invalid args `kind` for command `dialog.message`: unknown kind `question`; expected "
       "info, warning or error"},
      {"dialog.message", R"({"message": "m", "kind": "Info"})",
       "invalid args `kind` for command `dialog.message`: unknown kind `Info`; expected info, "
       "warning or error"},
      {"dialog.message", R"({"message": "m", "buttons": "ok-cancel-retry"})",
       "invalid args `buttons` for command `dialog.message`: unknown buttons `ok-cancel-retry`; "
       "expected ok, ok-cancel or yes-no"},
  };
  // Each args text is parsed with value(), so every table entry must be valid JSON.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    // The refusal text compared here is the one built at the intake, which is also what the page
    // receives.
    EXPECT_EQ(problem_of(call_of(c.command, parse_json(c.args).value())), c.error);
  }
}

// Checks that the parsers fill in defaults for keys the page left out: directory false, message
// kind info, buttons ok, and no title.
TEST(DialogArguments, RecordsWhatThePageAskedFor) {
  auto open = parse_open_dialog(call_of("dialog.open", parse_json(R"({
      "title": "Pick", "multiple": true, "defaultPath": "/srv",
      "filters": [{"name": "Text", "extensions": ["txt", "md"]}, {"name": "All", "extensions": ["*"]}]
  })")
                                                           .value()));
  ASSERT_TRUE(open) << open.error();
  EXPECT_EQ(open->title, "Pick");
  EXPECT_TRUE(open->multiple);
  EXPECT_FALSE(open->directory);
  EXPECT_EQ(open->default_path, "/srv");
  ASSERT_EQ(open->filters.size(), 2u);
  EXPECT_EQ(open->filters[0].name, "Text");
  EXPECT_EQ(open->filters[0].extensions, (std::vector<std::string>{"txt", "md"}));
  // "*" is kept as written in the filter's extensions list, not turned into a pattern at parse
  // time.
  EXPECT_EQ(open->filters[1].extensions, (std::vector<std::string>{"*"}));

  auto message = parse_message_dialog(call_of("dialog.message", Json{{"message", "Sure?"}}));
  ASSERT_TRUE(message) << message.error();
  EXPECT_EQ(message->kind, MessageKind::info);
  EXPECT_EQ(message->buttons, MessageButtons::ok);
  EXPECT_FALSE(message->title.has_value());
}

// Each ASCII letter becomes a bracket of its lower and upper case, while digits, dots and symbols
// stay as written, behind a "*." prefix. For example, "mp3" gives "*.[mM][pP]3". A lone "*" passes
// through unchanged and matches every file.
TEST(DialogArguments, ExtensionPatternsMatchEitherCase) {
  EXPECT_EQ(extension_pattern("txt"), "*.[tT][xX][tT]");
  EXPECT_EQ(extension_pattern("Tar.GZ"), "*.[tT][aA][rR].[gG][zZ]");
  EXPECT_EQ(extension_pattern("mp3"), "*.[mM][pP]3");
  EXPECT_EQ(extension_pattern("c++"), "*.[cC]++");
  EXPECT_EQ(extension_pattern("*"), "*");
}

// A single choice answers as a JSON string, and multiple choices answer as an array, which may be
// empty. One non-UTF-8 path refuses the whole answer in both modes, even when the other paths are
// valid.
TEST(DialogAnswers, PathsThatAreNotUtf8AreAnErrorNotAnAlteredName) {
  // A lone 0xE9 byte is Latin-1 é and is not valid UTF-8 on its own.
  const std::string latin1_name = "/home/u/caf\xe9.txt";
  EXPECT_EQ(write_json(chosen_paths_answer({"/home/u/a.txt"}, false).value()),
            R"("/home/u/a.txt")");
  EXPECT_EQ(write_json(chosen_paths_answer({"/a", "/b/\xc3\xa9"}, true).value()),
            "[\"/a\",\"/b/\xc3\xa9\"]");
  EXPECT_EQ(write_json(chosen_paths_answer({}, true).value()), "[]");
  for (bool multiple : {false, true}) {
    auto refused = chosen_paths_answer({"/ok", latin1_name}, multiple);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "the chosen path cannot be represented as UTF-8, so it cannot be handed to the page");
  }
}

// The checker accepts well-formed sequences of one to four bytes. It refuses a lone Latin-1 byte,
// cut-short sequences, overlong forms of "/", UTF-16 surrogates and code points above U+10FFFF.
TEST(DialogAnswers, Utf8Check) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},  // é € and an emoji
      {"\xe9", false},                                 // Latin-1 é
      {"\xc3", false},                                 // cut short
      {"\xc0\xaf", false},                             // overlong slash
      {"\xe0\x80\xaf", false},                         // overlong slash, three bytes
      {"\xed\xa0\x80", false},                         // a UTF-16 surrogate
      {"\xf4\x90\x80\x80", false},                     // past U+10FFFF
      {"\xc3\x28", false},                             // bad continuation byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_utf8(c.text), c.valid);
  }
}

// The plug-in as the workbench page reaches it: through the access check of the product's
// tables, with the person's choices scripted.
class DialogCommands : public ::testing::Test {
 protected:
  // Starts a fresh headless session and builds the app with the dialog plug-in. It then opens the
  // "main" window and gives it the local workbench address, so the access check sees the page it
  // would see in the product. The window can only be created once build_app has made current_app
  // available.
  void SetUp() override {
    headless::reset_session();
    AppBuilder builder = create_app_builder();
    add_dialog_plugin(builder);
    ASSERT_TRUE(build_app(std::move(builder), build_app_context(AssetStore{}).value()));
    WebviewWindowOptions options;
    options.label = "main";
    options.url = WebviewUrl{WebviewUrl::Kind::app, "index.html"};
    ASSERT_TRUE(create_webview_window(*headless::current_app(), options));
    ASSERT_TRUE(headless::set_webview_url("main", "bench://localhost/index.html"));
  }
  void TearDown() override { headless::reset_session(); }

  // Waits at most one second. On a timeout, the failed expectation is recorded and a default
  // answer is returned so the calling test can go on.
  static headless::PageAnswer call(std::string command, Json args) {
    auto answer = headless::invoke_from_page("main", std::move(command), std::move(args)).wait(1s);
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(headless::PageAnswer{});
  }
};

// An empty choice stands for a cancelled dialog and answers null in both single and multiple mode.
// A chosen path with a 0xFF byte turns the answer into a failure whose value is the error text.
TEST_F(DialogCommands, OpenAnswersTheChosenPathsOrNull) {
  std::optional<std::vector<std::string>> chosen;
  // The script captures chosen by reference, so the assignment in each loop pass decides what the
  // next dialog returns.
  headless::set_dialog_script([&chosen](const headless::DialogRequest&) {
    return headless::DialogChoice{chosen, false};
  });
  struct Case {
    Json args;
    std::optional<std::vector<std::string>> chosen;
    bool ok;
    Json value;
  };
  const Case cases[] = {
      {Json::object(), std::vector<std::string>{"/w/a.txt"}, true, "/w/a.txt"},
      {Json{{"multiple", true}}, std::vector<std::string>{"/w/a", "/w/b"}, true,
       Json::array({"/w/a", "/w/b"})},
      {Json{{"directory", true}}, std::vector<std::string>{"/w"}, true, "/w"},
      {Json::object(), std::nullopt, true, nullptr},
      {Json{{"multiple", true}}, std::nullopt, true, nullptr},
      {Json::object(), std::vector<std::string>{"/w/\xff.txt"}, false,
       "the chosen path cannot be represented as UTF-8, so it cannot be handed to the page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(write_json(c.args));
    chosen = c.chosen;
    headless::PageAnswer answer = call("dialog.open", c.args);
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.value, c.value);
  }
  // Every case shows a dialog, including the one that fails on UTF-8, so there is one request per
  // table entry. The second request is the "multiple" case.
  std::vector<headless::DialogRequest> shown = headless::dialog_requests();
  ASSERT_EQ(shown.size(), std::size(cases));
  EXPECT_EQ(shown[0].webview_label, "main");
  EXPECT_TRUE(std::get<OpenDialogOptions>(shown[1].options).multiple);
}

// The filter entry's extensions is a string rather than a list, so parsing fails and the page is
// answered with no dialog request recorded.
TEST_F(DialogCommands, BadArgumentsAnswerBeforeAnyDialogAppears) {
  headless::PageAnswer answer = call(
      "dialog.open", Json{{"filters", Json::array({Json{{"name", "T"}, {"extensions", "x"}}})}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value,
            "invalid args `filters` for command `dialog.open`: filter 1: expected `extensions`, "
            "a non-empty list of strings");
  EXPECT_TRUE(headless::dialog_requests().empty());
}

// The page may use the open dialog alone; the grant of message and save would need the
// plug-in's other permissions, which the workbench's capability leaves out.
TEST_F(DialogCommands, MessageAndSaveAreRefusedByTheAccessCheck) {
  // Both commands receive arguments the message parser would accept. The refusal text comes from
  // the access check, which runs before any argument check.
  for (const char* command : {"dialog.message", "dialog.save"}) {
    SCOPED_TRACE(command);
    headless::PageAnswer answer = call(command, Json{{"message", "m"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, std::string("Command ") + command + " not allowed by ACL");
  }
  // Neither refused command reached the dialog script.
  EXPECT_TRUE(headless::dialog_requests().empty());
}

}  // namespace
}  // namespace corvane_windows::shell
