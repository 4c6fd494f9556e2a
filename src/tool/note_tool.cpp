#include "tool/note_tool.h"

// Placeholder until the note tool lands.

namespace tool {

text::Json note_tool_declaration() {
  return text::Json{{"type", "function"}, {"function", {{"name", "save_note_to_disk"}}}};
}

std::string save_note_to_disk(const text::Json&, const text::Json&, const text::Json&,
                              const text::Json&, const std::filesystem::path&) {
  return "Error saving file: not available yet";
}

}  // namespace tool
