// The rounds of a turn driven by a scripted model: no server, no sockets.

#include "agent/rounds.h"
#include "agent/tool_calls.h"
#include "model/chat_client.h"
#include "model/stop_signal.h"
#include "text/console.h"
#include "text/json.h"
#include "tool/catalogue.h"
#include "transcript/transcript.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using text::Json;

// Builds one tool call in the chat format. `arguments` is stored as given: the tests pass either a
// JSON string holding text (R"({"a": 2})" becomes a string) or an object, and the rounds must
// accept both.
Json call(const std::string& id, const std::string& name, const Json& arguments) {
  return Json{
      {"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
}

// An assistant message with null content and the given calls: the shape that makes run_rounds
// dispatch tools instead of ending the turn.
Json asks_for(const std::vector<Json>& calls) {
  return Json{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}};
}

// The final assistant message. Content need not be text; tests pass null and a number here to see
// how each is stored.
Json answers(const Json& content) {
  return Json{{"role", "assistant"}, {"content", content}};
}

// One turn's rounds over a transcript holding the user's message, with the model's messages
// taken from `script` in order.
struct Rounds {
  // Replies handed out one per model request, in order. `asked` counts those taken, so a test can
  // tell how many requests a turn made.
  std::vector<Json> script;
  std::size_t asked = 0;
  // Shared by the "halt" tool and run_rounds, so a tool can end the turn from inside a round.
  model::StopSignal stop;
  // One entry per call the observer was told of: name, dumped arguments, "=" and result, e.g.
  // add{"a":2,"b":3}=sum=5.
  std::vector<std::string> observed;
  transcript::Transcript messages;
  std::ostringstream out;
  text::Console console{out};
  tool::AvailableFunctions functions{
      {"add",
       [](const Json& arguments, tool::TurnBudget&) {
         // value() with a default of 0 makes missing arguments count as zero, so a call with {}
         // gives "sum=0".
         return "sum=" + std::to_string(arguments.value("a", 0) + arguments.value("b", 0));
       }},
      {"fail", [](const Json&, tool::TurnBudget&) { return std::string("Error: disk full"); }},
      {"strict",
       [](const Json& arguments, tool::TurnBudget&) -> std::string {
         if (!arguments.contains("a")) {
           // run_rounds is expected to let this escape, prefixed with the tool's name, rather than
           // store it as a result.
           throw tool::BindingError("missing argument 'a'");
         }
         return "ok";
       }},
      {"halt", [this](const Json&, tool::TurnBudget&) {
         stop.request_stop();
         return std::string("halted");
       }}};

  explicit Rounds(std::vector<Json> replies) : script(std::move(replies)) {
    // The transcript starts with the user's message, so index 1 is the model's request, then the
    // tool results, then the answer.
    messages.append(Json{{"role", "user"}, {"content", "hi"}});
  }

  std::optional<Json> run() {
    // Gives the final answer's content, or nullopt when the turn was stopped or the reply source
    // ran dry.
    return agent::run_rounds(
        messages, functions, console,
        [this]() -> std::optional<Json> {
          if (asked == script.size()) {
            return std::nullopt;  // the script ran out: the model went away
          }
          return script[asked++];
        },
        [this](const std::string& name, const Json& arguments, const std::string& result) {
          observed.push_back(name + text::dump_json(arguments) + "=" + result);
        },
        &stop);
  }

  // The contents of the stored tool results, in order.
  std::vector<std::string> results() const {
    // Collects only "tool" entries, so the user's message, the requests and the answer are left
    // out.
    std::vector<std::string> contents;
    for (const Json& entry : messages.messages()) {
      if (entry["role"] == "tool") {
        contents.push_back(entry["content"].get<std::string>());
      }
    }
    return contents;
  }
};

TEST(AgentRounds, EachToolCallIsDispatchedToItsToolAndItsResultStored) {
  struct Case {
    const char* what;
    Json call;
    std::string result;
    std::string observed;  // empty: the observer is told nothing
  };
  // A call with no "function" runs under the empty name with {} arguments and gets the
  // unknown-tool text. Text that is not JSON is treated as no arguments.
  const std::vector<Case> cases{
      {"a known tool runs", call("c1", "add", R"({"a": 2, "b": 3})"), "sum=5",
       R"(add{"a":2,"b":3}=sum=5)"},
      {"arguments sent as an object", call("c1", "add", Json{{"a", 4}}), "sum=4",
       R"(add{"a":4}=sum=4)"},
      {"arguments that are not JSON count as none", call("c1", "add", "{not json"), "sum=0",
       "add{}=sum=0"},
      {"an unknown tool gets an error text", call("c1", "nope", "{}"),
       "Error: Function 'nope' is not recognized.",
       "nope{}=Error: Function 'nope' is not recognized."},
      {"a tool's own error text reaches the model", call("c1", "fail", "{}"), "Error: disk full",
       "fail{}=Error: disk full"},
      {"a call without a function", Json{{"id", "c1"}}, "Error: Function '' is not recognized.",
       "{}=Error: Function '' is not recognized."},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    Rounds rounds({asks_for({test.call}), answers("done")});
    EXPECT_EQ(rounds.run(), Json("done"));
    EXPECT_EQ(rounds.results(), std::vector<std::string>{test.result});
    EXPECT_EQ(rounds.observed, std::vector<std::string>{test.observed});
    const std::vector<Json> stored = rounds.messages.messages();
    // Four entries: the user's message, the request, one tool result and the answer.
    ASSERT_EQ(stored.size(), 4U);
    EXPECT_EQ(stored[1]["tool_calls"], Json::array({test.call}));
    // Each result is tied back to its request by the call's id.
    EXPECT_EQ(stored[2]["tool_call_id"], test.call.value("id", ""));
    EXPECT_EQ(stored[3], answers("done"));
    // Two requests: one for the tool round and one that got the answer.
    EXPECT_EQ(rounds.asked, 2U);
  }
}

TEST(AgentRounds, ArgumentsThatDoNotFitTheToolEndTheTurnAfterTheRequest) {
  Rounds rounds({asks_for({call("c1", "strict", "{}")}), answers("never asked")});
  try {
    rounds.run();
    ADD_FAILURE() << "no error";
  } catch (const tool::BindingError& error) {
    // The rounds rethrow the tool's BindingError with the tool named in front of the tool's own
    // text.
    EXPECT_STREQ(error.what(), "the call of strict does not fit the tool: missing argument 'a'");
  }
  // The turn ends after the request is stored but before any result is stored, and "never asked"
  // is never requested.
  EXPECT_EQ(rounds.asked, 1U);
  EXPECT_EQ(rounds.messages.size(), 2U);  // the user's message and the tool request stay
  // The console line is written before the tool runs, so it appears even though the call then
  // fails.
  EXPECT_EQ(rounds.out.str(), "[Agent Executing Tool]: strict({})\n");
}

TEST(AgentRounds, TheRoundLimitEndsATurnThatOnlyCallsTools) {
  // With MAX-1 tool rounds, the answer arrives in round MAX and is returned. With MAX tool rounds,
  // the answer would need round MAX+1, so the turn fails instead.
  for (const int rounds_of_calls : {agent::MAX_TOOL_ROUNDS - 1, agent::MAX_TOOL_ROUNDS}) {
    SCOPED_TRACE(rounds_of_calls);
    std::vector<Json> script(static_cast<std::size_t>(rounds_of_calls),
                             asks_for({call("c", "add", "{}")}));
    script.push_back(answers("done"));
    Rounds rounds(script);
    if (rounds_of_calls < agent::MAX_TOOL_ROUNDS) {
      EXPECT_EQ(rounds.run(), Json("done"));
    } else {
      try {
        rounds.run();
        ADD_FAILURE() << "no error";
      } catch (const agent::TurnError& error) {
        EXPECT_EQ(error.what(),
                  "too many tool rounds (" + std::to_string(agent::MAX_TOOL_ROUNDS) + ")");
      }
    }
    // Every round that was asked for ran its call before the limit ended the turn.
    EXPECT_EQ(rounds.results().size(), static_cast<std::size_t>(rounds_of_calls));
    // In the MAX case the script holds MAX+1 replies but only MAX are taken. In the MAX-1 case all
    // MAX are taken.
    EXPECT_EQ(rounds.asked, std::min<std::size_t>(script.size(), agent::MAX_TOOL_ROUNDS));
  }
}

TEST(AgentRounds, CallsBeyondThePerReplyCapAreAnsweredWithoutRunning) {
  std::vector<Json> calls;
  const std::size_t count = agent::MAX_TOOL_CALLS_PER_REPLY + 2;
  for (std::size_t i = 0; i < count; ++i) {
    // The first call stops the turn, but only after its round. The others within the cap still
    // run.
    calls.push_back(call("c" + std::to_string(i), i == 0 ? "halt" : "add", R"({"a": 1})"));
  }
  calls.back() = call("last", "halt", "{}");  // would stop the turn, were it run
  Rounds rounds({asks_for(calls), answers("done")});
  EXPECT_EQ(rounds.run(), std::nullopt);  // the first call stopped the turn after its round
  const std::vector<Json> stored = rounds.messages.messages();
  // The user's message, the request and one result for every call, including the calls that were
  // skipped. There is no answer, because the stop ends the turn first.
  ASSERT_EQ(stored.size(), 2 + count);
  for (std::size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    const Json& result = stored[2 + i];
    EXPECT_EQ(result["tool_call_id"], calls[i]["id"]);
    EXPECT_EQ(result["name"], calls[i]["function"]["name"]);
    // Index 0 halted, indices below the cap added 1 to nothing, and the rest got the skip text
    // without running. So the final "halt" never fired.
    EXPECT_EQ(result["content"], i == 0 ? "halted"
                                 : i < agent::MAX_TOOL_CALLS_PER_REPLY
                                     ? "sum=1"
                                     : agent::skipped_tool_call_result());
  }
  // Skipped calls never reach the observer; only the calls within the cap are reported.
  EXPECT_EQ(rounds.observed.size(), agent::MAX_TOOL_CALLS_PER_REPLY);
}

TEST(AgentRounds, AStopBetweenRoundsEndsTheTurnBeforeTheNextRequest) {
  // The stop comes from the tool run in round 1: round 2 is never asked for.
  Rounds stopped({asks_for({call("c1", "halt", "{}")}), answers("never asked")});
  EXPECT_EQ(stopped.run(), std::nullopt);
  // The stop is checked before each request, so the "never asked" reply stays unused.
  EXPECT_EQ(stopped.asked, 1U);
  EXPECT_EQ(stopped.results(), std::vector<std::string>{"halted"});

  // A stop before the first round asks for nothing.
  Rounds early(std::vector<Json>{answers("never asked")});
  early.stop.request_stop();
  EXPECT_EQ(early.run(), std::nullopt);
  EXPECT_EQ(early.asked, 0U);
  EXPECT_EQ(early.messages.size(), 1U);

  // A source that has no message (a stop while it came) ends the turn too.
  Rounds gone(std::vector<Json>{asks_for({call("c1", "add", "{}")})});
  EXPECT_EQ(gone.run(), std::nullopt);
  EXPECT_EQ(gone.asked, 1U);
  // The user's message, the request and its result. Running out of replies ends the turn without
  // an error.
  EXPECT_EQ(gone.messages.size(), 3U);
}

TEST(AgentRounds, AMessageOfTheWrongShapeEndsTheTurnAndIsNotStored) {
  // Content that is a number, tool_calls that is not an array, and more calls than
  // model::MAX_TOOL_CALLS_IN_REPLY. That limit is a shape rule that raises ModelError. It is
  // separate from the per-reply cap above, which only skips the extra calls.
  const std::vector<Json> bad{
      Json{{"role", "assistant"}, {"content", 5}},
      Json{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", "add"}},
      asks_for(std::vector<Json>(model::MAX_TOOL_CALLS_IN_REPLY + 1, call("c", "add", "{}"))),
  };
  for (const Json& message : bad) {
    // Cut to 80 characters, because the third message is long.
    SCOPED_TRACE(text::dump_json(message).substr(0, 80));
    Rounds rounds(std::vector<Json>{message});
    EXPECT_THROW(rounds.run(), model::ModelError);
    // Only the user's message remains: a rejected reply is never added to the transcript.
    EXPECT_EQ(rounds.messages.size(), 1U);
    EXPECT_TRUE(rounds.observed.empty());
  }
}

TEST(AgentRounds, AnAnswerWithoutTextIsStoredAsNull) {
  for (const Json& message :
       {answers(nullptr), Json{{"role", "assistant"}}, asks_for(std::vector<Json>{})}) {
    SCOPED_TRACE(text::dump_json(message));
    Rounds rounds(std::vector<Json>{message});
    // An empty answer is a JSON null, which is not the same as nullopt: the turn ended normally.
    EXPECT_EQ(rounds.run(), Json(nullptr));
    EXPECT_EQ(rounds.messages.messages().back(), answers(nullptr));
  }
}

}  // namespace
