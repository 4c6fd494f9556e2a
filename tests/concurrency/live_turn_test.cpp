// Streamed turns attached to again while they stream, and stopped while they end: what each
// connection gets adds up to the reply, with nothing lost or doubled where the replay meets the
// live events. These also run under ThreadSanitizer.

#include "render/render.h"
#include "support/event_stream.h"
#include "support/fake_model_server.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing_support::EventStream;
using testing_support::FakeModelServer;
using testing_support::FakeStep;
using testing_support::GetStream;
using testing_support::StreamEvent;
using testing_support::TestServer;
using testing_support::TestServerOptions;
using text::Json;

TestServerOptions options_for(const FakeModelServer& model) {
  TestServerOptions options{model.base_url()};
  options.chat_stream.keep_alive = std::chrono::milliseconds(100);
  options.chat_stream.resume_grace = std::chrono::minutes(10);
  return options;
}

// What one connection got of a turn so far.
struct Received {
  std::string content;
  std::string appended;  // the html events' appends
  std::string tail;      // the last html event's tail
  bool done = false;
  Json done_data;

  std::string html() const { return appended + tail; }
  // Adds `event`; returns whether it ends the turn.
  bool add(const StreamEvent& event) {
    if (event.name == "content") {
      content += event.data.at("text").get<std::string>();
    } else if (event.name == "html") {
      appended += event.data.at("append").get<std::string>();
      tail = event.data.at("tail").get<std::string>();
    } else if (event.name == "done" || event.name == "error") {
      done = event.name == "done";
      done_data = event.data;
      return true;
    }
    return false;
  }
};

// Reads at most `events` more events of `stream` into `received` (all of them when 0).
void read(EventStream& stream, Received& received, std::size_t events = 0) {
  std::size_t count = 0;
  while (std::optional<StreamEvent> event = stream.next()) {
    if (event->name.empty()) {
      continue;
    }
    if (received.add(*event) || (events > 0 && ++count == events)) {
      return;
    }
  }
}

Received read(EventStream& stream) {
  Received received;
  read(stream, received);
  return received;
}

std::string long_answer() {
  std::string answer;
  for (int i = 0; i < 60; ++i) {
    answer += "Paragraph " + std::to_string(i) + " with **some** words in it.\n\n";
  }
  return answer;
}

TEST(LiveTurns, AttachingAgainAndAgainWhileTheReplyStreamsLosesAndDoublesNothing) {
  FakeModelServer model;
  TestServer server(options_for(model));
  const std::string id = server.create_session();
  const std::string answer = long_answer();
  FakeStep step = testing_support::reply(answer);
  step.reasoning = "Hmm.";  // the answer then streams as content from its first piece
  step.piece_chars = 3;
  step.piece_delay = std::chrono::milliseconds(1);
  model.push(step);
  auto stream = std::make_unique<EventStream>(
      server.port(), Json{{"session_id", id}, {"message", "go"}, {"resume", true}});
  ASSERT_EQ(stream->status(), 200);
  Received got;              // what the connection attached now got
  bool rest_to_read = true;  // and it has not got the end
  for (std::size_t attach = 0; attach < 400; ++attach) {
    // A few events of each connection, then the next takes over (or, every third time, the
    // connection is closed first, as a reload does).
    read(*stream, got, 1 + attach % 4);
    if (got.done) {
      rest_to_read = false;
      break;
    }
    EXPECT_EQ(answer.compare(0, got.content.size(), got.content), 0) << attach;
    if (attach % 3 == 0) {
      stream->close();
      rest_to_read = false;
    }
    auto next = std::make_unique<EventStream>(server.port(), GetStream{"/api/chat/stream/" + id});
    if (next->status() != 200) {
      break;  // the end went to the connection before
    }
    stream = std::move(next);
    got = Received();
    rest_to_read = true;
  }
  if (rest_to_read) {
    read(*stream, got);
    EXPECT_TRUE(got.done) << got.done_data.dump();
  }
  if (got.done) {
    // The connection that got the end got all of the reply, once.
    EXPECT_EQ(got.content, answer);
    EXPECT_EQ(got.html(), render::render_markdown_safe(answer));
    EXPECT_EQ(got.done_data["response"], answer);
  }
  // However far each connection got, the turn was never stopped.
  const Json history = server.history(id);
  ASSERT_EQ(history.size(), 3U) << history.dump();
  EXPECT_EQ(history[2]["content"], answer);
  EXPECT_TRUE(model.client_closes().empty());
}

TEST(LiveTurns, ManyTurnsAttachedAgainAtOnceEachGetTheirWholeReply) {
  FakeModelServer model;
  TestServer server(options_for(model));
  constexpr std::size_t TURNS = 8;
  const std::string answer = long_answer();
  {
    // One streamed turn first: the first end of a chunked reply sets up a static of httplib's
    // library, in code ThreadSanitizer does not see, which it would report as a race between
    // the first streams that end at once.
    EventStream warm_up(server.port(),
                        Json{{"session_id", server.create_session()}, {"message", "hi"}});
    ASSERT_EQ(warm_up.status(), 200);
    ASSERT_TRUE(read(warm_up).done);
  }
  std::vector<std::string> ids;
  std::vector<std::unique_ptr<EventStream>> first;
  for (std::size_t i = 0; i < TURNS; ++i) {
    FakeStep step = testing_support::reply(answer);
    step.hold = "go";
    model.push(step);
    ids.push_back(server.create_session());
    first.push_back(std::make_unique<EventStream>(
        server.port(), Json{{"session_id", ids.back()}, {"message", "go"}, {"resume", true}}));
    ASSERT_EQ(first.back()->status(), 200);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (model.held().size() < TURNS && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(model.held().size(), TURNS);
  first.clear();  // every page reloads
  std::vector<std::thread> threads;
  std::atomic<std::size_t> attached{0};
  std::vector<Received> received(TURNS);
  for (std::size_t i = 0; i < TURNS; ++i) {
    threads.emplace_back([&, i] {
      EventStream again(server.port(), GetStream{"/api/chat/stream/" + ids[i]});
      const int status = again.status();
      ++attached;
      if (status == 200) {
        received[i] = read(again);
      }
    });
  }
  // Meanwhile, stops of a session with no turn and reads of the turns' state.
  threads.emplace_back([&] {
    const std::string idle = server.create_session();
    for (std::size_t i = 0; i < 50; ++i) {
      auto stop = server.client().Post("/api/session/" + idle + "/stop");
      ASSERT_TRUE(stop);
      EXPECT_EQ(stop->body, R"({"stopped":false})");
      server.get_json("/api/session/" + ids[i % TURNS] + "/turn");
    }
  });
  while (attached.load() < TURNS) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  model.release("go");
  for (auto& thread : threads) {
    thread.join();
  }
  for (std::size_t i = 0; i < TURNS; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(received[i].done) << received[i].done_data.dump();
    EXPECT_EQ(received[i].content, answer);
    EXPECT_EQ(received[i].html(), render::render_markdown_safe(answer));
  }
  EXPECT_TRUE(model.client_closes().empty());
}

TEST(LiveTurns, StopsRacingTheTurnsEndLeaveEveryStreamEnded) {
  FakeModelServer model;
  TestServer server(options_for(model));
  const std::string id = server.create_session();
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    FakeStep step = testing_support::reply(std::string(200, 'a'));
    step.piece_chars = 10;
    model.push(step);
    EventStream stream(
        server.port(),
        Json{{"session_id", id}, {"message", "m" + std::to_string(i)}, {"resume", i % 2 == 0}});
    ASSERT_EQ(stream.status(), 200);
    std::thread stopper([&] {
      auto stop = server.client().Post("/api/session/" + id + "/stop");
      ASSERT_TRUE(stop);
      EXPECT_EQ(stop->status, 200);
    });
    const Received received = read(stream);
    stopper.join();
    EXPECT_TRUE(received.done) << received.done_data.dump();
    EXPECT_TRUE(stream.rest().empty());
    EXPECT_TRUE(stream.ended_cleanly());
  }
  // Every turn is over: the session takes the next one at once.
  auto chat = server.post_json("/api/chat", {{"session_id", id}, {"message", "last"}});
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->status, 200);
}

}  // namespace
