// The journal of a live turn and the attachments that read it: what a reader that comes late
// reads, what one that read part of a text reads next, the latest report of a kind taking the
// place of the one before, and a connection taking another's place.

#include "app/live_turn.h"

#include "app/session_store.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using app::Journal;
using app::JournalCursor;
using app::Report;
using app::ReportKind;
using text::Json;

// The reports as "name:text" or "name:data", in order.
std::vector<std::string> shown(const std::vector<Report>& reports) {
  std::vector<std::string> lines;
  for (const Report& report : reports) {
    lines.push_back(std::string(app::event_name(report.kind)) + ":" +
                    (report.is_text ? report.text : report.data.dump()));
  }
  return lines;
}

std::vector<std::string> read(Journal& journal, JournalCursor& cursor) {
  std::vector<Report> reports;
  journal.read(cursor, reports);
  return shown(reports);
}

TEST(Journal, AReaderThatComesLateReadsEachRunOfTextAsOneReport) {
  Journal journal(true);
  journal.push_text(ReportKind::reasoning, "Let me ");
  journal.push_text(ReportKind::reasoning, "think.");
  journal.push_event(ReportKind::tool, Json{{"name", "save"}});
  journal.push_text(ReportKind::content, "Saved");
  journal.push_text(ReportKind::content, "");
  journal.push_text(ReportKind::content, " it.");
  JournalCursor late;
  EXPECT_EQ(read(journal, late), (std::vector<std::string>{
                                     "reasoning:Let me think.",
                                     R"(tool:{"name":"save"})",
                                     "content:Saved it.",
                                 }));
  EXPECT_TRUE(read(journal, late).empty());
}

TEST(Journal, AReaderGoesOnFromWhereItStoppedInAText) {
  Journal journal(true);
  JournalCursor early;
  journal.push_text(ReportKind::content, "One, ");
  EXPECT_EQ(read(journal, early), (std::vector<std::string>{"content:One, "}));
  journal.push_text(ReportKind::content, "two, ");
  journal.push_text(ReportKind::content, "three.");
  EXPECT_EQ(read(journal, early), (std::vector<std::string>{"content:two, three."}));
  journal.push_event(ReportKind::sources, Json{{"sources", Json::array()}});
  journal.push_text(ReportKind::content, "Four.");
  EXPECT_EQ(read(journal, early),
            (std::vector<std::string>{R"(sources:{"sources":[]})", "content:Four."}));
  // A second reader reads the same from the start.
  JournalCursor late;
  EXPECT_EQ(read(journal, late),
            (std::vector<std::string>{"content:One, two, three.", R"(sources:{"sources":[]})",
                                      "content:Four."}));
}

TEST(Journal, TheLatestReportOfAKindTakesThePlaceOfTheOneBefore) {
  Journal journal(true);
  JournalCursor early;
  journal.push_latest(ReportKind::tool, Json{{"n", 1}});
  EXPECT_EQ(read(journal, early), (std::vector<std::string>{R"(tool:{"n":1})"}));
  journal.push_latest(ReportKind::tool, Json{{"n", 2}});
  journal.push_text(ReportKind::content, "text");
  journal.push_latest(ReportKind::tool, Json{{"n", 3}});
  // Whoever had not read the second never sees it; the order of the rest stays.
  EXPECT_EQ(read(journal, early), (std::vector<std::string>{"content:text", R"(tool:{"n":3})"}));
  JournalCursor late;
  EXPECT_EQ(read(journal, late), (std::vector<std::string>{"content:text", R"(tool:{"n":3})"}));
}

TEST(Journal, AJournalWithOneReaderLetsGoOfWhatItRead) {
  Journal journal(false);
  JournalCursor only;
  journal.push_text(ReportKind::content, "a");
  journal.push_latest(ReportKind::tool, Json{{"n", 1}});
  journal.push_latest(ReportKind::tool, Json{{"n", 2}});
  EXPECT_EQ(read(journal, only), (std::vector<std::string>{"content:a", R"(tool:{"n":2})"}));
  journal.push_text(ReportKind::content, "b");
  journal.push_latest(ReportKind::tool, Json{{"n", 3}});
  EXPECT_EQ(read(journal, only), (std::vector<std::string>{"content:b", R"(tool:{"n":3})"}));
  // What was read is gone: a reader from the start finds only what came since.
  journal.push_text(ReportKind::content, "c");
  JournalCursor from_start;
  EXPECT_EQ(read(journal, from_start), (std::vector<std::string>{"content:c"}));
}

TEST(LiveTurn, AConnectionThatAttachesTakesThePlaceOfTheOneBefore) {
  const app::Session session;
  app::LiveTurn turn(session, true);
  const auto first = std::make_shared<app::Attachment>();
  const auto second = std::make_shared<app::Attachment>();
  ASSERT_TRUE(first->ready());
  ASSERT_TRUE(turn.attach(first));
  turn.push_text(ReportKind::content, "so far");
  std::vector<Report> reports;
  std::shared_ptr<const app::Outcome> outcome;
  ASSERT_TRUE(turn.take(*first, reports, outcome));
  EXPECT_EQ(shown(reports), (std::vector<std::string>{"content:so far"}));
  ASSERT_TRUE(turn.attach(second));
  reports.clear();
  EXPECT_FALSE(turn.take(*first, reports, outcome));
  // The one attached now reads from the start; the end comes once everything before is read.
  turn.push_text(ReportKind::content, ", then more");
  turn.finish(app::Outcome{});
  ASSERT_TRUE(turn.take(*second, reports, outcome));
  EXPECT_EQ(shown(reports), (std::vector<std::string>{"content:so far, then more"}));
  EXPECT_NE(outcome, nullptr);
  // Once a connection has the end, no other can attach.
  EXPECT_FALSE(turn.attach(std::make_shared<app::Attachment>()));
}

}  // namespace
