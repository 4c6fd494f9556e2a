// POST /api/session/import: a new session holding a dialogue the page hands in.

#include "app/json_io.h"
#include "app/routes.h"
#include "app/service.h"
#include "model/chat_client.h"
#include "transcript/transcript.h"

#include <httplib.h>

#include <array>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace app {

namespace {

using text::Json;

// An import holding more messages than this is refused: the page's longest dialogues are far
// shorter, and every stored message costs its own bookkeeping besides its text.
constexpr std::size_t MAX_IMPORT_MESSAGES = 10000;

// The members the transcript keeps for each role; anything else would reach the model server
// unchecked, so it is refused rather than dropped.
bool is_kept_member(std::string_view role, std::string_view name) {
  if (name == "role" || name == "content") {
    return true;
  }
  if (role == "assistant") {
    return name == "tool_calls";
  }
  return role == "tool" && (name == "tool_call_id" || name == "name");
}

// Reads a body without building it, counting the elements of its `messages` list, so that a
// body of a million tiny messages is refused before it is parsed into memory.
class MessageCounter : public nlohmann::json_sax<Json> {
 public:
  bool valid() const { return m_valid; }
  bool too_many() const { return m_too_many; }

  bool null() override { return element(); }
  bool boolean(bool) override { return element(); }
  bool number_integer(number_integer_t) override { return element(); }
  bool number_unsigned(number_unsigned_t) override { return element(); }
  bool number_float(number_float_t, const string_t&) override { return element(); }
  bool string(string_t&) override { return element(); }
  bool binary(binary_t&) override { return element(); }
  bool start_object(std::size_t) override { return open(false); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    m_messages_key = m_depth == 1 && name == "messages";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    m_valid = false;
    return false;
  }

 private:
  bool element() {
    if (m_depth == 2 && m_in_messages && ++m_count > MAX_IMPORT_MESSAGES) {
      m_too_many = true;
      return false;
    }
    return true;
  }
  bool open(bool array) {
    const bool counted = element();
    if (m_depth == 1) {
      m_in_messages = array && m_messages_key;
    }
    ++m_depth;
    return counted;
  }
  bool close() {
    --m_depth;
    return true;
  }

  std::size_t m_depth = 0;
  std::size_t m_count = 0;
  bool m_messages_key = false;
  bool m_in_messages = false;
  bool m_valid = true;
  bool m_too_many = false;
};

bool is_text(const Json* value) {
  return value != nullptr && value->is_string();
}

// Checks the tool calls of an assistant message and adds their ids to `call_ids`.
std::optional<std::string> check_tool_calls(const Json& calls, std::set<std::string>& call_ids) {
  if (calls.is_null()) {
    return std::nullopt;
  }
  if (!calls.is_array()) {
    return "tool_calls must be a list";
  }
  if (calls.size() > model::MAX_TOOL_CALLS_IN_REPLY) {
    return "a message holds at most " + std::to_string(model::MAX_TOOL_CALLS_IN_REPLY) +
           " tool calls";
  }
  for (const Json& call : calls) {
    const Json* id = member(call, "id");
    const Json* function = member(call, "function");
    if (!is_text(id) || function == nullptr || !function->is_object() ||
        !is_text(member(*function, "name"))) {
      return "each tool call needs a text id and a function with a text name";
    }
    // Ollama numbers each call ("index") in its replies too, and a reply's calls are kept as
    // the server sent them, so a conversation with Ollama comes back with them.
    for (const auto& [key, value] : call.items()) {
      if (key != "id" && key != "type" && key != "function" && key != "index") {
        return "a tool call has no member \"" + key + "\"";
      }
    }
    const Json* index = member(call, "index");
    if (index != nullptr && !index->is_number_unsigned()) {
      return "a tool call's index must be a whole number";
    }
    const Json* type = member(call, "type");
    if (type != nullptr &&
        !(type->is_string() && type->get_ref<const std::string&>() == "function")) {
      return "a tool call's type must be \"function\"";
    }
    for (const auto& [key, value] : function->items()) {
      if (key != "name" && key != "arguments") {
        return "a tool call's function has no member \"" + key + "\"";
      }
    }
    const Json* arguments = member(*function, "arguments");
    if (arguments != nullptr && !arguments->is_string()) {
      return "a tool call's arguments must be text";
    }
    call_ids.insert(id->get<std::string>());
  }
  return std::nullopt;
}

// The first member of `message` that a message of `role` does not have, if any.
std::optional<std::string> unexpected_member(std::string_view role, const Json& message) {
  for (const auto& [key, value] : message.items()) {
    if (!is_kept_member(role, key)) {
      return key;
    }
  }
  return std::nullopt;
}

// Why `message` cannot follow the messages before it, or nothing when it can.
std::optional<std::string> check_message(const Json& message, std::set<std::string>& call_ids) {
  if (!message.is_object()) {
    return "must be an object";
  }
  const Json* role = member(message, "role");
  if (!is_text(role)) {
    return "role must be user, assistant or tool";
  }
  const std::string& name = role->get_ref<const std::string&>();
  if (name == "system") {
    return "a system message cannot be imported (every conversation starts with its own)";
  }
  if (name != "user" && name != "assistant" && name != "tool") {
    return "role must be user, assistant or tool, not \"" + name + "\"";
  }
  if (const std::optional<std::string> key = unexpected_member(name, message)) {
    return "a " + name + " message has no member \"" + *key + "\"";
  }
  const Json* content = member(message, "content");
  if (content == nullptr || !(content->is_string() || content->is_null())) {
    return "content must be text or null";
  }
  if (name == "assistant") {
    const Json* calls = member(message, "tool_calls");
    return calls == nullptr ? std::nullopt : check_tool_calls(*calls, call_ids);
  }
  if (name == "tool") {
    const Json* id = member(message, "tool_call_id");
    if (!is_text(id) || !call_ids.contains(id->get<std::string>())) {
      return "a tool result must answer an earlier tool call (no call has its tool_call_id)";
    }
    const Json* tool_name = member(message, "name");
    if (tool_name != nullptr && !tool_name->is_string()) {
      return "a tool result's name must be text";
    }
  }
  return std::nullopt;
}

// The messages stored, or the error to refuse them with; nothing is stored before all pass.
std::optional<std::string> read_messages(const Json* list,
                                         std::vector<transcript::StoredMessage>& stored) {
  if (list == nullptr || !list->is_array()) {
    return "messages must be a list of messages";
  }
  std::set<std::string> call_ids;
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (auto error = check_message((*list)[i], call_ids)) {
      return "messages[" + std::to_string(i) + "]: " + *error;
    }
  }
  stored.reserve(list->size());
  for (const Json& message : *list) {
    stored.push_back(transcript::store_message(message));
  }
  return std::nullopt;
}

}  // namespace

void register_import_route(RouteTable& server, Service& service) {
  server.Post(
      "/api/session/import", [&service](const httplib::Request& req, httplib::Response& res) {
        MessageCounter counted;
        Json::sax_parse(req.body, &counted);
        if (counted.too_many()) {
          send_error(res, 400,
                     "messages: at most " + std::to_string(MAX_IMPORT_MESSAGES) +
                         " messages can be imported");
          return;
        }
        const RequestBody body = read_json_body(req.get_header_value("Content-Type"), req.body);
        if (body.error) {
          send_error(res, 400, *body.error);
          return;
        }
        // The shared rule reads a body that does not parse as {}; here that would only
        // hide the real fault behind "messages must be a list".
        if (!counted.valid()) {
          send_error(res, 400, "request body is not valid JSON");
          return;
        }
        std::vector<transcript::StoredMessage> stored;
        if (auto error = read_messages(member(body.object, "messages"), stored)) {
          send_error(res, 400, *error);
          return;
        }
        const std::string id = service.sessions.create_session(std::move(stored));
        if (is_truthy(member(body.object, "search"))) {
          // The folder's index is attached at the session's first turn.
          service.sessions.find(id)->searching = true;
        }
        send_json(res, 200, Json{{"session_id", id}});
      });
}

}  // namespace app
