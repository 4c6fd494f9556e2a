// A note file both ways: what the note tool writes, the notes reader reads back, with the names,
// tags and content a model may give.

#include "note_file/note_file.h"
#include "notes/knowledge_base.h"
#include "support/temp_dir.h"
#include "tool/note_tool.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using text::Json;

std::string local_date_of(const fs::path& file) {
  struct stat info {};
  EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
  std::tm parts{};
  ::localtime_r(&info.st_mtim.tv_sec, &parts);
  char buffer[16];
  return std::string(buffer, std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &parts));
}

TEST(NoteFileRoundTrip, TheReaderReadsBackWhatTheToolWrote) {
  struct Case {
    const char* name;
    Json content;
    Json filename;
    Json folder;
    Json tags;
    std::vector<std::string> segments;  // where the note is, below the knowledge base
    // What the reader gives back: the record's title, category and tags, and the body after
    // the front matter (the tool's heading, a blank line, the trimmed content and a final LF).
    std::optional<std::string> title;
    std::string category;
    std::vector<std::string> tags_read;
    std::string body;
  };
  const Case cases[] = {
      {"a plain note",
       "  Mitosis splits a cell.\n\n",
       "cell-division.md",
       "Biology",
       Json{"cells", "mitosis"},
       {"Biology", "cell-division.md"},
       "Cell Division",
       "Biology",
       {"cells", "mitosis"},
       "# Cell Division\n\nMitosis splits a cell.\n"},
      {"letters beyond ASCII, Unicode whitespace trimmed",
       "\u3000die Stra\u00DFe \u2014 \u2713\u00A0",
       "\u03A9mega-\u00AB\u03C3\u00BB.md",
       "\u00DCn\u00EFcode \u2713",
       Json{"stra\u00DFe", "na\u00EFve caf\u00E9"},
       {"\u00DCn\u00EFcode", "\u03A9mega-\u03C3.md"},
       "\u03A9mega \u03A3",
       "\u00DCn\u00EFcode",
       {"stra\u00DFe", "na\u00EFve caf\u00E9"},
       "# \u03A9mega \u03A3\n\ndie Stra\u00DFe \u2014 \u2713\n"},
      {"tags with inner whitespace, a tab and removed characters",
       "x",
       "t",
       "C++ & Rust!",
       "R&D!, two  words, a\tb, l\u2028s",
       {"C  Rust", "t.md"},
       "T",
       "C  Rust",
       {"RD", "two  words", "a\tb", "l s"},
       "# T\n\nx\n"},
      {"CRLF inside the content stays, a heading in it does not become the title",
       "\r\n# Inside\r\nline one\r\nline two\r\n\r\n",
       "crlf",
       "F",
       Json::array(),
       {"F", "crlf.md"},
       "Crlf",
       "F",
       {},
       "# Crlf\n\n# Inside\r\nline one\r\nline two\n"},
      {"a content that looks like a front matter is body",
       "---\ncategory: fake\ntags: [x]\n---",
       "n",
       "Real",
       "a",
       {"Real", "n.md"},
       "N",
       "Real",
       {"a"},
       "# N\n\n---\ncategory: fake\ntags: [x]\n---\n"},
      {"quotes, backslashes and brackets in the content",
       R"(He said "hi" \ [x]: 'y')",
       "q",
       "[x]",
       "[\"a\"]",
       {"x", "q.md"},
       "Q",
       "x",
       {"a"},
       "# Q\n\nHe said \"hi\" \\ [x]: 'y'\n"},
      {"spaces around the title are not read back",
       "text",
       "-lead-",
       "F",
       "a",
       {"F", "-lead-.md"},
       "Lead",
       "F",
       {"a"},
       "#  Lead \n\ntext\n"},
      // The nameless note's heading line is "# ", which holds no title: the reader takes the
      // first heading with text, the content's.
      {"no name, no folder, no tags",
       "## Inside heading\n\ntext",
       "",
       "",
       Json::array(),
       {".md"},
       "Inside heading",
       "",
       {},
       "# \n\n## Inside heading\n\ntext\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing_support::TempDir temp;
    const fs::path kb = fs::canonical(temp.path()) / "my_knowledge_base";
    const std::string saved = tool::save_note_to_disk(c.content, c.filename, c.folder, c.tags, kb);
    ASSERT_TRUE(saved.starts_with(tool::SAVED_PREFIX)) << saved;

    const notes::NoteText read = notes::read_note(kb, c.segments);
    ASSERT_EQ(read.status, notes::ReadStatus::Found) << read.error;
    const fs::path file = kb / read.note.path;
    EXPECT_EQ(saved, std::string(tool::SAVED_PREFIX) + file.string());
    EXPECT_EQ(read.markdown, testing_support::read_file(file));
    EXPECT_EQ(note_file::parse(read.markdown).body, c.body);

    const Json record = notes::note_record(read.note, read.markdown);
    EXPECT_EQ(record.at("title"), c.title ? Json(*c.title) : Json());
    EXPECT_EQ(record.at("category"), c.category);
    EXPECT_EQ(record.at("tags"), Json(c.tags_read));
    // The tool writes no date: the reader gives the day the file was written.
    EXPECT_EQ(record.at("date"), local_date_of(file));
    EXPECT_EQ(record.at("bytes"), read.markdown.size());
  }
}

}  // namespace
