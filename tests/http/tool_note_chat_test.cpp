// One chat turn in which the model saves a note: the file appears with the exact bytes, and the
// tool's result goes back to the model.

#include "support/served_session.h"
#include "support/temp_dir.h"
#include "tool/note_tool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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
  EXPECT_EQ(model.request_count(), 2U);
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

}  // namespace
