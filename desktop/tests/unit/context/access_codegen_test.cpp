// The access-table generator on small declaration sets: faulty references stop it with a message
// naming the culprit, and a sound set is expanded into grants.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct GeneratorRun {
  int status = -1;
  std::string output;
};

class AccessCodegen : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("access-codegen-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
           "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  void declare(const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
    files.push_back(dir / name);
  }

  GeneratorRun generate() {
    std::string command =
        std::string(CORVANE_ACCESS_CODEGEN) + " '" + (dir / "out.cpp").string() + "'";
    for (const fs::path& file : files) command += " '" + file.string() + "'";
    command += " 2>&1";
    GeneratorRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[512];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      run.output.append(buffer, n);
    run.status = pclose(pipe);
    return run;
  }

  std::string generated() const {
    std::ifstream in(dir / "out.cpp");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  fs::path dir;
  std::vector<fs::path> files;
};

const char* const tools_manifest =
    "manifest tools\nprefix tools.\ncommand hammer default\ncommand saw default\ncommand drill\n";
const char* const kit_manifest = "manifest kit\nmember tools:default\n";
const char* const own_manifest = "manifest app\ncommand build\n";

TEST_F(AccessCodegen, RefusesReferencesToWhatNoManifestDeclares) {
  struct Case {
    const char* grant_or_member;
    bool in_capability;
    const char* message;
  };
  const Case cases[] = {
      {"app:allow-built", true, "references app:allow-built, which no manifest declares"},
      {"app:default", true, "references app:default, which no manifest declares"},
      {"toolz:default", true, "references toolz:default, which no manifest declares"},
      {"tools", true, "references tools, which no manifest declares"},
      {"tools:allow-chisel", true, "references tools:allow-chisel, which no manifest declares"},
      {"tools:nothing", false, "group member tools:nothing names no permission group"},
      {"allow-drill-bit", false,
       "group member allow-drill-bit names no permission of manifest kit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grant_or_member);
    files.clear();
    declare("tools.manifest", tools_manifest);
    declare("app.manifest", own_manifest);
    if (c.in_capability) {
      declare("kit.manifest", kit_manifest);
      declare("main.capability", std::string("capability main\nwebview main\nlocal\n"
                                             "grant app:allow-build\ngrant ") +
                                     c.grant_or_member + "\n");
    } else {
      declare("kit.manifest", std::string(kit_manifest) + "member " + c.grant_or_member + "\n");
      declare("main.capability", "capability main\nwebview main\nlocal\ngrant kit:default\n");
    }
    GeneratorRun run = generate();
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(dir / "out.cpp"));
  }
}

TEST_F(AccessCodegen, RefusesGroupsThatReachThemselvesAndDeclarationsTwice) {
  declare("a.manifest", "manifest a\nmember b:default\n");
  declare("b.manifest", "manifest b\nmember a:default\n");
  declare("main.capability", "capability main\nwebview main\nlocal\ngrant a:default\n");
  GeneratorRun run = generate();
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.output.find("group a:default reaches itself"), std::string::npos) << run.output;

  files.clear();
  declare("tools.manifest", std::string(tools_manifest) + "command saw\n");
  run = generate();
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.output.find("tools.manifest:6: permission allow-saw is declared twice"),
            std::string::npos)
      << run.output;
}

TEST_F(AccessCodegen, EachReferenceAddsItsOwnGrant) {
  declare("tools.manifest", tools_manifest);
  declare("kit.manifest", kit_manifest);
  declare("app.manifest", own_manifest);
  declare("main.capability",
          "capability main\nwebview main\nlocal\ngrant app:allow-build\ngrant kit:default\n"
          "grant tools:allow-saw\n");
  GeneratorRun run = generate();
  ASSERT_EQ(run.status, 0) << run.output;
  const std::string out = generated();
  // build once, hammer once through the group, saw through the group and by name; drill and the
  // deny permissions never.
  EXPECT_NE(out.find("{\"build\", allowed_grants_0}"), std::string::npos) << out;
  EXPECT_NE(out.find("{\"tools.hammer\", allowed_grants_1}"), std::string::npos);
  EXPECT_NE(out.find("{\"tools.saw\", allowed_grants_2}"), std::string::npos);
  EXPECT_EQ(out.find("\"tools.drill\", allowed"), std::string::npos);
  auto grants_of = [&out](const std::string& name) {
    auto begin = out.find("constexpr Grant " + name + "[]");
    auto end = out.find("};", begin);
    std::string block = out.substr(begin, end - begin);
    std::size_t count = 0;
    for (auto at = block.find("{true"); at != std::string::npos; at = block.find("{true", at + 1)) {
      ++count;
    }
    return count;
  };
  EXPECT_EQ(grants_of("allowed_grants_0"), 1u);
  EXPECT_EQ(grants_of("allowed_grants_1"), 1u);
  EXPECT_EQ(grants_of("allowed_grants_2"), 2u);
  EXPECT_NE(out.find("constexpr std::span<const Command> denied;"), std::string::npos);
}

}  // namespace
