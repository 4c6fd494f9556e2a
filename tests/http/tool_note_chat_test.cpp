// One chat turn in which the model saves a note: the file appears with the exact bytes, and the
// tool's result goes back to the model.

#include "support/fake_model_server.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using testing_support::FakeModelServer;
using testing_support::TestServer;
using testing_support::TestServerOptions;
using text::Json;

TEST(ToolNoteChat, ModelSavesANoteDuringATurn) {
  FakeModelServer model;
  TestServer server(TestServerOptions{model.base_url()});
  const std::string id = server.create_session();
  const Json arguments = {{"content", "## Mitosis\n\nOne cell becomes two.\n\n"},
                          {"filename", "cell-division.md"},
                          {"folder", "Biology"},
                          {"tags", "['cells', 'mitosis']"}};
  model.push(testing_support::tool_calls(Json::array(
      {testing_support::tool_call("call_1", "save_note_to_disk", text::dump_json(arguments))})));
  model.push(testing_support::reply("Saved it."));

  auto result = server.post_json("/api/chat", {{"session_id", id}, {"message", "save that"}});
  ASSERT_TRUE(result);
  ASSERT_EQ(result->status, 200) << result->body;
  EXPECT_EQ(Json::parse(result->body)["response"], "Saved it.");

  const auto note = server.kb_dir() / "Biology" / "cell-division.md";
  EXPECT_EQ(testing_support::read_file(note),
            "---\ncategory: Biology\ntags: [\"cells\", \"mitosis\"]\n---\n# Cell Division\n\n"
            "## Mitosis\n\nOne cell becomes two.\n");
  const std::string success = "Success: Note saved successfully to " + note.string();
  ASSERT_EQ(model.request_count(), 2U);
  const Json sent = model.requests()[1].body["messages"];
  EXPECT_EQ(sent.back(), (Json{{"tool_call_id", "call_1"},
                               {"role", "tool"},
                               {"name", "save_note_to_disk"},
                               {"content", success}}));
}

}  // namespace
