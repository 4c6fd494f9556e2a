#pragma once

// The tools the model may call, and the binding of a call's decoded arguments to a tool's
// parameters.

#include "text/json.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace tool {

// A call's arguments did not fit the tool: not an object, a parameter missing, or a member that
// names no parameter. The agent turn fails with what() as its description.
class BindingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The most bytes the notes saved in one turn may add up to.
inline constexpr std::size_t MAX_NOTE_BYTES_PER_TURN = std::size_t{16} << 20;

// What the tool calls of one turn may still write. The agent turn makes one for each turn and
// hands it to every call it runs; the note tool refuses a note that does not fit in it and takes
// what it wrote from it.
struct TurnBudget {
  std::size_t note_bytes_left = MAX_NOTE_BYTES_PER_TURN;
};

// The callable behind a tool: given the decoded arguments and the turn's budget, returns the text
// of the tool result. Throws BindingError when the arguments do not bind; the tool body itself
// never throws.
using ToolHandler = std::function<std::string(const text::Json& arguments, TurnBudget& budget)>;

// Tool name (the declaration's function.name) to its handler.
using AvailableFunctions = std::map<std::string, ToolHandler, std::less<>>;

// One catalogue entry: the declaration sent to the model server unchanged, and its handler.
struct ToolEntry {
  text::Json declaration;
  ToolHandler handler;
};

// The ordered list of tools, built once at start-up and read-only afterwards, so it may be read
// from any number of request threads.
class ToolCatalogue {
 public:
  explicit ToolCatalogue(std::vector<ToolEntry> entries);

  // The declarations in catalogue order, as a JSON list.
  const text::Json& tools() const { return m_tools; }
  // The serialised form of tools(), made once.
  const std::string& tools_json() const { return m_tools_json; }
  const AvailableFunctions& available_functions() const { return m_functions; }

 private:
  text::Json m_tools;
  std::string m_tools_json;
  AvailableFunctions m_functions;
};

// The parameter names of a tool declaration, in the order its function.parameters.properties
// lists them: what a call binds to, so the binding and the declaration cannot drift. Throws
// nlohmann::json::exception when the declaration has no such object. Safe from any thread.
std::vector<std::string> declared_parameters(const text::Json& declaration);

// Binds `arguments` by name to `parameters`: returns the members in parameter order. Throws
// BindingError ("arguments are not an object", "missing argument 'tags'", "unexpected argument
// 'x'") when they do not fit. Safe from any thread.
std::vector<const text::Json*> bind_arguments(const text::Json& arguments,
                                              std::span<const std::string> parameters);

// How error texts name the kind of a JSON value: "a text", "a list", "an object", "a number",
// "a boolean" or "null". Safe from any thread.
std::string kind_name(const text::Json& value);

// The program's catalogue: exactly one entry, save_note_to_disk writing under `kb_dir`.
ToolCatalogue make_tool_catalogue(const std::filesystem::path& kb_dir);

}  // namespace tool
