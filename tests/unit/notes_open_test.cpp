// How the notes reader opens what it sends: a note, its folder or the knowledge base swapped
// for a link to something outside while notes are read, listed and searched; notes replaced
// by named pipes; listings that are told to stop.

#include "notes/knowledge_base.h"
#include "support/name_swapper.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using text::Json;

constexpr std::string_view SECRET = "OUTSIDE-SECRET";

// Whether any text in `value` holds the outside file's marker.
bool holds_secret(const Json& value) {
  return text::dump_json(value).find(SECRET) != std::string::npos;
}

// A note, the folder it is in, or the knowledge base itself is swapped atomically with a link
// to a file or folder outside, again and again, while the note is read and the knowledge base
// listed and searched. Whatever the timing, nothing of the outside file is ever sent; the note
// inside is found at least when nothing is in the way.
TEST(NotesOpen, ANoteOrFolderSwappedForALinkNeverSendsWhatIsOutside) {
  struct Case {
    const char* name;
    fs::path real;     // relative to the test's folder; swapped with `link`
    fs::path link;     // a link to the outside file or folder
    fs::path outside;  // what the link leads to; empty: `link` is a named pipe instead
  };
  const Case cases[] = {
      {"the note", "my_knowledge_base/F/n.md", "my_knowledge_base/F/n-link", "outside/F/n.md"},
      {"its folder", "my_knowledge_base/F", "my_knowledge_base/F-link", "outside/F"},
      {"the knowledge base", "my_knowledge_base", "kb-link", "outside"},
      // Opened as a note, a pipe would wait for a writer that never comes.
      {"the note, with a named pipe", "my_knowledge_base/F/n.md", "my_knowledge_base/F/n-pipe", ""},
  };
  constexpr int ROUNDS = 200;  // each a read, a listing and a search
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing_support::TempDir temp;
    const fs::path kb = fs::canonical(temp.path()) / "my_knowledge_base";
    temp.write_file("my_knowledge_base/F/n.md", "# Inside\n\nthe needle inside\n");
    temp.write_file("outside/F/n.md", "# OUTSIDE-SECRET\n\nthe needle OUTSIDE-SECRET\n");
    if (c.outside.empty()) {
      ASSERT_EQ(::mkfifo((temp.path() / c.link).c_str(), 0600), 0);
    } else {
      fs::create_symlink(temp.path() / c.outside, temp.path() / c.link);
    }
    const fs::path real = temp.path() / c.real;
    const fs::path link = temp.path() / c.link;
    testing_support::NameSwapper swapper(real, link);
    if (!swapper.works()) {
      GTEST_SKIP() << "this file system cannot exchange two names atomically";
    }
    swapper.start();
    int sent_outside = 0;
    // Each read starts once the names were swapped again, so the reads really meet the swaps.
    const auto await_swap = [&swapper] { swapper.await_swap(); };
    for (int i = 0; i < ROUNDS; ++i) {
      await_swap();
      const notes::NoteText note = notes::read_note(kb, {"F", "n.md"});
      if (note.markdown.find(SECRET) != std::string::npos) {
        ++sent_outside;
      }
      await_swap();
      if (holds_secret(notes::list_notes(kb, ""))) {
        ++sent_outside;
      }
      await_swap();
      if (holds_secret(notes::list_notes(kb, "needle"))) {
        ++sent_outside;
      }
    }
    swapper.stop();
    EXPECT_EQ(sent_outside, 0) << "of " << 3 * ROUNDS << " reads, listings and searches";

    // Swapped back into place, the note is there as before.
    if (!fs::is_directory(fs::symlink_status(kb)) ||
        !fs::is_directory(fs::symlink_status(kb / "F")) ||
        !fs::is_regular_file(fs::symlink_status(kb / "F/n.md"))) {
      swapper.swap_once();
    }
    EXPECT_EQ(notes::read_note(kb, {"F", "n.md"}).markdown, "# Inside\n\nthe needle inside\n");
  }
}

// A listing told to stop answers with what it has done and says so; one never told to stop
// has no such member.
TEST(NotesOpen, AListingToldToStopSaysItIsIncomplete) {
  const testing_support::TempDir temp;
  const fs::path kb = fs::canonical(temp.path()) / "kb";
  for (int i = 0; i < 5; ++i) {
    temp.write_file("kb/F/n" + std::to_string(i) + ".md", "# Note\n\nneedle\n");
  }
  struct Case {
    int answers_before_stop;  // -1: never stops
    bool incomplete;
  };
  for (const Case c : {Case{-1, false}, Case{0, true}, Case{3, true}, Case{1000, false}}) {
    for (const char* query : {"", "needle"}) {
      int asked = 0;
      const notes::StopCheck stop = [&] {
        return c.answers_before_stop >= 0 && asked++ >= c.answers_before_stop;
      };
      const Json listing = notes::list_notes(kb, query, stop);
      SCOPED_TRACE(std::to_string(c.answers_before_stop) + " " + query);
      EXPECT_EQ(listing.contains("incomplete"), c.incomplete);
      EXPECT_EQ(listing.at("notes").size() == 5, !c.incomplete);
      if (c.incomplete) {
        EXPECT_EQ(listing.at("incomplete"), true);
      }
    }
  }
}

}  // namespace
