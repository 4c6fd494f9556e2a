// POST /api/session/import: a new session holding a dialogue the page hands in.

#include "app/json_io.h"
#include "app/routes.h"
#include "app/service.h"
#include "tool_execution/transcript.h"

#include <httplib.h>

#include <array>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace app {

namespace {

using text::Json;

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
  for (const Json& call : calls) {
    const Json* id = member(call, "id");
    const Json* function = member(call, "function");
    if (!is_text(id) || function == nullptr || !function->is_object() ||
        !is_text(member(*function, "name"))) {
      return "each tool call needs a text id and a function with a text name";
    }
    const Json* arguments = member(*function, "arguments");
    if (arguments != nullptr && !arguments->is_string()) {
      return "a tool call's arguments must be text";
    }
    call_ids.insert(id->get<std::string>());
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
  for (const auto& [key, value] : message.items()) {
    if (!is_kept_member(name, key)) {
      return "a " + name + " message has no member \"" + key + "\"";
    }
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
                                         std::vector<tool_execution::StoredMessage>& stored) {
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
    stored.push_back(tool_execution::store_message(message));
  }
  return std::nullopt;
}

}  // namespace

void register_import_route(RouteTable& server, Service& service) {
  server.Post("/api/session/import", [&service](const httplib::Request& req,
                                                httplib::Response& res) {
    const RequestBody body = read_json_body(req.get_header_value("Content-Type"), req.body);
    if (body.error) {
      send_error(res, 400, *body.error);
      return;
    }
    // The shared rule reads a body that does not parse as {}; here that would only
    // hide the real fault behind "messages must be a list".
    if (!Json::accept(req.body)) {
      send_error(res, 400, "request body is not valid JSON");
      return;
    }
    std::vector<tool_execution::StoredMessage> stored;
    if (auto error = read_messages(member(body.object, "messages"), stored)) {
      send_error(res, 400, *error);
      return;
    }
    send_json(res, 200, Json{{"session_id", service.sessions.create_session(std::move(stored))}});
  });
}

}  // namespace app
