#include "os/browser.hpp"

#include <gtest/gtest.h>
#include <objbase.h>

#include <filesystem>
#include <string>

namespace corvane_windows::os {
namespace {

// A path the shell cannot find: ShellExecuteW answers SE_ERR_FNF (2). Nothing is opened.
std::string missing_file() {
  return (std::filesystem::temp_directory_path() / "corvane-absent" / "nothing.corvane-none")
      .string();
}

TEST(DefaultBrowser, AShellErrorIsAnsweredWithItsCode) {
  const Status opened = open_in_default_browser(missing_file());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "Could not open the default browser (Windows error 2)");
}

// The call runs on its own thread: a caller in the multithreaded apartment neither fails it
// nor leaves the call with its apartment changed.
TEST(DefaultBrowser, TheCallersApartmentIsLeftAlone) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  const Status opened = open_in_default_browser(missing_file());
  EXPECT_EQ(opened.error(), "Could not open the default browser (Windows error 2)");
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE) << "still multithreaded";
  CoUninitialize();
  CoUninitialize();
}

TEST(DefaultBrowser, TextThatIsNotUtf8IsRefusedBeforeTheShell) {
  const Status opened = open_in_default_browser("https://example.com/\xC3\x28");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().rfind("Could not open the default browser (", 0), 0u);
  EXPECT_NE(opened.error().find("(os error 1113))"), std::string::npos) << opened.error();
}

}  // namespace
}  // namespace corvane_windows::os
