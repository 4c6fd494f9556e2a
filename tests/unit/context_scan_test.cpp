#include "context/context_scan.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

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

// Keeps what a scan hands over.
struct CollectingSink final : context::BlockSink {
  void expect(std::size_t bytes) override { expected = bytes; }
  void block(std::string_view header, std::string_view text) override {
    blocks[std::string(header)] = text;
    joined += header;
    joined += text;
  }
  std::size_t expected = 0;
  std::map<std::string, std::string> blocks;
  std::string joined;
};

struct Scan {
  context::ScanReport report;
  CollectingSink sink;
  std::string console;
  // The reason each skipped file was given, by relative path.
  std::map<std::string, std::string> reasons() const {
    std::map<std::string, std::string> out;
    for (const auto& file : report.skipped) {
      out[file.path] = file.reason;
    }
    return out;
  }
};

Scan scan_with(const fs::path& dir, const context::Limits& limits = {}) {
  Scan scan;
  std::ostringstream out;
  text::Console console(out);
  scan.report = context::scan_context(dir, limits, scan.sink, console);
  scan.console = out.str();
  return scan;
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

// Entries that would hang a blocking read or fill memory: each is skipped with its console line
// and its reason, without being waited on, and the ordinary file beside them still loads.
TEST(ContextScan, SkipsWhatIsNotARegularFileOrIsTooLarge) {
  TempDir dir;
  dir.write_file("good.md", "good text");
  // A named pipe with no writer: opening or reading it the usual way blocks for ever.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.md").c_str(), 0600), 0);
  fs::create_symlink(dir.path() / "pipe.md", dir.path() / "link-to-pipe.md");
  // An endless device behind a link.
  fs::create_symlink("/dev/zero", dir.path() / "zero.md");
  // A sparse file of 3 GiB: no room on disc, but reading it would fill memory.
  {
    const int fd = ::open((dir.path() / "sparse.md").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 3LL * 1024 * 1024 * 1024), 0);
    ::close(fd);
  }
  fs::create_symlink(dir.path() / "missing", dir.path() / "dangling.md");
  fs::create_directory(dir.path() / "folder.md");
  dir.write_file("bad.md", "ok \xFF bytes");

  const Scan scan = scan_with(dir.path());
  EXPECT_EQ(scan.sink.joined, "--- FILE: good.md ---\ngood text\n");
  EXPECT_EQ(scan.report.files_read, 1U);
  const std::map<std::string, std::string> expected = {
      {"pipe.md", "not a regular file"},
      {"link-to-pipe.md", "not a regular file"},
      {"zero.md", "not a regular file"},
      {"folder.md", "not a regular file"},
      {"sparse.md", "larger than the 8 MiB limit per file"},
      {"dangling.md", "cannot be read: No such file or directory"},
      {"bad.md", "not valid UTF-8"},
  };
  EXPECT_EQ(scan.reasons(), expected);
  for (const auto& [name, reason] : expected) {
    const std::string detail = name == "dangling.md" ? "No such file or directory"
                               : name == "bad.md"    ? "not valid UTF-8 (byte 0xff at offset 3)"
                                                     : reason;
    EXPECT_NE(
        scan.console.find("Error reading " + (dir.path() / name).string() + ": " + detail + "\n"),
        std::string::npos)
        << name << "\n"
        << scan.console;
  }
  EXPECT_EQ(std::count(scan.console.begin(), scan.console.end(), '\n'), 7);
}

TEST(ContextScan, LimitsPerFileAndPerLoadSkipWholeFiles) {
  struct Case {
    const char* what;
    context::Limits limits;
    std::size_t read;    // files read of the three
    const char* reason;  // given to each file left out
  };
  const Case cases[] = {
      {"all fit", {100, 300}, 3, ""},
      {"a file at the limit fits", {10, 30}, 3, ""},
      {"per file", {9, 300}, 0, "larger than the 9 bytes limit per file"},
      {"per load", {100, 25}, 2, "over the 25 bytes limit per load"},
  };
  TempDir dir;
  for (const char* name : {"a.md", "b.md", "c.md"}) {
    dir.write_file(name, "0123456789");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Scan scan = scan_with(dir.path(), c.limits);
    EXPECT_EQ(scan.report.files_read, c.read);
    EXPECT_EQ(scan.sink.blocks.size(), c.read);
    for (const auto& [header, text] : scan.sink.blocks) {
      EXPECT_EQ(text, "0123456789\n") << header;  // never cut
    }
    ASSERT_EQ(scan.report.skipped.size(), 3 - c.read);
    for (const auto& file : scan.report.skipped) {
      EXPECT_EQ(file.reason, c.reason);
      EXPECT_NE(
          scan.console.find("Error reading " + (dir.path() / file.path).string() + ": " + c.reason),
          std::string::npos);
    }
  }
}

TEST(ContextScan, ExpectsAtLeastTheTextItHandsOver) {
  TempDir dir;
  dir.write_file("one.md", std::string(5000, 'x'));
  dir.write_file("sub/two.md", "two\r\n");
  dir.write_file("huge.md", std::string(300, 'h'));
  const Scan scan = scan_with(dir.path(), {1000, 1 << 20});
  EXPECT_GE(scan.sink.expected, scan.sink.joined.size());
  EXPECT_LE(scan.sink.expected, scan.sink.joined.size() + 300 + 64);
}

// A file name need not be valid UTF-8; its header must be, with the bytes replaced as the JSON
// writer replaces them.
TEST(ContextScan, FileNamesThatAreNotUtf8GetReplacementCharacters) {
  TempDir dir;
  dir.write_file("caf\xE9-\xE2\x82-\xF0\x9F.md", "text");
  const Scan scan = scan_with(dir.path());
  EXPECT_EQ(scan.sink.joined, "--- FILE: caf\uFFFD-\uFFFD-\uFFFD.md ---\ntext\n");
}

TEST(ContextScan, EmptyOrMissingFolderGivesEmptyText) {
  TempDir dir;
  std::string console;
  EXPECT_EQ(scan(dir.path(), console), "");
  EXPECT_EQ(console, "");
  EXPECT_EQ(scan(dir.path() / "missing", console), "");
}

// A choice of files reads only those, and lists the others as not selected, in walk order
// among the other skips, without a console line; the text is the scan of those files alone.
TEST(ContextScan, ASelectionReadsOnlyThePickedFiles) {
  TempDir dir;
  dir.write_file("a.md", "A\r\n");
  dir.write_file("sub/b.md", "B");
  dir.write_file("bad.md", "\xFF");
  Scan picked;
  std::ostringstream out;
  text::Console console(out);
  picked.report = context::scan_context(dir.path(), {}, picked.sink, console,
                                        [](std::string_view path) { return path != "sub/b.md"; });
  EXPECT_EQ(picked.report.files_read, 1U);
  EXPECT_EQ(picked.reasons(), (std::map<std::string, std::string>{{"sub/b.md", "not selected"},
                                                                  {"bad.md", "not valid UTF-8"}}));
  EXPECT_EQ(picked.report.files.size(), 3U);
  EXPECT_EQ(picked.sink.joined, "--- FILE: a.md ---\nA\n\n");
  EXPECT_EQ(out.str().find("sub/b.md"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("bad.md"), std::string::npos) << out.str();
}

// A note read elsewhere becomes the block a scan of the same file gives.
TEST(ContextScan, ASingleBlockIsTheBlockAScanGives) {
  for (const std::string text : {"# Note\r\n\r\nline\rend", "", "no end of line", "\u00e9\n"}) {
    SCOPED_TRACE(text);
    TempDir dir;
    dir.write_file("F/n.md", text);
    CollectingSink single;
    ASSERT_TRUE(context::hand_single_block("F/n.md", text, single));
    EXPECT_EQ(single.joined, scan_with(dir.path()).sink.joined);
    EXPECT_GE(single.expected, single.joined.size());
  }
  CollectingSink refused;
  EXPECT_FALSE(context::hand_single_block("F/n.md", "\xC3(", refused));
  EXPECT_EQ(refused.joined, "");
}

}  // namespace
