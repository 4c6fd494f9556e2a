/*
 * Runs the tool calls of one model reply. For each call it takes the call's function object, reads
 * the name, decodes the arguments and writes a console line with a bounded rendering of them. It
 * then looks the name up in available_functions and runs the handler with the turn's shared
 * budget. The observer is told of the result, which goes into a tool-role message carrying the
 * call's id. A call past the per-reply limit is not run and gets a fixed result text instead.
 */
#include "agent/tool_calls.h"

#include "model/chat_client.h"

#include <utility>

namespace agent {

using model::MAX_REPLY_DEPTH;
using transcript::Message;

namespace {

// The rendering below stops appending once `out` is longer than this.
struct Rendering {
  std::string out;
  std::size_t max_bytes;
  // Strictly greater: the rendering may reach max_bytes and still go on, and once past it every
  // append step returns without adding closers.
  bool full() const { return out.size() > max_bytes; }
};

// Escapes only quote, backslash, \n, \r and \t, so a'b becomes 'a\'b'; every other byte is copied
// as it is.
void append_quoted(Rendering& rendering, std::string_view s) {
  std::string& out = rendering.out;
  out += '\'';
  for (const char c : s) {
    // Checked before each character, so a cut text has no closing quote: with max_bytes 3,
    // "abcdef" renders as 'abc and nothing more.
    if (rendering.full()) {
      return;
    }
    switch (c) {
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  out += '\'';
}

void append_value(Rendering& rendering, const text::Json& value) {
  std::string& out = rendering.out;
  if (rendering.full()) {
    return;
  }
  if (value.is_string()) {
    append_quoted(rendering, value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      // A cut inside an array or object returns before its ']' or '}', so the rendering of a cut
      // value never ends with a closer.
      if (rendering.full()) {
        return;
      }
      out += first ? "" : ", ";
      first = false;
      append_value(rendering, element);
    }
    out += ']';
  } else if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [name, element] : value.items()) {
      if (rendering.full()) {
        return;
      }
      out += first ? "" : ", ";
      first = false;
      append_quoted(rendering, name);
      out += ": ";
      append_value(rendering, element);
    }
    out += '}';
  } else if (value.is_boolean()) {
    // Booleans and null take the spellings True, False and None; numbers fall through to
    // dump_json.
    out += value.get<bool>() ? "True" : "False";
  } else if (value.is_null()) {
    out += "None";
  } else {
    out += text::dump_json(value);
  }
}

// function.arguments decoded: a text holding JSON, or an object some servers send directly.
// Missing or undecodable arguments count as an empty object.
text::Json decode_arguments(const text::Json& function) {
  const auto arguments = function.find("arguments");
  if (arguments == function.end()) {
    return text::Json::object();
  }
  // An object sent directly is returned as a copy without any depth check.
  if (arguments->is_object()) {
    return *arguments;
  }
  // Arguments nested too deeply to print or bind safely count as not decoding.
  if (arguments->is_string() && text::nesting_depth(arguments->get_ref<const std::string&>(),
                                                    MAX_REPLY_DEPTH) <= MAX_REPLY_DEPTH) {
    // With no callback and exceptions off, bad text such as "{oops" yields a discarded value
    // instead of throwing, and falls through to the empty object. Valid text that is not an
    // object, such as "[1]", is returned as it is.
    text::Json decoded =
        text::Json::parse(arguments->get_ref<const std::string&>(), nullptr, false);
    if (!decoded.is_discarded()) {
      return decoded;
    }
  }
  return text::Json::object();
}

// Gives an empty string when `object` is not an object, lacks `name`, or holds a non-text there:
// {"id": 7} gives "".
std::string text_member(const text::Json& object, const char* name) {
  if (!object.is_object()) {
    return {};
  }
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The call's function object; an empty one when the call has none.
const text::Json& function_of(const text::Json& call) {
  // A function-local static, so the reference returned stays valid after the call.
  static const text::Json NO_FUNCTION = text::Json::object();
  return call.is_object() && call.contains("function") && call["function"].is_object()
             ? call["function"]
             : NO_FUNCTION;
}

// The result text of the tool `name` called with `arguments`.
std::string call_tool(const std::string& name, const text::Json& arguments,
                      const tool::AvailableFunctions& available_functions,
                      tool::TurnBudget& budget) {
  const auto handler = available_functions.find(name);
  if (handler == available_functions.end()) {
    // An unknown name becomes the call's result text rather than an exception, so the turn goes on
    // and the model reads the error.
    return "Error: Function '" + name + "' is not recognized.";
  }
  try {
    return handler->second(arguments, budget);
  } catch (const tool::BindingError& error) {
    // Only BindingError is rewrapped, to add the tool's name; any other exception from the handler
    // passes through unchanged.
    throw tool::BindingError("the call of " + name + " does not fit the tool: " + error.what());
  }
}

}  // namespace

Message skipped_tool_call(const text::Json& call) {
  // Unlike function_of, a present "function" member is used whatever its type, and a call without
  // one is searched for "name" itself.
  const text::Json& function =
      call.is_object() && call.contains("function") ? call["function"] : call;
  return Message{{"tool_call_id", text_member(call, "id")},
                 {"role", "tool"},
                 {"name", text_member(function, "name")},
                 {"content", skipped_tool_call_result()}};
}

Message run_tool_call(const text::Json& call, const tool::AvailableFunctions& available_functions,
                      tool::TurnBudget& budget, text::Console& console,
                      const ToolObserver& observe) {
  // The console line is written before the tool runs. A BindingError thrown by call_tool leaves
  // the observer untold and no message built.
  const text::Json& function = function_of(call);
  const std::string name = text_member(function, "name");
  const text::Json arguments = decode_arguments(function);
  // The console shows only the start of a long line: the rest is never rendered.
  constexpr std::size_t SHOWN_BYTES = 4 * text::MAX_CONSOLE_LINE_CHARS;
  // The name and the arguments are each cut to SHOWN_BYTES; the argument rendering may run
  // slightly past that bound.
  console.write_line("[Agent Executing Tool]: " + name.substr(0, SHOWN_BYTES) + "(" +
                     format_arguments(arguments, SHOWN_BYTES) + ")");
  std::string result = call_tool(name, arguments, available_functions, budget);
  if (observe) {
    observe(name, arguments, result);
  }
  return Message{{"tool_call_id", text_member(call, "id")},
                 {"role", "tool"},
                 {"name", name},
                 {"content", std::move(result)}};
}

std::string format_arguments(const text::Json& arguments, std::size_t max_bytes) {
  // With the default npos bound, full() can never be true, so the whole value is rendered.
  Rendering rendering{{}, max_bytes};
  append_value(rendering, arguments);
  return std::move(rendering.out);
}

// The limit's number goes into the text, so the model is told how many calls one reply may ask
// for.
std::string skipped_tool_call_result() {
  return "Error: This tool call was not run: one reply may ask for at most " +
         std::to_string(MAX_TOOL_CALLS_PER_REPLY) + " tool calls. Ask for fewer at a time.";
}

}  // namespace agent
