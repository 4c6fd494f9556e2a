#include "tool/catalogue.h"

#include "tool/note_tool.h"

#include <array>

namespace tool {

ToolCatalogue::ToolCatalogue(std::vector<ToolEntry> entries) : m_tools(text::Json::array()) {
  for (auto& entry : entries) {
    const std::string name = entry.declaration.at("function").at("name").get<std::string>();
    m_tools.push_back(std::move(entry.declaration));
    m_functions.emplace(name, std::move(entry.handler));
  }
  m_tools_json = text::dump_json(m_tools);
}

std::vector<const text::Json*> bind_arguments(const text::Json& arguments,
                                              std::span<const std::string_view> parameters) {
  if (!arguments.is_object()) {
    throw BindingError("arguments are not an object");
  }
  for (const auto& [name, value] : arguments.items()) {
    bool known = false;
    for (const auto parameter : parameters) {
      known = known || parameter == name;
    }
    if (!known) {
      throw BindingError("unexpected argument '" + name + "'");
    }
  }
  std::vector<const text::Json*> bound;
  bound.reserve(parameters.size());
  for (const auto parameter : parameters) {
    const auto found = arguments.find(parameter);
    if (found == arguments.end()) {
      throw BindingError("missing argument '" + std::string(parameter) + "'");
    }
    bound.push_back(&*found);
  }
  return bound;
}

ToolCatalogue make_tool_catalogue(const std::filesystem::path& kb_dir) {
  static constexpr std::array<std::string_view, 4> NOTE_PARAMETERS{"content", "filename", "folder",
                                                                   "tags"};
  ToolHandler save_note = [kb_dir](const text::Json& arguments) {
    const auto bound = bind_arguments(arguments, NOTE_PARAMETERS);
    return save_note_to_disk(*bound[0], *bound[1], *bound[2], *bound[3], kb_dir);
  };
  std::vector<ToolEntry> entries;
  entries.push_back({note_tool_declaration(), std::move(save_note)});
  return ToolCatalogue(std::move(entries));
}

}  // namespace tool
