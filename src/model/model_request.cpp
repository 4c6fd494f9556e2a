/*
 * Builds one chat request body in three parts: a head holding the model and the "messages" key, a
 * snapshot of the transcript's stored entries, and a tail with tools, tool_choice, temperature,
 * parallel_tool_calls, any streaming options and the closing brace. The constructor fixes all
 * three parts, and size(), write() and text() each join the same three in the same order.
 */
#include "model/model_request.h"

#include "model/chat_client.h"
#include "text/json.h"

namespace model {

using transcript::TextSink;
using transcript::Transcript;

ModelRequest::ModelRequest(std::string_view model, const Transcript& messages,
                           std::string_view tools_json, std::string_view tool_choice,
                           ReplyMode mode, const std::string* last_user_content)
    : m_head("{\"model\":" + text::dump_json(model) + ",\"messages\":"),
      m_entries(messages.snapshot()) {
  // The search runs from the newest entry, so only the last user message is replaced; an entry
  // whose text does not parse is passed over, since parsing without exceptions yields a value that
  // is not an object.
  if (last_user_content != nullptr) {
    // The entries after the last user message are a turn's few tool rounds.
    for (auto entry = m_entries.rbegin(); entry != m_entries.rend(); ++entry) {
      text::Json message = text::Json::parse(*entry->json, nullptr, false);
      if (message.is_object() && message.value("role", "") == "user") {
        message["content"] = *last_user_content;
        *entry = transcript::store_message(message);
        break;
      }
    }
  }
  m_tail = ",\"tools\":";
  m_tail += tools_json;
  m_tail += ",\"tool_choice\":";
  m_tail += text::dump_json(tool_choice);
  m_tail += ",\"temperature\":";
  m_tail += text::dump_json(TEMPERATURE);
  m_tail += ",\"parallel_tool_calls\":false";
  // A stream carries the server's token counts only when asked (a last chunk with `usage`).
  if (mode != ReplyMode::Whole) {
    m_tail += ",\"stream\":true,\"stream_options\":{\"include_usage\":true}";
  }
  if (mode == ReplyMode::StreamedWithProgress) {
    m_tail += ",\"return_progress\":true";
  }
  // Closes the object that m_head opened.
  m_tail += "}";
}

std::size_t ModelRequest::size() const {
  return m_head.size() + transcript::json_list_size(m_entries) + m_tail.size();
}

bool ModelRequest::write(const TextSink& sink) const {
  return transcript::write_json_list(m_entries, sink, m_head, m_tail);
}

std::string ModelRequest::text() const {
  std::string body;
  // Reserving size() first lets the body be built in a single allocation.
  body.reserve(size());
  body += m_head;
  transcript::append_json_list(body, m_entries);
  body += m_tail;
  return body;
}

}  // namespace model
