/*
 * Checks read_executable_icon against the icon built into the test executable. The image must have
 * the size large_icon_size reports and four RGBA bytes per pixel. At 32 by 32, chosen pixels must
 * match the source icon within 2 per colour channel, with exact alpha. The OS probe, run in its
 * icon mode, is an executable without an icon and must report "no icon".
 */
#include "os/windows/executable_icon.hpp"

#include <gtest/gtest.h>

#include <string>

#include "os/process.hpp"
#include "test_support.hpp"

namespace corvane_windows::os {
namespace {

struct Pixel {
  int r, g, b, a;
};

Pixel pixel_at(const IconPixels& image, int x, int y) {
  // Row-major with four bytes per pixel: (4, 1) in a 32-wide image starts at (1 × 32 + 4) × 4 =
  // 144.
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
  ASSERT_EQ(icon->rgba.size(), static_cast<std::size_t>(size.width * size.height * 4));
  // The expected values come from the 32-pixel image, so other system sizes skip the pixel checks.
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
    // Colour channels may differ by up to 2; alpha must be exact.
    EXPECT_NEAR(got.r, c.expected.r, 2) << c.name;
    EXPECT_NEAR(got.g, c.expected.g, 2) << c.name;
    EXPECT_NEAR(got.b, c.expected.b, 2) << c.name;
    EXPECT_EQ(got.a, c.expected.a) << c.name;
  }
}

TEST(ExecutableIcon, IsAbsentFromAnExecutableWithoutOne) {
  // The probe is started with CORVANE_PROBE_MODE set to "icon" and answers with a single line.
  auto probe = start_piped_process({beside_test(CORVANE_OS_PROBE), "CORVANE_PROBE_MODE", "icon"});
  ASSERT_TRUE(probe.ok()) << probe.error();
  auto job = create_agent_job(*probe);
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(read_line(probe->output), "no icon");
  tear_down(*probe, *job);
}

}  // namespace
}  // namespace corvane_windows::os
