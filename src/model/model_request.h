#pragma once

// The body of one Chat Completions request, written from a transcript's stored texts.

#include "transcript/transcript.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace model {

// How a request asks for its reply: whole, streamed, or streamed with llama.cpp's progress
// chunks while it reads the prompt ("return_progress": true, a member only llama.cpp knows: other
// servers may refuse it).
enum class ReplyMode { Whole, Streamed, StreamedWithProgress };

// The body of one request of a turn, for the transcript as it stands: model, messages, tools,
// tool_choice, temperature and parallel_tool_calls, in that order, and, when the reply is
// streamed, "stream": true and "stream_options": {"include_usage": true} last, followed by
// "return_progress": true when asked for. Every round of a
// turn sends one of these; it holds the transcript's stored texts (shared, not copied) and writes
// the body from them without assembling it. Not safe from several threads at once, but the
// transcript may grow meanwhile.
class ModelRequest {
 public:
  // `last_user_content`, when given, is sent as the content of the transcript's last user
  // message instead of its stored one (the transcript is left as it is).
  ModelRequest(std::string_view model, const transcript::Transcript& messages,
               std::string_view tools_json, std::string_view tool_choice,
               ReplyMode mode = ReplyMode::Whole, const std::string* last_user_content = nullptr);

  // Bytes of the body.
  std::size_t size() const;
  // Writes the body through `sink`; false as soon as `sink` returns false.
  bool write(const transcript::TextSink& sink) const;
  // The whole body as one text.
  std::string text() const;

 private:
  std::string m_head;  // the members before the messages
  std::vector<transcript::StoredMessage> m_entries;
  std::string m_tail;  // the members after them
};

}  // namespace model
