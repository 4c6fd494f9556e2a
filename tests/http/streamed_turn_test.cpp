// The streamed turn against the streaming fake model server: every shape of stream leaves the
// transcript that the plain turn stores for the same reply, errors end the turn as errors, and
// a stop closes the connection to the model server and leaves what arrived.

#include "agent/agent_turn.h"
#include "support/fake_model_server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

using agent::StreamedTurn;
using agent::TurnEvents;
using model::ChatClient;
using model::StopSignal;
using testing_support::FakeModelServer;
using testing_support::FakeStep;
using testing_support::reply;
using testing_support::tool_call;
using text::Json;

// The tool list sent with every request. Both kinds of turn get the same text, so their request
// bodies can be compared byte for byte.
constexpr const char* TOOLS = R"([{"type":"function","function":{"name":"add"}}])";
// Upper bound for every wait in this file. A test that should finish quickly fails after 20
// seconds instead of hanging.
constexpr auto GENEROUS = std::chrono::seconds(20);

// A single static table shared by every turn. `add` counts a missing member as 0, so {"a":1} gives
// "sum=1", and the default call {"a": 2, "b": 3} gives "sum=5".
const tool::AvailableFunctions& functions() {
  static const tool::AvailableFunctions available{
      {"add", [](const Json& arguments, tool::TurnBudget&) {
         return "sum=" + std::to_string(arguments.value("a", 0) + arguments.value("b", 0));
       }}};
  return available;
}

// What a turn leaves, whichever way it ran.
struct Outcome {
  std::vector<Json> transcript;
  std::string console;
  Json response;  // the content, or {"error": text}
  // The first request's body exactly as it was sent. This lets a test check how the request was
  // serialized, not only what it means.
  std::string raw_request;
  Json usage;
};

// What the events of a streamed turn carried, as they arrived; safe from the turn's thread and
// the test's.
struct Recorder {
  // Guards the three text fields below. The turn's thread appends to them through the callbacks
  // while the test's thread reads them or waits on them.
  std::mutex mutex;
  std::condition_variable changed;
  std::string reasoning;
  std::string content;
  std::vector<std::string> tools;

  // The callbacks hold `this`, so the recorder must outlive the turn that uses them.
  TurnEvents events() {
    const auto add = [this](std::string& to, std::string_view piece) {
      {
        const std::lock_guard lock(mutex);
        to.append(piece);
      }
      // Notifies after the lock is released. `wait_for_text` rechecks its predicate, so a wake-up
      // that finds too few bytes simply waits again.
      changed.notify_all();
    };
    // The callbacks go in positional order: reasoning, content, then one per tool run. A tool run
    // is kept as name, compact arguments, "=", result, for example add{"a":2,"b":3}=sum=5. No
    // waiter depends on tool runs, so that callback does not notify.
    return TurnEvents{
        [this, add](std::string_view t) { add(reasoning, t); },
        [this, add](std::string_view t) { add(content, t); },
        [this](const std::string& name, const Json& arguments, const std::string& result) {
          const std::lock_guard lock(mutex);
          tools.push_back(name + text::dump_json(arguments) + "=" + result);
        }};
  }
  // Waits until the reasoning and content events together hold `bytes` bytes.
  bool wait_for_text(std::size_t bytes) {
    std::unique_lock lock(mutex);
    // Returns false if 20 seconds pass first. With `bytes` at 0 the predicate already holds, so it
    // returns true at once.
    return changed.wait_for(lock, GENEROUS,
                            [&] { return reasoning.size() + content.size() >= bytes; });
  }
};

// A fake model server with `steps` scripted, its client, and a transcript holding the user's
// message.
struct TurnSetup {
  FakeModelServer model;
  // Declared after `model`, so the fake server already exists when its base URL is read here.
  ChatClient client{{model.base_url(), ""}};
  transcript::Transcript messages;
  std::ostringstream out;
  // Writes into `out`, so the turn's console text can be compared as a string.
  text::Console console{out};

  // The steps are queued in order and the fake uses them one per model request. Tool rounds
  // therefore need one step per round.
  explicit TurnSetup(const std::vector<FakeStep>& steps) {
    for (const FakeStep& step : steps) {
      model.push(step);
    }
    messages.append(Json{{"role", "user"}, {"content", "add 2 and 3"}});
  }
  // Same arguments as the plain turn in `run_turn`, so the only difference between the two
  // requests is the streaming members.
  StreamedTurn stream(const TurnEvents& events, const StopSignal& stop) {
    return agent::process_agent_turn_streaming({client, TOOLS, functions(), "auto", console},
                                               messages, events, stop);
  }
};

// Runs one turn on a transcript holding the user's message, with `steps` scripted.
Outcome run_turn(const std::vector<FakeStep>& steps, bool streamed, Recorder* recorder = nullptr,
                 StreamedTurn* streamed_turn = nullptr) {
  // Each run gets a fresh fake server, with the same script and an empty request list. The plain
  // run and the streamed run then see identical conditions.
  TurnSetup setup(steps);
  Outcome outcome;
  try {
    if (streamed) {
      // Used when the caller passes no recorder, so the callbacks always point at a live object
      // during the call.
      Recorder own;
      // This stop is never requested, so the turn must run to its end. That is why `stopped` is
      // expected to be false.
      const StopSignal stop;
      StreamedTurn turn = setup.stream((recorder != nullptr ? *recorder : own).events(), stop);
      EXPECT_FALSE(turn.stopped);
      outcome.response = turn.response;
      outcome.usage = turn.usage;
      if (streamed_turn != nullptr) {
        *streamed_turn = std::move(turn);
      }
    } else {
      // The plain turn reports token counts through the pointer. The streamed turn returns them in
      // `turn.usage`.
      outcome.response =
          agent::process_agent_turn({setup.client, TOOLS, functions(), "auto", setup.console},
                                    setup.messages, &outcome.usage);
    }
  } catch (const std::exception& error) {
    // Either kind of turn that throws becomes {"error": message}. Failures then compare like
    // answers, which the failing-stream test relies on.
    outcome.response = Json{{"error", error.what()}};
  }
  // Read whether or not the turn threw, so a test can see what a failed turn left in the
  // transcript.
  outcome.transcript = setup.messages.messages();
  outcome.console = setup.out.str();
  const auto requests = setup.model.requests();
  // Only the first request is kept. It is an empty string when the turn sent nothing.
  outcome.raw_request = requests.empty() ? "" : requests.front().raw_body;
  return outcome;
}

// Takes the step by value, so the `reply(...)` passed in stays unchanged. The modified copy is
// returned.
FakeStep with(FakeStep step, const std::function<void(FakeStep&)>& change) {
  change(step);
  return step;
}

// The default arguments contain spaces. The recorder dumps them compactly, which gives the `sum`
// string in the first test.
FakeStep add_call(const char* id, const char* arguments = R"({"a": 2, "b": 3})") {
  return testing_support::tool_calls(Json::array({tool_call(id, "add", arguments)}));
}

TEST(StreamedTurn, EveryShapeOfStreamStoresWhatThePlainTurnStores) {
  struct Case {
    const char* name;
    std::vector<FakeStep> steps;
    std::string answer;
    std::string reasoning;
    std::vector<std::string> tools;
  };
  // What the recorder keeps for one run of the default `add_call`.
  const std::string sum = R"(add{"a":2,"b":3}=sum=5)";
  // Nine calls in one reply. The case expects exactly `MAX_TOOL_CALLS_PER_REPLY` records of them.
  const FakeStep nine_calls = [] {
    Json calls = Json::array();
    for (int i = 0; i < 9; ++i) {
      calls.push_back(tool_call("c" + std::to_string(i), "add", R"({"a":1})"));
    }
    return testing_support::tool_calls(calls);
  }();
  // One tool-calling step per allowed round and no answer step. The case expects an empty answer
  // and one `sum` record per round.
  std::vector<FakeStep> endless_calls(agent::MAX_TOOL_ROUNDS, add_call("loop"));
  const Case cases[] = {
      {"content one character at a time, UTF-8 included",
       {with(reply("Caf\u00e9 \U0001F600 is 5."), [](FakeStep& s) { s.piece_chars = 1; })},
       "Caf\u00e9 \U0001F600 is 5.",
       "",
       {}},
      {"written three bytes at a time, split inside lines and characters",
       {with(reply("Caf\u00e9 \U0001F600"), [](FakeStep& s) { s.write_bytes = 3; })},
       "Caf\u00e9 \U0001F600",
       "",
       {}},
      {"<think> tags in the content",
       {reply("<think>Two plus three.</think>\n\nIt is 5.")},
       "It is 5.",
       "Two plus three.",
       {}},
      {"a lone </think>",
       {reply("Two plus three.</think>It is 5.")},
       "It is 5.",
       "Two plus three.",
       {}},
      {"reasoning_content deltas",
       {with(reply("It is 5."), [](FakeStep& s) { s.reasoning = "Two plus three."; })},
       "It is 5.",
       "Two plus three.",
       {}},
      {"reasoning deltas",
       {with(reply("It is 5."),
             [](FakeStep& s) {
               s.reasoning = "Two plus three.";
               // Names the delta member "reasoning". The case before this one uses the default
               // field, "reasoning_content".
               s.reasoning_field = "reasoning";
             })},
       "It is 5.",
       "Two plus three.",
       {}},
      {"a tool call split by index, then the answer",
       {add_call("c1"), reply("It is 5.")},
       "It is 5.",
       "",
       {sum}},
      {"a whole tool call in one piece, with content",
       {with(add_call("c1"),
             [](FakeStep& s) {
               // Sends the whole call in one delta, instead of pieces joined by index.
               s.whole_tool_calls = true;
               s.content = "Adding.";
             }),
        reply("It is 5.")},
       "It is 5.",
       "",
       {sum}},
      {"parallel calls with indexes 0 and 1",
       {testing_support::tool_calls(Json::array(
            {tool_call("c1", "add", R"({"a":2,"b":3})"), tool_call("c2", "add", R"({"a":1})")})),
        reply("Done.")},
       "Done.",
       "",
       {sum, R"(add{"a":1}=sum=1)"}},
      {"an unknown tool",
       {testing_support::tool_calls(Json::array({tool_call("c1", "nope", "{}")})), reply("Sorry.")},
       "Sorry.",
       "",
       {"nope{}=Error: Function 'nope' is not recognized."}},
      {"more calls in one reply than are run",
       {nine_calls, reply("Done.")},
       "Done.",
       "",
       std::vector<std::string>(agent::MAX_TOOL_CALLS_PER_REPLY, R"(add{"a":1}=sum=1)")},
      {"the tool round limit", endless_calls, "", "",
       std::vector<std::string>(agent::MAX_TOOL_ROUNDS, sum)},
      {"a finish reason and no [DONE]",
       {with(reply("It is 5."), [](FakeStep& s) { s.stream_end = "no_done"; })},
       "It is 5.",
       "",
       {}},
      {"a plain JSON reply to a streaming request",
       {with(reply("<think>Sum.</think>It is 5."), [](FakeStep& s) { s.json_reply = true; })},
       "It is 5.",
       "Sum.",
       {}},
      {"usage in the last chunk",
       {with(reply("5"),
             [](FakeStep& s) {
               s.usage = Json{{"prompt_tokens", 9}};
             })},
       "5",
       "",
       {}},
      {"empty content", {reply("")}, "", "", {}},
      {"reasoning in a tool round and in the answer's round",
       {with(add_call("c1"), [](FakeStep& s) { s.reasoning = "Add them, keep it short."; }),
        with(reply("It is 5."), [](FakeStep& s) { s.reasoning = "PONDER again: 5."; })},
       "It is 5.",
       "Add them, keep it short.\n\nPONDER again: 5.",
       {sum}},
      {"<think> in a tool round's content, a reasoning delta in the next",
       {with(add_call("c1"), [](FakeStep& s) { s.content = "<think>Add.</think>"; }),
        with(reply("It is 5."), [](FakeStep& s) { s.reasoning = "Done."; })},
       "It is 5.",
       "Add.\n\nDone.",
       {sum}},
  };
  // Each case runs twice on a fresh server each time, first as a plain turn and then streamed. The
  // two runs must leave the same transcript, response, console text and usage.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome plain = run_turn(c.steps, false);
    Recorder recorder;
    StreamedTurn turn;
    const Outcome streamed = run_turn(c.steps, true, &recorder, &turn);
    EXPECT_EQ(streamed.transcript, plain.transcript);
    EXPECT_EQ(streamed.response, plain.response);
    EXPECT_EQ(streamed.console, plain.console);
    EXPECT_EQ(streamed.usage, plain.usage);
    // The same request with "stream" and the ask for token counts as its last members; the
    // plain request has neither.
    ASSERT_FALSE(plain.raw_request.empty());
    // Worked example: a plain body "{...}" loses its final "}" and gains the two streaming
    // members, giving "{...,"stream":true,"stream_options":{"include_usage":true}}". This holds
    // only if those members come last.
    EXPECT_EQ(streamed.raw_request,
              plain.raw_request.substr(0, plain.raw_request.size() - 1) +
                  R"(,"stream":true,"stream_options":{"include_usage":true}})");
    // The plain body must not contain "stream" anywhere, not even inside a message.
    EXPECT_EQ(plain.raw_request.find("stream"), std::string::npos);
    EXPECT_EQ(turn.answer, c.answer);
    EXPECT_EQ(turn.reasoning, c.reasoning);
    // The reasoning events, joined, read as the whole reasoning: rounds apart as well.
    if (!c.reasoning.empty()) {
      // The case gives reasoning from two rounds joined by a blank line. The events must read the
      // same when concatenated.
      EXPECT_EQ(recorder.reasoning, c.reasoning);
    }
    EXPECT_EQ(recorder.tools, c.tools);
    // The content events end with the answer (earlier rounds may have written some).
    EXPECT_TRUE(recorder.content.size() >= c.answer.size() &&
                recorder.content.compare(recorder.content.size() - c.answer.size(), c.answer.size(),
                                         c.answer) == 0)
        << recorder.content;
  }
}

// As llama.cpp and OpenAI do, the fake sends a stream's token counts only when the request asks
// for them: a chunk with no choices after the finish reason, before [DONE].
TEST(StreamedTurn, AStreamCarriesUsageOnlyWhenAskedFor) {
  FakeModelServer model;
  // A raw HTTP client posts hand-written bodies straight to the fake, without the chat client.
  httplib::Client http("127.0.0.1", model.port());
  const std::string ask = R"("stream_options":{"include_usage":true})";
  // The exact usage chunk the fake writes for the step's usage.
  const std::string usage_chunk =
      R"(data: {"id":"chatcmpl-fake","choices":[],"usage":{"prompt_tokens":7}})";
  for (const bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "asked" : "not asked");
    // Every iteration's step carries usage, so the only difference between the two iterations is
    // the ask in the request.
    model.push(with(reply("Hi."), [](FakeStep& s) { s.usage = Json{{"prompt_tokens", 7}}; }));
    const std::string body =
        std::string(R"({"messages":[],"stream":true)") + (asked ? "," + ask : std::string()) + "}";
    const auto result = http.Post("/v1/chat/completions", body, "application/json");
    ASSERT_TRUE(result);
    const std::string& events = result->body;
    const std::size_t finish = events.find(R"("finish_reason":"stop")");
    const std::size_t usage = events.find(usage_chunk);
    const std::size_t done = events.find("data: [DONE]");
    ASSERT_NE(finish, std::string::npos);
    ASSERT_NE(done, std::string::npos);
    if (asked) {
      // If the usage chunk were missing, `usage` would be `npos`, so `finish < usage` would still
      // hold but `usage < done` would fail.
      EXPECT_TRUE(finish < usage && usage < done) << events;
    } else {
      // Without the ask, "usage" must not appear in any event.
      EXPECT_EQ(events.find("usage"), std::string::npos) << events;
    }
  }
}

TEST(StreamedTurn, AStreamThatFailsEndsTheTurnAsAnError) {
  const std::string cut = model::STREAM_CUT_OFF;
  FakeStep refused;
  // Refused before any stream starts. The error text combines the status with the message from the
  // body.
  refused.status = 503;
  refused.raw_body = R"({"error":{"message":"model is loading"}})";
  struct Case {
    const char* name;
    FakeStep step;
    std::string error;
  };
  const Case cases[] = {
      {"an error status before the stream", refused,
       "the model server answered 503: model is loading"},
      {"an error object in the stream, then [DONE]",
       with(reply("It is"),
            [](FakeStep& s) {
              // An error object inside a 200 stream is reported with status 200. The error line
              // case below reports its own code, 500.
              s.stream_error = Json{{"message", "out of memory"}};
            }),
       "the model server answered 200: out of memory"},
      {"an error line",
       with(reply("It is"),
            [](FakeStep& s) { s.stream_error = R"({"code":500,"message":"context is full"})"; }),
       "the model server answered 500: context is full"},
      {"cut off in the content", with(reply("It is"), [](FakeStep& s) { s.stream_end = "cut"; }),
       cut},
      {"cut off in a tool call", with(add_call("c1"), [](FakeStep& s) { s.stream_end = "cut"; }),
       cut},
      {"ended cleanly without [DONE] or a finish reason",
       with(reply(""),
            [](FakeStep& s) {
              // Replaces the whole stream with one content chunk that has no finish reason and no
              // [DONE]. This is treated as a cut-off stream.
              s.raw_events = {"data: {\"choices\":[{\"delta\":{\"content\":\"It\"}}]}\n\n"};
            }),
       cut},
      {"an event that is not JSON",
       with(reply(""), [](FakeStep& s) { s.raw_events = {"data: {oops\n\n"}; }),
       "the model server's stream has an event that is not a JSON object: {oops"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome streamed = run_turn({c.step}, true);
    // Each case queues a single step. Every case must surface as {"error": text}.
    EXPECT_EQ(streamed.response, (Json{{"error", c.error}}));
    // Only the user's message stays: a broken reply is never stored as an answer.
    EXPECT_EQ(streamed.transcript.size(), 1U);
  }
}

TEST(StreamedTurn, TheReplyLimitAndTheDeadlineHoldForStreams) {
  // One fake server serves both cases, and each case pushes its own step.
  FakeModelServer model;
  FakeStep slow = reply("slow");
  // The gate "never" is never released, so this stream stalls after two writes until the deadline
  // ends it.
  slow.piece_hold = "never";
  slow.hold_after = 2;
  struct Case {
    FakeStep step;
    // The exchange's deadline: only the stream that never ends gets a short one, so that no
    // stream that does end races it.
    std::chrono::milliseconds deadline;
    std::string expected;
  };
  const Case cases[] = {
      {with(reply(std::string(4096, 'x')), [](FakeStep& s) { s.piece_chars = 64; }),
       std::chrono::minutes(1), "the model server's reply is larger than the limit of 2048 bytes"},
      {slow, std::chrono::milliseconds(300),
       "the model server at " + model.base_url() + " did not finish its reply within 300 ms"},
  };
  std::ostringstream out;
  text::Console console(out);
  const StopSignal stop;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.expected);
    model.push(test.step);
    model::ChatClientSettings settings{model.base_url(), ""};
    // Matches the limit named in the first case's expected message.
    settings.max_reply_bytes = 2048;
    settings.exchange_timeout = test.deadline;
    const ChatClient client(settings);
    transcript::Transcript messages;
    messages.append(Json{{"role", "user"}, {"content", "hi"}});
    try {
      agent::process_agent_turn_streaming({client, TOOLS, functions(), "auto", console}, messages,
                                          TurnEvents{}, stop);
      ADD_FAILURE() << "no error";
    } catch (const model::ModelError& error) {
      EXPECT_EQ(error.what(), test.expected);
    }
  }
}

// Waits until the fake holds a request on `gate`.
bool wait_held(const FakeModelServer& model, const std::string& gate) {
  // Polls the fake's held gates, yielding between looks, until `gate` shows up or 20 seconds pass.
  const auto deadline = std::chrono::steady_clock::now() + GENEROUS;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto held = model.held();
    if (std::find(held.begin(), held.end(), gate) != held.end()) {
      return true;
    }
    std::this_thread::yield();
  }
  return false;
}

// A stop while the model streams or while it is silent: the turn returns at once with what had
// arrived, the fake sees the connection close, and the next turn on the transcript works.
TEST(StreamedTurn, AStopClosesTheModelConnectionAndLeavesWhatArrived) {
  struct Case {
    const char* name;
    std::vector<FakeStep> steps;
    std::string gate;
    std::size_t text_before_stop;  // bytes of events to wait for before stopping
    std::vector<Json> left;        // the entries after the user's message
  };
  // The assistant entry a completed tool round stores: null content, and the call with its
  // arguments as the fake sent them.
  const Json request{{"role", "assistant"},
                     {"content", nullptr},
                     {"tool_calls", Json::array({tool_call("c1", "add", R"({"a": 2, "b": 3})")})}};
  const Json result{
      {"tool_call_id", "c1"}, {"role", "tool"}, {"name", "add"}, {"content", "sum=5"}};
  // Holds the reply on "gate" after `writes` writes, so part of it has already reached the turn.
  const auto held_after = [](FakeStep step, std::size_t writes) {
    step.piece_hold = "gate";
    step.hold_after = writes;
    return step;
  };
  FakeStep silent = reply("never sent");
  // Holds on "gate" before any of the reply is written. Nothing arrives, so nothing is stored
  // after the user's message.
  silent.hold = "gate";
  // In the first case the stop comes after 8 bytes of events, and the stored content is the 8
  // bytes "Hello wo". In the last case the stored content keeps the raw "<think>a" that had
  // arrived.
  const Case cases[] = {
      {"while the answer streams",
       {held_after(reply("Hello world, more"), 3)},
       "gate",
       8,
       {{{"role", "assistant"}, {"content", "Hello wo"}}}},
      {"while the model is silent", {silent}, "gate", 0, {}},
      {"in a tool call, after a tool round",
       {add_call("c1"), held_after(add_call("c2"), 2)},
       "gate",
       0,
       {request, result}},
      {"in the answer after a tool round",
       {add_call("c1"), held_after(reply("<think>ab</think>cd"), 3)},
       "gate",
       1,
       {request, result, {{"role", "assistant"}, {"content", "<think>a"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TurnSetup setup(c.steps);
    FakeModelServer& model = setup.model;
    Recorder recorder;
    StopSignal stop;
    // The turn runs on another thread so this thread can request the stop while the fake is
    // holding.
    auto turn =
        std::async(std::launch::async, [&] { return setup.stream(recorder.events(), stop); });
    ASSERT_TRUE(wait_held(model, c.gate));
    // Makes sure the expected text reached the callbacks, so the stop cannot come before it.
    ASSERT_TRUE(recorder.wait_for_text(c.text_before_stop));
    stop.request_stop();
    // The stop must end the turn within the wait. If the fake's hold were the only thing ending
    // it, this would time out.
    ASSERT_EQ(turn.wait_for(GENEROUS), std::future_status::ready);
    EXPECT_TRUE(turn.get().stopped);
    // The model holds its answer and the client's time-outs are minutes long, so only the stop
    // closes the connection this soon; how soon is measured by the benchmark.
    ASSERT_TRUE(model.wait_for_client_closes(1, GENEROUS));
    std::vector<Json> expected{{{"role", "user"}, {"content", "add 2 and 3"}}};
    expected.insert(expected.end(), c.left.begin(), c.left.end());
    EXPECT_EQ(setup.messages.messages(), expected);

    // The next turn on the same transcript sends what the stop left.
    model.push(reply("Again."));
    setup.messages.append(Json{{"role", "user"}, {"content", "again"}});
    const StopSignal fresh;
    const StreamedTurn next = setup.stream(TurnEvents{}, fresh);
    EXPECT_EQ(next.response, "Again.");
    // The next request carries the transcript the stop left plus the new user message.
    EXPECT_EQ(model.requests().back().body["messages"].size(), expected.size() + 1);
  }
}

TEST(StreamedTurn, AStopAskedForBeforeTheTurnSendsNothing) {
  TurnSetup setup({});
  StopSignal stop;
  // Requested before the turn starts, so the turn returns stopped without sending a request and
  // without adding anything to the transcript.
  stop.request_stop();
  EXPECT_TRUE(setup.stream(TurnEvents{}, stop).stopped);
  EXPECT_EQ(setup.model.request_count(), 0U);
  EXPECT_EQ(setup.messages.size(), 1U);
}

}  // namespace
