// The knowledge base with 2,000 notes of 10 KB each (20 MB in 20 folders): listing it and
// searching it, in the notes library and through the routes of the in-process server, warm
// (the files in the page cache after the first round).

#include "notes/knowledge_base.h"
#include "support/test_server.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

// NOTE_COUNT notes of at least NOTE_BYTES each make about 2000 × 10,240 bytes, roughly 20 MB; i %
// FOLDER_COUNT puts 100 notes in each of 20 folders.
constexpr int NOTE_COUNT = 2000;
constexpr int FOLDER_COUNT = 20;
constexpr std::size_t NOTE_BYTES = 10 * 1024;

std::string note_text(int i) {
  const std::string n = std::to_string(i);
  // The front matter sets the folder name as the category, and every note gets the tag "revision".
  std::string note = "---\ncategory: Subject " + std::to_string(i % FOLDER_COUNT) +
                     "\ntags: [\"topic" + n + "\", \"revision\", \"week" + std::to_string(i % 12) +
                     "\"]\n---\n# Note Number " + n + "\n\n";
  // Whole paragraphs are appended until the note reaches NOTE_BYTES, so each note ends a little
  // over 10 KB.
  while (note.size() < NOTE_BYTES) {
    note += "A paragraph of explanation for note " + n +
            " with **bold** words, a formula $E = mc^2$, some Größe und Maße, σ and λ, and "
            "enough ordinary text to make the note as long as a saved explanation is.\n\n";
  }
  // Only i = 7, 507, 1007 and 1507 meet this, so four notes hold the rare word.
  if (i % 500 == 7) {
    note += "The rare word Photosynthesis appears here.\n";
  }
  return note;
}

class KnowledgeBase {
 public:
  // All notes are written once, before any benchmark loop runs.
  KnowledgeBase() {
    for (int i = 0; i < NOTE_COUNT; ++i) {
      m_server.dir().write_file("my_knowledge_base/Subject " + std::to_string(i % FOLDER_COUNT) +
                                    "/note-" + std::to_string(i) + ".md",
                                note_text(i));
    }
  }

  testing_support::TestServer m_server;
};

// The function-local static builds the notes on the first call and shares them with every
// benchmark, so later rounds read files already in the page cache.
KnowledgeBase& knowledge_base() {
  static KnowledgeBase kb;
  return kb;
}

// The walk alone: folders, names and file status, no note read.
void BM_FindNotes(benchmark::State& state) {
  const auto kb = knowledge_base().m_server.kb_dir();
  for (auto _ : state) {
    benchmark::DoNotOptimize(notes::find_notes(kb));
  }
}

void BM_ListNotes(benchmark::State& state) {
  const auto kb = knowledge_base().m_server.kb_dir();
  for (auto _ : state) {
    benchmark::DoNotOptimize(notes::list_notes(kb, ""));
  }
}

void BM_SearchNotes(benchmark::State& state, const char* query) {
  const auto kb = knowledge_base().m_server.kb_dir();
  for (auto _ : state) {
    benchmark::DoNotOptimize(notes::list_notes(kb, query));
  }
}

void BM_NotesRoute(benchmark::State& state, const char* path) {
  const auto& server = knowledge_base().m_server;
  auto client = server.client();
  // One keep-alive client is reused across iterations, so each round times the route and not a new
  // connection.
  client.set_keep_alive(true);
  for (auto _ : state) {
    const auto result = client.Get(path);
    // A failed request or a non-200 status ends the run, so an error page is never timed as a
    // result.
    if (!result || result->status != 200) {
      state.SkipWithError("the route failed");
      return;
    }
    benchmark::DoNotOptimize(result->body.data());
  }
}

BENCHMARK(BM_FindNotes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListNotes)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchNotes, rare_word, "photosynthesis")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchNotes, unicode_word, "MASSE")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchNotes, no_match, "no such words")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NotesRoute, list, "/api/notes")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NotesRoute, search_rare, "/api/notes?q=photosynthesis")
    ->Unit(benchmark::kMillisecond);
// Every note has "revision" among its tags, so this query matches all 2,000 notes.
BENCHMARK_CAPTURE(BM_NotesRoute, search_every_note, "/api/notes?q=revision")
    ->Unit(benchmark::kMillisecond);

}  // namespace
