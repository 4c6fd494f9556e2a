// A streamed turn that outlives its connection ("resume": true), attached again through
// GET /api/chat/stream/<session_id>, and POST /api/session/<session_id>/stop: the events
// replayed in order and then live with nothing lost or doubled, a second attach taking over, the
// grace time, the stop route, and the turns without "resume" as they were.

#include "app/routes.h"
#include "render/render.h"
#include "support/event_stream.h"
#include "support/served_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing_support::EventStream;
using testing_support::FakeModelServer;
using testing_support::FakeStep;
using testing_support::GetStream;
using testing_support::joined_text;
using testing_support::named;
using testing_support::shown_html;
using testing_support::StreamEvent;
using testing_support::TestServer;
using testing_support::TestServerOptions;
using text::Json;

constexpr auto WAIT = std::chrono::seconds(30);

TestServerOptions resume_options(std::chrono::milliseconds grace) {
  TestServerOptions options;
  options.chat_stream.keep_alive = std::chrono::milliseconds(100);
  options.chat_stream.resume_grace = grace;
  return options;
}

// The events of `stream` up to and with its first html event (comments left out).
std::vector<StreamEvent> until_html(EventStream& stream) {
  std::vector<StreamEvent> events;
  while (std::optional<StreamEvent> event = stream.next()) {
    if (event->name.empty()) {
      continue;
    }
    events.push_back(*event);
    if (event->name == "html") {
      break;
    }
  }
  return events;
}

// The reply every test streams: a reasoning, then blocks of Markdown.
const std::string REASONING = "Think about waves first.";
const std::string ANSWER =
    "# Waves\n\nA wave carries **energy**, not matter.\n\n```\nv = f * lambda\n```\n\n"
    "Its speed depends on the medium.\n\n- sound\n- light\n";
constexpr std::size_t PIECE = 4;
// The model pauses after the role, the reasoning and the answer's heading and the line after it.
constexpr std::size_t ANSWER_BEFORE_HOLD = 12 * PIECE;

FakeStep held_reply(const std::string& gate) {
  FakeStep step = testing_support::reply(ANSWER);
  step.reasoning = REASONING;
  step.piece_chars = PIECE;
  step.piece_hold = gate;
  step.hold_after = 1 + (REASONING.size() + PIECE - 1) / PIECE + ANSWER_BEFORE_HOLD / PIECE;
  return step;
}

class ResumeStreamTest : public ::testing::Test, protected testing_support::ServedSession {
 protected:
  // A grace time no test here outlasts: the tests that let it pass have their own server.
  ResumeStreamTest() : ServedSession(resume_options(std::chrono::minutes(10))) {}

  Json body(const std::string& message, bool resume = true) const {
    Json body{{"session_id", id}, {"message", message}};
    if (resume) {
      body["resume"] = true;
    }
    return body;
  }

  std::unique_ptr<EventStream> start(bool resume = true) {
    auto stream = std::make_unique<EventStream>(server.port(), body("waves?", resume));
    EXPECT_EQ(stream->status(), 200);
    return stream;
  }

  std::unique_ptr<EventStream> attach() const {
    auto stream = std::make_unique<EventStream>(server.port(), GetStream{"/api/chat/stream/" + id});
    EXPECT_EQ(stream->status(), 200);
    return stream;
  }

  // Reads `stream` until its content adds up to the answer's text before the model's pause:
  // the turn then holds everything before the pause.
  static std::vector<StreamEvent> read_to_pause(EventStream& stream) {
    std::vector<StreamEvent> events;
    while (joined_text(events, "content").size() < ANSWER_BEFORE_HOLD) {
      std::optional<StreamEvent> event = stream.next();
      if (!event) {
        ADD_FAILURE() << "the stream ended before the model's pause";
        break;
      }
      events.push_back(*event);
    }
    return events;
  }

  Json stop() const {
    auto reply = server.client().Post("/api/session/" + id + "/stop");
    EXPECT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    return Json::parse(reply->body, nullptr, false);
  }
};

// The replay of a turn paused by the model: its reasoning and its answer so far, each as one
// event, then the html state, whose append is all the stable HTML so far.
void expect_replay_before_pause(const std::vector<StreamEvent>& replay) {
  ASSERT_EQ(replay.size(), 3U);
  EXPECT_EQ(replay[0].name, "reasoning");
  EXPECT_EQ(replay[0].data["text"], REASONING);
  EXPECT_EQ(replay[1].name, "content");
  EXPECT_EQ(replay[1].data["text"], ANSWER.substr(0, ANSWER_BEFORE_HOLD));
  ASSERT_EQ(replay[2].name, "html");
  const std::string so_far = ANSWER.substr(0, ANSWER_BEFORE_HOLD);
  EXPECT_EQ(replay[2].data["append"], render::render_markdown_safe("# Waves\n\n"));
  EXPECT_EQ(replay[2].data["append"].get<std::string>() + replay[2].data["tail"].get<std::string>(),
            render::render_markdown_safe(so_far));
}

// The events of a whole turn as one connection got them: the reply once, html adding up to it.
void expect_whole_reply(const std::vector<StreamEvent>& events) {
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back().name, "done") << events.back().raw_data;
  EXPECT_EQ(joined_text(events, "reasoning"), REASONING);
  EXPECT_EQ(joined_text(events, "content"), ANSWER);
  EXPECT_EQ(shown_html(events), render::render_markdown_safe(ANSWER));
  const Json& done = events.back().data;
  EXPECT_EQ(done["response_html"], render::render_markdown_safe(ANSWER));
  EXPECT_EQ(done["reasoning"], REASONING);
  EXPECT_FALSE(done.contains("stopped"));
}

TEST_F(ResumeStreamTest, AttachingAgainReplaysTheTurnSoFarThenGoesOnLive) {
  model.push(held_reply("rest"));
  {
    const auto first = start();
    read_to_pause(*first);
    first->close();  // a reload
  }
  const auto again = attach();
  EXPECT_EQ(again->header("Content-Type"), "text/event-stream; charset=utf-8");
  std::vector<StreamEvent> events = until_html(*again);
  expect_replay_before_pause(events);
  model.release("rest");
  for (StreamEvent& event : again->rest()) {
    events.push_back(std::move(event));
  }
  expect_whole_reply(events);
  EXPECT_TRUE(again->ended_cleanly());
  // The turn was never stopped: the model connection stayed open, and the transcript holds the
  // whole answer.
  EXPECT_TRUE(model.client_closes().empty());
  const Json history = server.history(id);
  ASSERT_EQ(history.size(), 3U) << history.dump();
  EXPECT_EQ(history[2], (Json{{"role", "assistant"}, {"content", ANSWER}}));
  // Once its end was sent the turn cannot be attached to again.
  auto late = server.client().Get("/api/chat/stream/" + id);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 404);
}

TEST_F(ResumeStreamTest, ASecondAttachTakesOverFromTheFirst) {
  model.push(held_reply("rest"));
  const auto original = start();
  read_to_pause(*original);
  // A HEAD of the route attaches nothing: the original connection stays attached.
  auto head = server.client().Head("/api/chat/stream/" + id);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  while (true) {
    const std::optional<StreamEvent> still = original->next();
    ASSERT_TRUE(still) << "the HEAD took the turn over";
    if (still->comment == "keep-alive") {
      break;
    }
  }
  // Another tab, then a third: each takes the turn from the connection before it, whose stream
  // ends without done.
  const auto first = attach();
  const std::vector<StreamEvent> first_replay = until_html(*first);
  expect_replay_before_pause(first_replay);
  EXPECT_TRUE(named(original->rest(), "done").empty());
  EXPECT_TRUE(original->ended());
  const auto second = attach();
  std::vector<StreamEvent> events = until_html(*second);
  expect_replay_before_pause(events);
  EXPECT_TRUE(named(first->rest(), "done").empty());
  EXPECT_TRUE(first->ended());
  model.release("rest");
  for (StreamEvent& event : second->rest()) {
    events.push_back(std::move(event));
  }
  expect_whole_reply(events);
}

TEST_F(ResumeStreamTest, ATurnThatEndedWithNoPageAttachedIsSentWholeToTheNextOne) {
  model.push(held_reply("rest"));
  {
    const auto first = start();
    read_to_pause(*first);
  }
  model.release("rest");
  const auto deadline = std::chrono::steady_clock::now() + WAIT;
  while (server.get_json("/api/session/" + id + "/turn")["running"] == true &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(server.history(id).size(), 3U);
  const auto again = attach();
  expect_whole_reply(again->rest());
}

TEST_F(ResumeStreamTest, OnlyATurnStartedWithResumeCanBeAttachedTo) {
  const std::string no_turn(app::NO_RESUMABLE_TURN);
  const auto expect_refused = [this](const std::string& session, const std::string& error) {
    auto reply = server.client().Get("/api/chat/stream/" + session);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404);
    EXPECT_EQ(Json::parse(reply->body), (Json{{"error", error}}));
    EXPECT_EQ(reply->get_header_value("Content-Type"), "application/json");
  };
  expect_refused("no-such-session", std::string(app::UNKNOWN_SESSION));
  expect_refused(id, no_turn);
  // A streamed turn without resume runs.
  FakeStep held = testing_support::reply("Later.");
  held.hold = "prompt";
  model.push(held);
  {
    const auto stream = start(false);
    while (model.held().empty()) {
      ASSERT_TRUE(stream->next());
    }
    expect_refused(id, no_turn);
    stream->close();
  }
  // Without resume, closing the connection still stops the turn.
  EXPECT_TRUE(model.wait_for_client_closes(1, WAIT));
  expect_refused(id, no_turn);
}

TEST_F(ResumeStreamTest, ResumeMustBeABoolean) {
  for (const Json& resume : {Json("yes"), Json(1), Json::object()}) {
    SCOPED_TRACE(resume.dump());
    Json request = body("hi");
    request["resume"] = resume;
    auto reply = server.post_json("/api/chat/stream", request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(Json::parse(reply->body), (Json{{"error", "resume must be true or false"}}));
  }
  // false and null are the same as no member.
  for (const Json& resume : {Json(false), Json(nullptr)}) {
    Json request = body("hi");
    request["resume"] = resume;
    EventStream stream(server.port(), request);
    ASSERT_EQ(stream.status(), 200);
    EXPECT_EQ(stream.rest().back().name, "done");
  }
  EXPECT_EQ(model.request_count(), 2U);
  EXPECT_EQ(server.history(id).size(), 5U);
}

TEST_F(ResumeStreamTest, TheStopRouteEndsTheRunningTurnAsAStopDoes) {
  EXPECT_EQ(stop(), (Json{{"stopped", false}}));
  for (const bool resume : {true, false}) {
    SCOPED_TRACE(resume ? "with resume" : "without resume");
    const std::size_t closes = model.client_closes().size();
    model.push(held_reply("never"));
    const auto stream = start(resume);
    read_to_pause(*stream);
    // Another site can neither stop the turn nor attach to it.
    auto refused_stop = server.client().Post("/api/session/" + id + "/stop",
                                             {{"Origin", "http://evil.example"}}, "", "text/plain");
    ASSERT_TRUE(refused_stop);
    EXPECT_EQ(refused_stop->status, 403);
    auto refused_attach =
        server.client().Get("/api/chat/stream/" + id, {{"Sec-Fetch-Site", "cross-site"}});
    ASSERT_TRUE(refused_attach);
    EXPECT_EQ(refused_attach->status, 403);
    EXPECT_EQ(stop(), (Json{{"stopped", true}}));
    EXPECT_TRUE(model.wait_for_client_closes(closes + 1, WAIT));
    const std::optional<StreamEvent> done = stream->next_named("done");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->data["stopped"], true);
    EXPECT_EQ(done->data["response"], ANSWER.substr(0, ANSWER_BEFORE_HOLD));
    EXPECT_TRUE(stream->rest().empty());
    EXPECT_TRUE(stream->ended_cleanly());
    EXPECT_EQ(stop(), (Json{{"stopped", false}}));
  }
  auto unknown = server.client().Post("/api/session/no-such-session/stop");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(Json::parse(unknown->body), (Json{{"error", app::UNKNOWN_SESSION}}));
}

TEST_F(ResumeStreamTest, TheStopRouteStopsATurnWithNoPageAttached) {
  model.push(held_reply("never"));
  {
    const auto stream = start();
    read_to_pause(*stream);
  }
  EXPECT_EQ(stop(), (Json{{"stopped", true}}));
  EXPECT_TRUE(model.wait_for_client_closes(1, WAIT));
  // The session is free for the next turn.
  model.push(testing_support::reply("Next."));
  auto chat = server.post_json("/api/chat", body("again", false));
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->status, 200);
  const Json history = server.history(id);
  ASSERT_EQ(history.size(), 5U) << history.dump();
  EXPECT_EQ(history[2]["content"], ANSWER.substr(0, ANSWER_BEFORE_HOLD));
}

TEST_F(ResumeStreamTest, AStopAlsoEndsATurnWaitingForTheSession) {
  model.push(held_reply("never"));
  const auto running = start();
  read_to_pause(*running);
  auto waiting = std::make_unique<EventStream>(server.port(), body("and then?"));
  ASSERT_EQ(waiting->status(), 200);
  // A keep-alive comment: its turn has started and waits for the session.
  while (true) {
    const std::optional<StreamEvent> event = waiting->next();
    ASSERT_TRUE(event);
    if (event->comment == "keep-alive") {
      break;
    }
  }
  EXPECT_EQ(stop(), (Json{{"stopped", true}}));
  const std::optional<StreamEvent> first = running->next_named("done");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data["stopped"], true);
  const std::optional<StreamEvent> second = waiting->next_named("done");
  ASSERT_TRUE(second);
  // Nothing of it was stored.
  const Json history = server.history(id);
  EXPECT_EQ(second->data, (Json{{"response", nullptr},
                                {"response_html", ""},
                                {"content_size", first->data["content_size"]},
                                {"reasoning", ""},
                                {"usage", nullptr},
                                {"finish_reason", nullptr},
                                {"prompt_per_second", nullptr},
                                {"tokens_per_second", nullptr},
                                {"stopped", true}}));
  ASSERT_EQ(history.size(), 3U) << history.dump();
  EXPECT_EQ(history[1]["content"], "waves?");
  EXPECT_EQ(model.request_count(), 1U);
}

TEST(ResumeGrace, WithNoPageWithinTheGraceTimeTheTurnIsStopped) {
  testing_support::ServedSession served(resume_options(std::chrono::milliseconds(50)));
  FakeStep held = testing_support::reply("Too late.");
  held.hold = "prompt";
  served.model.push(held);
  {
    EventStream stream(served.server.port(),
                       {{"session_id", served.id}, {"message", "hi"}, {"resume", true}});
    ASSERT_EQ(stream.status(), 200);
    while (served.model.held().empty()) {
      ASSERT_TRUE(stream.next());
    }
  }
  // The model connection is closed once the grace time has passed with no page.
  ASSERT_TRUE(served.model.wait_for_client_closes(1, WAIT));
  auto reply = served.server.client().Get("/api/chat/stream/" + served.id);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404);
  served.model.push(testing_support::reply("Now."));
  auto chat =
      served.server.post_json("/api/chat", {{"session_id", served.id}, {"message", "again"}});
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->status, 200);
  const Json history = served.server.history(served.id);
  ASSERT_EQ(history.size(), 4U) << history.dump();
  EXPECT_EQ(history[1], (Json{{"role", "user"}, {"content", "hi"}}));
}

TEST(ResumeServerStop, StoppingTheServerEndsATurnWaitingForAPage) {
  FakeModelServer model;
  TestServerOptions options = resume_options(std::chrono::minutes(10));
  options.model_base_url = model.base_url();
  auto server = std::make_unique<TestServer>(options);
  FakeStep held = testing_support::reply("Never sent.");
  held.hold = "forever";
  model.push(held);
  {
    EventStream stream(
        server->port(),
        {{"session_id", server->create_session()}, {"message", "hi"}, {"resume", true}});
    ASSERT_EQ(stream.status(), 200);
    while (model.held().empty()) {
      ASSERT_TRUE(stream.next());
    }
  }
  // Returns only once the turn's thread has ended.
  server.reset();
  EXPECT_TRUE(model.wait_for_client_closes(1, WAIT));
}

}  // namespace
