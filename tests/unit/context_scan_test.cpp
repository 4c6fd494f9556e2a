#include "context/context_scan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

std::string scan(const fs::path& dir, std::string& console_text) {
  std::ostringstream out;
  text::Console console(out);
  std::string context = context::load_context(dir, console);
  console_text = out.str();
  return context;
}

TEST(ContextScan, ReadsEveryMarkdownFileAtEveryDepth) {
  TempDir dir;
  dir.write_file("a.md", "alpha\r\nbeta\rgamma\n");
  dir.write_file("sub/deeper/b.md", "# B");
  dir.write_file(".hidden.md", "hidden");
  dir.write_file("notes.MD", "upper case suffix");
  dir.write_file("notes.txt", "text");
  dir.write_file("bad.md", "ok \xFF bytes");
  fs::create_directory(dir.path() / "folder.md");
  TempDir outside;
  outside.write_file("linked.md", "behind a link");
  fs::create_directory_symlink(outside.path(), dir.path() / "link");

  std::string console;
  const std::string context = scan(dir.path(), console);

  // The walk order is the file system's; check each block and the joining instead.
  const std::string blocks[] = {"--- FILE: a.md ---\nalpha\nbeta\ngamma\n\n",
                                "--- FILE: sub/deeper/b.md ---\n# B\n",
                                "--- FILE: .hidden.md ---\nhidden\n"};
  std::size_t total = 0;
  for (const auto& block : blocks) {
    EXPECT_NE(context.find(block), std::string::npos) << block;
    total += block.size();
  }
  EXPECT_EQ(context.size(), total + 2);  // two joining line feeds
  EXPECT_EQ(context.rfind("--- FILE: ", 0), 0U);
  EXPECT_EQ(context.back(), '\n');
  EXPECT_EQ(context.find("upper case"), std::string::npos);
  EXPECT_EQ(context.find("behind a link"), std::string::npos);
  EXPECT_EQ(context.find("bytes"), std::string::npos);

  EXPECT_NE(console.find("Error reading " + (dir.path() / "bad.md").string() + ": not valid UTF-8"),
            std::string::npos)
      << console;
  EXPECT_NE(console.find("Error reading " + (dir.path() / "folder.md").string() + ": "),
            std::string::npos)
      << console;
  EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 2);
}

TEST(ContextScan, TwoFilesAreSeparatedByAnEmptyLine) {
  TempDir dir;
  dir.write_file("only/x.md", "x");
  std::string console;
  EXPECT_EQ(scan(dir.path(), console), "--- FILE: only/x.md ---\nx\n");
  dir.write_file("only/y.md", "");
  const std::string two = scan(dir.path(), console);
  EXPECT_TRUE(two == "--- FILE: only/x.md ---\nx\n\n--- FILE: only/y.md ---\n\n" ||
              two == "--- FILE: only/y.md ---\n\n\n--- FILE: only/x.md ---\nx\n")
      << two;
}

TEST(ContextScan, EmptyOrMissingFolderGivesEmptyText) {
  TempDir dir;
  std::string console;
  EXPECT_EQ(scan(dir.path(), console), "");
  EXPECT_EQ(console, "");
  EXPECT_EQ(scan(dir.path() / "missing", console), "");
}

}  // namespace
