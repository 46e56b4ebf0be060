// The host's resources as this test executable carries them: the icon group read back as the
// default window icon, the version information and the manifest.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "os/windows/executable_icon.hpp"
#include "os/windows/system_text.hpp"

#include "os/process.hpp"
#include "test_support.hpp"

namespace corvane_windows::os {
namespace {

struct Pixel {
  int r, g, b, a;
};

// Rows are packed with four bytes per pixel and no padding: at width 32, the pixel (4, 1) starts
// at (1 * 32 + 4) * 4 = 144.
Pixel pixel_at(const IconPixels& image, int x, int y) {
  const auto* p = &image.rgba[static_cast<std::size_t>((y * image.width + x) * 4)];
  return {p[0], p[1], p[2], p[3]};
}

// This test executable carries the host's resources, icon group 32512 from icons/icon.ico.
TEST(ExecutableIcon, IsReadAtTheSystemSizeAsStraightRgba) {
  const IconSize size = large_icon_size();
  EXPECT_GT(size.width, 0);
  EXPECT_GT(size.height, 0);
  const std::optional<IconPixels> icon = read_executable_icon();
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->width, size.width);
  EXPECT_EQ(icon->height, size.height);
  // This size check keeps every pixel_at call below within rgba, since each case indexes by width
  // alone.
  ASSERT_EQ(icon->rgba.size(), static_cast<std::size_t>(size.width * size.height * 4));
  // The expected pixels below belong to the 32-pixel image only, so any other system size stops
  // the test after the size checks.
  if (size.width != 32 || size.height != 32) GTEST_SKIP() << "pixels are checked at 32 by 32";

  // Pixels of the 32-pixel image in icons/icon.ico.
  struct Case {
    const char* name;
    int x, y;
    Pixel expected;
  };
  const Case cases[] = {
      {"transparent corner", 0, 0, {0, 0, 0, 0}},
      {"opaque white centre", 16, 16, {255, 255, 255, 255}},
      // Straight alpha keeps the colour of a faint edge pixel; premultiplied, it would be dark.
      {"faint edge", 4, 1, {161, 179, 255, 27}},
      {"opaque blue", 20, 15, {103, 130, 242, 255}},
  };
  for (const Case& c : cases) {
    const Pixel got = pixel_at(*icon, c.x, c.y);
    // Colour channels may differ by up to 2, while alpha must match exactly.
    EXPECT_NEAR(got.r, c.expected.r, 2) << c.name;
    EXPECT_NEAR(got.g, c.expected.g, 2) << c.name;
    EXPECT_NEAR(got.b, c.expected.b, 2) << c.name;
    EXPECT_EQ(got.a, c.expected.a) << c.name;
  }
}

// The probe in icon mode prints "icon" or "no icon" after asking read_executable_icon about its
// own executable, which carries no icon resource.
TEST(ExecutableIcon, IsAbsentFromAnExecutableWithoutOne) {
  auto probe = start_piped_process({beside_test(CORVANE_OS_PROBE), "CORVANE_PROBE_MODE", "icon"});
  ASSERT_TRUE(probe.ok()) << probe.error();
  // The probe waits suspended until it is in a job, so without this call read_line would never get
  // its line.
  auto job = create_agent_job(*probe);
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(read_line(probe->output), "no icon");
  tear_down(*probe, *job);
}

// The "000004b0" key matches the translation pair checked in the test below. Answers "<missing>"
// when the value is absent or empty. The length counts characters including the terminating NUL,
// so "0.5.0" comes back with length 6 and is cut to 5.
std::string version_string(const std::vector<char>& block, const wchar_t* name) {
  const std::wstring query = std::wstring(L"\\StringFileInfo\\000004b0\\") + name;
  wchar_t* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length) ||
      length == 0) {
    return "<missing>";
  }
  return wide_to_utf8(std::wstring_view(value, length - 1));  // without its NUL
}

TEST(HostResources, VersionInformationComesFromThePackageIdentity) {
  const std::wstring self = current_executable_path()->wstring();
  // A size of 0 means the executable has no version resource at all.
  const DWORD size = GetFileVersionInfoSizeW(self.c_str(), nullptr);
  ASSERT_GT(size, 0u);
  std::vector<char> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(self.c_str(), 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  // The high word holds the major number and the low word the minor one, so MAKELONG(5, 0) is
  // 0x00000005, version 0.5.
  EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(5, 0));  // 0.5
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);              // .0.0
  EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(5, 0));
  EXPECT_EQ(fixed->dwProductVersionLS, 0u);

  WORD* translation = nullptr;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                             reinterpret_cast<void**>(&translation), &length));
  // Four bytes are exactly one pair of WORDs: a language, then a code page.
  ASSERT_EQ(length, 4u);
  EXPECT_EQ(translation[0], 0x0000);
  EXPECT_EQ(translation[1], 0x04B0);

  const std::pair<const wchar_t*, const char*> strings[] = {
      {L"CompanyName", "corvane"},        {L"FileDescription", "Tarvik windows"},
      {L"ProductName", "Tarvik windows"}, {L"FileVersion", "0.5.0"},
      {L"ProductVersion", "0.5.0"},
  };
  for (const auto& [name, expected] : strings) {
    EXPECT_EQ(version_string(block, name), expected) << wide_to_utf8(name);
  }
}

TEST(HostResources, TheManifestAsksForCommonControlsSix) {
  HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(found, nullptr);
  HGLOBAL loaded = LoadResource(nullptr, found);
  ASSERT_NE(loaded, nullptr);
  // Resource data carries no terminating NUL, so the string takes its length from SizeofResource.
  const std::string manifest(static_cast<const char*>(LockResource(loaded)),
                             SizeofResource(nullptr, found));
  // Each fragment only has to appear somewhere in the manifest text, so the order of attributes
  // and the whitespace around each fragment don't matter.
  for (const char* part : {"name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
                           "processorArchitecture=\"*\"", "language=\"*\"", "PerMonitorV2",
                           "<activeCodePage", ">UTF-8<"}) {
    EXPECT_NE(manifest.find(part), std::string::npos) << part;
  }
}

}  // namespace
}  // namespace corvane_windows::os
