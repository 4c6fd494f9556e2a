// One chat turn in which the model saves a note: the file appears with the exact bytes, and the
// tool's result goes back to the model.

#include "agent/agent_turn.h"
#include "support/served_session.h"
#include "support/temp_dir.h"
#include "tool/note_tool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using text::Json;

// Each test starts with the fake model, the server and the session `id`.
class ToolNoteChat : public ::testing::Test, protected testing_support::ServedSession {
 protected:
  // Runs a turn on `id` in which the model calls save_note_to_disk with `arguments` once and
  // then replies; returns the tool message the model received back.
  Json save_during_a_turn(const Json& arguments);
};

Json ToolNoteChat::save_during_a_turn(const Json& arguments) {
  const std::size_t asked_before = model.request_count();
  model.push(testing_support::tool_calls(Json::array(
      {testing_support::tool_call("call_1", "save_note_to_disk", text::dump_json(arguments))})));
  model.push(testing_support::reply("Saved it."));

  auto result = server.post_json("/api/chat", {{"session_id", id}, {"message", "save that"}});
  EXPECT_TRUE(result);
  if (!result) {
    return nullptr;
  }
  EXPECT_EQ(result->status, 200) << result->body;
  EXPECT_EQ(Json::parse(result->body)["response"], "Saved it.");
  EXPECT_EQ(model.request_count(), asked_before + 2);
  return model.requests().back().body["messages"].back();
}

TEST_F(ToolNoteChat, ModelSavesANoteDuringATurn) {
  const Json sent = save_during_a_turn({{"content", "## Mitosis\n\nOne cell becomes two.\n\n"},
                                        {"filename", "cell-division.md"},
                                        {"folder", "Biology"},
                                        {"tags", "['cells', 'mitosis']"}});

  const auto note = server.kb_dir() / "Biology" / "cell-division.md";
  EXPECT_EQ(testing_support::read_file(note),
            "---\ncategory: Biology\ntags: [\"cells\", \"mitosis\"]\n---\n# Cell Division\n\n"
            "## Mitosis\n\nOne cell becomes two.\n");
  const std::string success = "Success: Note saved successfully to " + note.string();
  EXPECT_EQ(sent, (Json{{"tool_call_id", "call_1"},
                        {"role", "tool"},
                        {"name", "save_note_to_disk"},
                        {"content", success}}));
}

TEST_F(ToolNoteChat, ANoteOverTheCapIsRefusedInWordsTheModelCanActOn) {
  const Json sent =
      save_during_a_turn({{"content", std::string(tool::MAX_NOTE_CONTENT_BYTES + 1, 'x')},
                          {"filename", "huge.md"},
                          {"folder", "Biology"},
                          {"tags", Json::array()}});

  EXPECT_EQ(sent["content"],
            "Error saving file: the note is too large (1048577 bytes; the limit is 1 MiB). Save a "
            "shorter note, or split it into several");
  EXPECT_FALSE(std::filesystem::exists(server.kb_dir()));
}

// The notes of one turn share one budget across its rounds: once the next note would pass it, the
// model is told so, and the next turn has a budget of its own.
TEST_F(ToolNoteChat, TheNotesOfOneTurnShareItsBudget) {
  // Each note is its 1 MiB content and a header of about 40 bytes: 15 fit in 16 MiB, the 16th
  // does not.
  static_assert(tool::MAX_NOTE_BYTES_PER_TURN == 16 * tool::MAX_NOTE_CONTENT_BYTES);
  constexpr std::size_t NOTES = 16;
  const std::string content(tool::MAX_NOTE_CONTENT_BYTES, 'x');
  const auto call = [&](std::size_t i) {
    return testing_support::tool_call("call_" + std::to_string(i), "save_note_to_disk",
                                      text::dump_json(Json{{"content", content},
                                                           {"filename", "n" + std::to_string(i)},
                                                           {"folder", "F"},
                                                           {"tags", Json::array()}}));
  };
  Json calls = Json::array();
  for (std::size_t i = 1; i <= NOTES; ++i) {
    calls.push_back(call(i));
    if (calls.size() == tool_execution::MAX_TOOL_CALLS_PER_REPLY || i == NOTES) {
      model.push(testing_support::tool_calls(std::move(calls)));
      calls = Json::array();
    }
  }
  model.push(testing_support::reply("Saved them."));
  auto result = server.post_json("/api/chat", {{"session_id", id}, {"message", "save them"}});
  ASSERT_TRUE(result);
  ASSERT_EQ(result->status, 200) << result->body.substr(0, 300);

  const Json last_request = model.requests().back().body;
  std::vector<std::string> results;
  for (const Json& message : last_request["messages"]) {
    if (message["role"] == "tool") {
      results.push_back(message["content"]);
    }
  }
  ASSERT_EQ(results.size(), NOTES);
  for (std::size_t i = 1; i < NOTES; ++i) {
    EXPECT_EQ(results[i - 1],
              std::string(tool::SAVED_PREFIX) +
                  (server.kb_dir() / "F" / ("n" + std::to_string(i) + ".md")).string());
  }
  EXPECT_TRUE(results.back().starts_with(
      "Error saving file: the notes saved in one turn may add up to 16 MiB, and this one ("))
      << results.back();
  EXPECT_FALSE(std::filesystem::exists(server.kb_dir() / "F" / "n16.md"));

  const Json sent = save_during_a_turn(
      {{"content", content}, {"filename", "n16"}, {"folder", "F"}, {"tags", Json::array()}});
  EXPECT_EQ(sent["content"],
            std::string(tool::SAVED_PREFIX) + (server.kb_dir() / "F" / "n16.md").string());
}

}  // namespace
