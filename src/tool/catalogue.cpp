/*
 * Builds the list of tools offered to the model and binds a call's JSON arguments to a handler's
 * parameters. ToolCatalogue keeps the declarations in one JSON array, serialized once, and maps
 * each function name to its handler. make_tool_catalogue sets up the note tool. Its handler takes
 * the parameter names from the declaration, and bind_arguments checks each call against them and
 * returns pointers in that order.
 */
#include "tool/catalogue.h"

#include "tool/note_tool.h"

namespace tool {

ToolCatalogue::ToolCatalogue(std::vector<ToolEntry> entries) : m_tools(text::Json::array()) {
  for (auto& entry : entries) {
    // The name is read before the declaration is moved away. at() throws when the declaration has
    // no function name. With a duplicate name, emplace keeps the first handler while both
    // declarations stay in the array.
    const std::string name = entry.declaration.at("function").at("name").get<std::string>();
    m_tools.push_back(std::move(entry.declaration));
    m_functions.emplace(name, std::move(entry.handler));
  }
  m_tools_json = text::dump_json(m_tools);
}

// The names come in the order the properties object yields its keys, and handlers index the bound
// arguments by that position.
std::vector<std::string> declared_parameters(const text::Json& declaration) {
  std::vector<std::string> names;
  for (const auto& [name, property] :
       declaration.at("function").at("parameters").at("properties").items()) {
    names.push_back(name);
  }
  return names;
}

std::vector<const text::Json*> bind_arguments(const text::Json& arguments,
                                              std::span<const std::string> parameters) {
  if (!arguments.is_object()) {
    throw BindingError("arguments are not an object");
  }
  // Unknown names are rejected before missing ones, so an extra argument is reported even when a
  // required one is also absent.
  for (const auto& [name, value] : arguments.items()) {
    bool known = false;
    for (const auto& parameter : parameters) {
      known = known || parameter == name;
    }
    if (!known) {
      throw BindingError("unexpected argument '" + name + "'");
    }
  }
  std::vector<const text::Json*> bound;
  bound.reserve(parameters.size());
  for (const auto& parameter : parameters) {
    const auto found = arguments.find(parameter);
    if (found == arguments.end()) {
      throw BindingError("missing argument '" + parameter + "'");
    }
    // These pointers point into `arguments` and stay valid only while it lives unchanged.
    bound.push_back(&*found);
  }
  return bound;
}

std::string kind_name(const text::Json& value) {
  switch (value.type()) {
    case text::Json::value_t::null:
      return "null";
    case text::Json::value_t::boolean:
      return "a boolean";
    case text::Json::value_t::string:
      return "a text";
    case text::Json::value_t::array:
      return "a list";
    case text::Json::value_t::object:
      return "an object";
    case text::Json::value_t::number_integer:
    case text::Json::value_t::number_unsigned:
    case text::Json::value_t::number_float:
      return "a number";
    default:
      return "an unknown value";
  }
}

ToolCatalogue make_tool_catalogue(const std::filesystem::path& kb_dir) {
  text::Json declaration = note_tool_declaration();
  // content, filename, folder, tags: the order save_note_to_disk takes them in.
  ToolHandler save_note = [kb_dir, parameters = declared_parameters(declaration)](
                              const text::Json& arguments, TurnBudget& budget) {
    // bound[0] to bound[3] follow the declared parameter order captured above.
    const auto bound = bind_arguments(arguments, parameters);
    return save_note_to_disk(*bound[0], *bound[1], *bound[2], *bound[3], kb_dir, budget);
  };
  std::vector<ToolEntry> entries;
  entries.push_back({std::move(declaration), std::move(save_note)});
  return ToolCatalogue(std::move(entries));
}

}  // namespace tool
