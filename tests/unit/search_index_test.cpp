/*
 * Tests search::Index on a temporary folder of Markdown notes. attach() indexes each .md file as
 * heading-section passages and reports what it read and skipped. query() ranks passages, and
 * refresh() rereads only files that changed. The Attached fixture bundles the folder, a console
 * writing into a string, and the index, so tests can check both results and messages. Later tests
 * check search::match_expression against hostile input, search::query_terms' word picking, and
 * search::pack_passages' budget rules.
 */
#include "search/index.h"
#include "search/query.h"
#include "support/temp_dir.h"
#include "text/token_estimate.h"
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// A small course folder whose right passage for each question is known.
void write_course(const TempDir& dir) {
  dir.write_file("linear/eigen.md",
                 "---\ntitle: Week 3\n---\n"
                 "# Eigenvalues\n\nAn eigenvalue of a square matrix scales its eigenvector.\n\n"
                 "## Diagonalisation\n\nA matrix with a full set of independent eigenvectors is "
                 "diagonalisable: it is similar to a diagonal matrix of its eigenvalues.\n\n"
                 "## Characteristic polynomial\n\nThe roots of det(A - tI) are the "
                 "eigenvalues.\n");
  dir.write_file("biology/plants.md",
                 "# Photosynthesis\n\n## Light reactions\n\nChlorophyll absorbs light and splits "
                 "water, releasing oxygen.\n\n## Calvin cycle\n\nCarbon dioxide is fixed into "
                 "sugars by the enzyme RuBisCO.\n");
  dir.write_file("physics/thermo.md",
                 "# Thermodynamics\n\n## Entropy\n\nIn an isolated system the total never "
                 "decreases.\n\n## Heat engines\n\nA Carnot engine's efficiency depends only on "
                 "the two temperatures; its entropy change over a cycle is zero.\n");
  dir.write_file("languages/french.md",
                 "# Vocabulaire\n\nUn café crème et une crêpe, s'il vous plaît. Le garçon "
                 "apporte l'addition.\n");
  // Not a .md file, so it is not indexed even though it mentions eigenvalues. That is why files
  // counts 4, not 5.
  dir.write_file("notes.txt", "Eigenvalues everywhere, but this is no Markdown file.\n");
}

// Members are built in declaration order. `console` writes into `console_text`, so it must come
// after it. The folder is filled in the constructor body, but only attach() reads it.
struct Attached {
  TempDir dir;
  std::ostringstream console_text;
  text::Console console{console_text};
  search::Index index;
  search::RefreshReport report;

  explicit Attached(search::IndexSettings settings = corpus_settings()) : index(settings) {
    write_course(dir);
  }
  // The course's sections are short: none joins another here.
  static search::IndexSettings corpus_settings() {
    search::IndexSettings settings;
    settings.split.min_tokens = 0;
    return settings;
  }
  void attach() { report = index.attach(dir.path(), console); }
};

// Each case names the file and heading path (joined by " › ") that must rank first. A null heading
// checks the path only, since for "physics" the match comes from the file's path.
TEST(SearchIndex, FindsTheRightPassageFirst) {
  Attached course;
  course.attach();
  ASSERT_EQ(course.report.files, 4U);
  struct Case {
    const char* query;
    const char* path;
    const char* heading;
  };
  const Case cases[] = {
      {"When is a matrix diagonalisable?", "linear/eigen.md", "Eigenvalues › Diagonalisation"},
      // The Porter stemmer: "absorbing" finds "absorbs".
      {"what is absorbing the light", "biology/plants.md", "Photosynthesis › Light reactions"},
      {"RuBisCO", "biology/plants.md", "Photosynthesis › Calvin cycle"},
      // Diacritics removed both ways.
      {"cafe creme", "languages/french.md", "Vocabulaire"},
      {"CRÊPES", "languages/french.md", "Vocabulaire"},
      // Both thermodynamics passages speak of entropy; the one under that heading comes first.
      {"entropy", "physics/thermo.md", "Thermodynamics › Entropy"},
      // The file's path counts too.
      {"physics", "physics/thermo.md", nullptr},
      {"roots of the characteristic polynomial", "linear/eigen.md",
       "Eigenvalues › Characteristic polynomial"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto found = course.index.query(c.query);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.front().path, c.path);
    if (c.heading != nullptr) {
      EXPECT_EQ(found.front().heading, c.heading);
    }
  }
  EXPECT_TRUE(course.index.query("nothing like this anywhere").empty());
}

TEST(SearchIndex, APassageCarriesItsLinesAndText) {
  Attached course;
  course.attach();
  const auto found = course.index.query("diagonalisable");
  ASSERT_EQ(found.size(), 1U);
  EXPECT_EQ(found[0].start_line, 8U);  // after the front matter, where the section begins
  EXPECT_EQ(found[0].end_line, 10U);
  EXPECT_TRUE(found[0].text.starts_with("## Diagonalisation\n\nA matrix"));
  EXPECT_TRUE(found[0].text.ends_with("eigenvalues."));
  // A passage's tokens are the estimate for its code point count, not its byte count.
  EXPECT_EQ(found[0].tokens, text::estimate_tokens(text::count_code_points(found[0].text)));
}

// A refresh with nothing changed reports four unchanged files and the same passage count. After
// one change, one addition and one removal, the count is 4 - 1 + 1 = 4 files. Old passages of the
// changed and removed files no longer match.
TEST(SearchIndex, RefreshReadsOnlyChangedAddedAndRemovedFiles) {
  Attached course;
  course.attach();
  EXPECT_EQ(course.report.added, 4U);
  const std::size_t passages = course.report.passages;

  const auto again = course.index.refresh(course.console);
  EXPECT_EQ(again.unchanged, 4U);
  EXPECT_EQ(again.added + again.changed + again.removed, 0U);
  EXPECT_EQ(again.passages, passages);

  course.dir.write_file("biology/plants.md",
                        "# Photosynthesis\n\nThe thylakoid membrane holds the pigments.\n");
  course.dir.write_file("chemistry/acids.md", "# Acids\n\nA Lewis acid accepts electrons.\n");
  fs::remove(course.dir.path() / "physics/thermo.md");
  const auto refreshed = course.index.refresh(course.console);
  EXPECT_EQ(refreshed.changed, 1U);
  EXPECT_EQ(refreshed.added, 1U);
  EXPECT_EQ(refreshed.removed, 1U);
  EXPECT_EQ(refreshed.unchanged, 2U);
  EXPECT_EQ(refreshed.files, 4U);
  EXPECT_EQ(refreshed.files, course.index.file_count());

  EXPECT_TRUE(course.index.query("RuBisCO").empty());
  EXPECT_TRUE(course.index.query("entropy Carnot").empty());
  ASSERT_EQ(course.index.query("thylakoid").size(), 1U);
  EXPECT_EQ(course.index.query("thylakoid")[0].path, "biology/plants.md");
  ASSERT_EQ(course.index.query("lewis electron").size(), 1U);
  EXPECT_EQ(course.index.query("lewis electron")[0].path, "chemistry/acids.md");
  // Unchanged files still answer.
  EXPECT_EQ(course.index.query("diagonalisable").size(), 1U);
}

TEST(SearchIndex, AnotherFolderReplacesTheFirst) {
  Attached course;
  course.attach();
  TempDir other;
  other.write_file("only.md", "# Only\n\nmitochondria\n");
  const auto report = course.index.attach(other.path(), course.console);
  EXPECT_EQ(report.files, 1U);
  EXPECT_EQ(report.added, 1U);
  EXPECT_TRUE(course.index.query("eigenvalue").empty());
  EXPECT_EQ(course.index.query("mitochondria").size(), 1U);
}

// A file_bytes of 4096 makes the 5000-byte file too large. Skipped files are not counted in files.
// The invalid UTF-8 is reported at offset 11, because "eigenvalue " takes bytes 0 to 10. A
// directory whose name ends in .md is skipped as not a regular file.
TEST(SearchIndex, SkipsWhatTheContextLoadSkipsWithItsReasonsAndNoLimitPerLoad) {
  search::IndexSettings settings = Attached::corpus_settings();
  settings.file_bytes = 4096;
  Attached course(settings);
  course.dir.write_file("bad.md", "eigenvalue \xFF bytes");
  course.dir.write_file("large.md", std::string(5000, 'x'));
  fs::create_directory(course.dir.path() / "folder.md");
  course.attach();
  EXPECT_EQ(course.report.files, 4U);
  std::map<std::string, std::string> reasons;
  for (const auto& skipped : course.report.skipped) {
    reasons[skipped.path] = skipped.reason;
  }
  EXPECT_EQ(reasons, (std::map<std::string, std::string>{
                         {"bad.md", "not valid UTF-8"},
                         {"folder.md", "not a regular file"},
                         {"large.md", "larger than the 4 KiB limit per file"}}));
  const std::string console = course.console_text.str();
  EXPECT_NE(console.find("Error reading " + (course.dir.path() / "bad.md").string() +
                         ": not valid UTF-8 (byte 0xff at offset 11)"),
            std::string::npos);
  EXPECT_NE(console.find("Error reading " + (course.dir.path() / "large.md").string()),
            std::string::npos);

  // Unchanged skipped files are listed again but neither read nor written again.
  course.console_text.str("");
  const auto again = course.index.refresh(course.console);
  EXPECT_EQ(again.skipped.size(), 3U);
  EXPECT_EQ(course.console_text.str(), "");

  // A skipped file that is fixed is picked up.
  course.dir.write_file("bad.md", "eigenvalue repaired bytes");
  const auto fixed = course.index.refresh(course.console);
  EXPECT_EQ(fixed.changed, 1U);
  EXPECT_EQ(fixed.skipped.size(), 2U);
  EXPECT_EQ(course.index.query("repaired").size(), 1U);
}

// A folder that does not exist gives an empty index and an error message, not an exception.
TEST(SearchIndex, AMissingFolderIsEmptyAndSaysSo) {
  TempDir dir;
  std::ostringstream out;
  text::Console console(out);
  search::Index index;
  const auto report = index.attach(dir.path() / "absent", console);
  EXPECT_EQ(report.files, 0U);
  EXPECT_NE(out.str().find("Error reading " + (dir.path() / "absent").string()), std::string::npos);
  EXPECT_TRUE(index.query("anything").empty());
}

// True when `expression` is only quoted terms joined by " OR ", no quote inside a term undoubled.
bool only_quoted_terms(std::string_view expression) {
  std::size_t pos = 0;
  while (pos < expression.size()) {
    if (pos > 0) {
      if (!expression.substr(pos).starts_with(" OR ")) {
        return false;
      }
      pos += 4;
    }
    // Also fails when " OR " is the last thing in the expression, with no term after it.
    if (pos >= expression.size() || expression[pos] != '"') {
      return false;
    }
    ++pos;
    for (;;) {
      const std::size_t quote = expression.find('"', pos);
      if (quote == std::string_view::npos) {
        return false;
      }
      pos = quote + 1;
      if (pos < expression.size() && expression[pos] == '"') {
        ++pos;  // a doubled quote is part of the term
        continue;
      }
      break;
    }
  }
  return true;
}

// Every input, including NUL bytes, invalid UTF-8 and a 150,000-character query, must become only
// quoted terms and must not throw. Operator-like words are then searched as plain words:
// "heading:entropy" still finds the entropy section, and "NOT entropy" still matches.
TEST(SearchQuery, NoTextReachesTheQuerySyntax) {
  Attached course;
  course.attach();
  const std::string hostile[] = {
      "",
      "   \t\n",
      "\"",
      "\"\"",
      "\"unbalanced quote",
      "*",
      "eigen*",
      "NEAR(",
      "NEAR(eigenvalue matrix, 2)",
      "NEAR/3",
      "-",
      "-matrix",
      "heading:eigenvalues",
      "{heading body}: entropy",
      "body : - entropy",
      "^eigenvalue",
      "AND",
      "OR OR OR",
      "NOT entropy",
      "matrix AND",
      "(",
      ")) OR ((",
      "+",
      ":",
      "'",
      "\\",
      "\xFF\xFE broken \xC3",
      std::string("nul\0byte", 8),
      "😀 🙃",
      "_",
      "rowid = 1; DROP TABLE passages; --",
      std::string(100'000, 'a') + " " + std::string(50'000, '('),
  };
  for (const std::string& query : hostile) {
    // The trace is cut to 40 bytes so the 150,000-character query does not flood the failure
    // output.
    SCOPED_TRACE(query.substr(0, 40));
    const std::string expression = search::match_expression(query);
    EXPECT_TRUE(only_quoted_terms(expression)) << expression.substr(0, 200);
    EXPECT_NO_THROW(course.index.query(query));
  }
  // What the words were still finds what they name.
  EXPECT_EQ(course.index.query("heading:entropy").front().heading, "Thermodynamics › Entropy");
  EXPECT_FALSE(course.index.query("NOT entropy").empty());
}

// Common words are dropped unless nothing else is left. Repeats differing only in case keep their
// first spelling, as "Matrix" shows. Punctuation and symbols split words, and input with no
// letters or digits gives no terms.
TEST(SearchQuery, TermsAreTheWordsOnceWithoutCommonOnesUnlessNothingElseIsLeft) {
  struct Case {
    const char* message;
    std::vector<std::string> terms;
  };
  const Case cases[] = {
      {"What is the eigenvalue of this matrix?", {"eigenvalue", "matrix"}},
      {"Matrix matrix MATRIX", {"Matrix"}},
      {"and the second one?", {"second", "one"}},
      {"what is it", {"what", "is", "it"}},
      {"x^2+y_1 = 3", {"x", "2", "y", "1", "3"}},
      {"Größe — Maße", {"Größe", "Maße"}},
      {"«» — …", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(search::query_terms(c.message), c.terms) << c.message;
  }
  std::string many;
  for (int i = 0; i < 100; ++i) {
    many += "word" + std::to_string(i) + " ";
  }
  // The 100 distinct words exceed the cap, so exactly MAX_QUERY_TERMS are kept.
  EXPECT_EQ(search::query_terms(many).size(), search::MAX_QUERY_TERMS);
}

// The text has exactly `tokens` characters, so a packed passage with text.size() equal to tokens
// shows it was not cut short.
search::Passage passage(const char* name, std::size_t tokens) {
  return {name, "", 1, 1, std::string(tokens, 'x'), tokens};
}

// Passages are taken in rank order, and any that would overflow is skipped while later ones are
// still tried. With a budget of 600: a makes 300, b would make 800 and is skipped, c makes 400, d
// would make 650, and e makes exactly 600. With an overhead of 10 per passage: a makes 310, c
// makes 420, and d (680) and e (630) both overflow.
TEST(SearchPacking, TakesTheBestThatFitNeverCutsAndKeepsTheOrder) {
  const std::vector<search::Passage> ranked = {passage("a", 300), passage("b", 500),
                                               passage("c", 100), passage("d", 250),
                                               passage("e", 200)};
  const auto names = [](const std::vector<search::Passage>& packed) {
    std::string out;
    for (const auto& p : packed) {
      out += p.path;
      EXPECT_EQ(p.text.size(), p.tokens);  // whole
    }
    return out;
  };
  EXPECT_EQ(names(search::pack_passages(ranked, 600)), "ace");  // b is left out, e still fits
  EXPECT_EQ(names(search::pack_passages(ranked, 900)), "abc");
  EXPECT_EQ(names(search::pack_passages(ranked, 99)), "");
  EXPECT_EQ(names(search::pack_passages(ranked, 0)), "");
  // What goes around each passage counts too.
  EXPECT_EQ(names(search::pack_passages(ranked, 600, 10)), "ac");
}

// Whatever the budget, the packed tokens never exceed it. With 1000, every ranked passage fits.
TEST(SearchPacking, AQueryPackedKeepsTheBudget) {
  Attached course;
  course.attach();
  for (const std::size_t budget : {0U, 10U, 30U, 60U, 1000U}) {
    const auto ranked = course.index.query("eigenvalues matrix entropy light");
    const auto packed = search::pack_passages(ranked, budget);
    std::size_t used = 0;
    for (const auto& p : packed) {
      used += p.tokens;
    }
    EXPECT_LE(used, budget);
    if (budget == 1000U) {
      EXPECT_EQ(packed.size(), ranked.size());
    }
  }
}

}  // namespace
