/*
 * Joins the events of a streamed chat completion into one assistant message while passing its
 * pieces to sinks as they arrive. StreamReply::take checks each event for errors and [DONE], keeps
 * the latest usage and timings, reports progress, then splits the first choice's delta into
 * reasoning fields, content and tool calls. Content passes through ThinkSplitter, which holds back
 * text that may still be part of a think tag; tool call fragments are merged by index into an
 * ordered map. finish() must follow the last event: it throws for a stream that never completed,
 * and only then settles the splitter's provisional text. message(), take_message() and reasoning()
 * read the joined state, and answer_of runs a splitter over one whole content text.
 */
#include "model/stream_reply.h"

#include "model/chat_client.h"
#include "model/model_errors.h"
#include "text/utf8.h"

#include <algorithm>

namespace model {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

std::string_view without_leading_space(std::string_view text) {
  while (!text.empty() && is_space(text.front())) {
    text.remove_prefix(1);
  }
  return text;
}

// The length of the longest end of `text` that is a start of `tag`.
std::size_t partial_tag_at_end(std::string_view text, std::string_view tag) {
  // A complete tag is found by find, so only proper prefixes are tried, longest first; for
  // "plan</th" and "</think>" it returns 4.
  for (std::size_t length = std::min(text.size(), tag.size() - 1); length > 0; --length) {
    if (tag.substr(0, length) == text.substr(text.size() - length)) {
      return length;
    }
  }
  return 0;
}

const std::string* text_of(const text::Json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>()
                                                     : nullptr;
}

// Takes `value` into `slot` when it is the first text to arrive for it: an id, type or name is
// sent once, and a server repeating it must not make it grow.
void take_first(text::Json& slot, const text::Json& object, const char* name) {
  const std::string* value = text_of(object, name);
  // An empty text does not fill the slot, so an empty id followed by the real one still takes the
  // real one.
  if (slot.is_null() && value != nullptr && !value->empty()) {
    slot = *value;
  }
}

}  // namespace

void ThinkSplitter::mark_reasoned() {
  // Takes effect only before any content is held; once text is pending, the splitter keeps its own
  // decision.
  if (m_state == State::Start && m_pending.empty()) {
    m_reasoned = true;
  }
}

void ThinkSplitter::send_reasoning(std::string_view text, const ReplySinks& sinks) {
  if (text.empty()) {
    return;
  }
  m_reasoning.append(text);
  if (sinks.reasoning) {
    sinks.reasoning(text);
  }
}

void ThinkSplitter::send_answer(std::string_view text, const ReplySinks& sinks) {
  if (!m_answer_started) {
    // Until the answer has a non-space character, leading whitespace is cut, and a piece of only
    // whitespace is dropped.
    text = without_leading_space(text);
    m_answer_started = !text.empty();
  }
  if (text.empty()) {
    return;
  }
  m_answer.append(text);
  if (sinks.content) {
    sinks.content(text);
  }
}

void ThinkSplitter::take(std::string_view text, const ReplySinks& sinks) {
  if (m_state == State::Answer) {
    send_answer(text, sinks);
    return;
  }
  m_pending.append(text);
  if (m_state == State::Start) {
    // A reasoning delta came first, so the content is the answer as is; marking it started first
    // keeps its leading whitespace.
    if (m_reasoned) {
      m_state = State::Answer;
      m_answer_started = true;
      send_answer(std::exchange(m_pending, {}), sinks);
      return;
    }
    const std::string_view start = without_leading_space(m_pending);
    // Example: pending "  <thi" is a prefix of "<think>", so nothing is decided until more text
    // arrives.
    if (start.size() < OPEN_THINK.size() && OPEN_THINK.substr(0, start.size()) == start) {
      return;
    }
    if (start.substr(0, OPEN_THINK.size()) == OPEN_THINK) {
      m_state = State::Think;
      // Removes the leading whitespace (the size difference) together with the tag itself.
      m_pending.erase(0, m_pending.size() - start.size() + OPEN_THINK.size());
    } else {
      // Text that does not open with the tag is streamed as reasoning until a lone close tag or
      // finish settles it.
      m_state = State::Provisional;
    }
  }
  // Both Think and Provisional end at the close tag: what precedes it is reasoning and what
  // follows begins the answer.
  const std::size_t close = m_pending.find(CLOSE_THINK);
  if (close != std::string::npos) {
    send_reasoning(std::string_view(m_pending).substr(0, close), sinks);
    // Copied before the clear; send_answer then cuts the whitespace that usually follows the tag.
    const std::string rest = m_pending.substr(close + CLOSE_THINK.size());
    m_pending.clear();
    m_state = State::Answer;
    send_answer(rest, sinks);
    return;
  }
  // Example: pending "plan</thi" keeps the five characters "</thi" and sends "plan" as reasoning.
  const std::size_t kept = partial_tag_at_end(m_pending, CLOSE_THINK);
  send_reasoning(std::string_view(m_pending).substr(0, m_pending.size() - kept), sinks);
  m_pending.erase(0, m_pending.size() - kept);
}

void ThinkSplitter::finish(const ReplySinks& sinks) {
  switch (m_state) {
    case State::Start:
    case State::Provisional: {
      // No `</think>` came: all of it was the answer.
      std::string all = std::exchange(m_reasoning, {}) + std::exchange(m_pending, {});
      m_state = State::Answer;
      m_answer_started = true;
      // Moved, not appended: the whole reply may be here.
      if (!all.empty()) {
        if (sinks.content) {
          sinks.content(all);
        }
        m_answer = m_answer.empty() ? std::move(all) : m_answer + all;
      }
      break;
    }
    case State::Think:
      // No close tag came: the rest, a partial tag included, stays reasoning.
      send_reasoning(std::exchange(m_pending, {}), sinks);
      break;
    case State::Answer:
      break;
  }
}

StreamReply::StreamReply(ReplySinks sinks, int status)
    : m_sinks(std::move(sinks)), m_status(status) {}

void StreamReply::take(const SseEvent& event) {
  // An error event fails the reply even when content or [DONE] came before it.
  if (event.type == "error") {
    throw ModelError(describe_stream_error(event.data, m_status));
  }
  // Checked before parsing because the end marker is not JSON.
  if (event.data == "[DONE]") {
    m_done = true;
    return;
  }
  text::Json chunk = parse_model_json(event.data, "the model server's stream has an event");
  if (!chunk.is_object()) {
    throw ModelError("the model server's stream has an event that is not a JSON object: " +
                     text::repair_utf8(event.data.substr(0, 300)));
  }
  if (chunk.contains("error")) {
    throw ModelError(describe_stream_error(event.data, m_status));
  }
  // Replaced only when a chunk carries usage, so later chunks without it keep the earlier one.
  text::Json usage = usage_of(chunk);
  if (!usage.is_null()) {
    m_usage = std::move(usage);
  }
  const auto timings = chunk.find("timings");
  if (timings != chunk.end() && timings->is_object()) {
    m_timings = std::move(*timings);
  }
  if (m_sinks.progress) {
    if (const std::optional<PromptProgress> progress = prompt_progress_of(chunk)) {
      m_sinks.progress(*progress);
    }
  }
  const auto choices = chunk.find("choices");
  if (choices == chunk.end() || !choices->is_array() || choices->empty() ||
      !(*choices)[0].is_object()) {
    return;
  }
  text::Json& choice = (*choices)[0];
  const auto delta = choice.find("delta");
  if (delta != choice.end() && delta->is_object()) {
    take_delta(*delta);
  }
  const auto finish_reason = choice.find("finish_reason");
  // Any non-null finish reason completes the reply, but only a string one is kept.
  if (finish_reason != choice.end() && !finish_reason->is_null()) {
    m_finished = true;
    if (finish_reason->is_string()) {
      m_finish_reason = *finish_reason;
    }
  }
}

void StreamReply::take_delta(text::Json& delta) {
  // Both field names are read, so a chunk carrying both has both appended, in this order.
  for (const char* name : {"reasoning_content", "reasoning"}) {
    const std::string* reasoning = text_of(delta, name);
    if (reasoning != nullptr && !reasoning->empty()) {
      m_started = true;
      m_splitter.mark_reasoned();
      m_reasoning.append(*reasoning);
      if (m_sinks.reasoning) {
        m_sinks.reasoning(*reasoning);
      }
    }
  }
  const auto content = delta.find("content");
  if (content != delta.end() && !content->is_null()) {
    if (!content->is_string()) {
      throw ModelError("the model server's reply has content that is neither text nor null");
    }
    m_has_content = true;
    std::string& text = content->get_ref<std::string&>();
    // An empty content text marks the content present (content() gives "" rather than null)
    // without marking the reply started.
    m_started = m_started || !text.empty();
    // The splitter sees the text before it is moved out below.
    m_splitter.take(text, m_sinks);
    // The first piece is taken over, not copied: a reply may come as one event.
    if (m_content.empty()) {
      m_content = std::move(text);
    } else {
      m_content.append(text);
    }
  }
  const auto calls = delta.find("tool_calls");
  if (calls != delta.end() && !calls->is_null()) {
    if (!calls->is_array()) {
      throw ModelError("the model server's reply has tool_calls that are not a list");
    }
    // An empty tool_calls list does not count as the reply starting.
    m_started = m_started || !calls->empty();
    take_tool_calls(*calls);
  }
}

void StreamReply::take_tool_calls(const text::Json& calls) {
  for (std::size_t position = 0; position < calls.size(); ++position) {
    const text::Json& piece = calls[position];
    if (!piece.is_object()) {
      continue;
    }
    // A server that leaves out the index sends each call whole, in its place in the list.
    const auto index = piece.find("index");
    // Without indexes, calls at positions 0 and 1 become keys 0 and 1; the map keeps them in key
    // order for the message.
    const std::int64_t key = index != piece.end() && index->is_number_integer()
                                 ? index->get<std::int64_t>()
                                 : static_cast<std::int64_t>(position);
    auto found = m_calls.find(key);
    if (found == m_calls.end()) {
      // Checked as the calls arrive: a stream naming new indexes must not fill memory first.
      check_tool_call_count(m_calls.size() + 1);
      found = m_calls.emplace(key, ToolCall()).first;
    }
    ToolCall& call = found->second;
    take_first(call.id, piece, "id");
    take_first(call.type, piece, "type");
    const auto function = piece.find("function");
    if (function == piece.end() || !function->is_object()) {
      continue;
    }
    take_first(call.name, *function, "name");
    const auto arguments = function->find("arguments");
    const std::string* text = nullptr;
    if (arguments != function->end()) {
      if (arguments->is_string()) {
        text = &arguments->get_ref<const std::string&>();
        // Text arguments are fragments appended in arrival order; an object replaces any earlier
        // object.
        call.arguments.append(*text);
      } else if (arguments->is_object()) {
        call.whole_arguments = *arguments;
      }
    }
    watch_tool_call(call, text);
  }
}

void StreamReply::watch_tool_call(ToolCall& call, const std::string* arguments) {
  if (!m_sinks.tool_call) {
    return;
  }
  // The scanner is made on first sight, for the argument named in the sinks.
  if (!call.watched) {
    call.watched.emplace(m_sinks.tool_argument);
  }
  if (arguments != nullptr) {
    // Arguments are fed before the name is known, so fragments that come before the name are still
    // scanned.
    call.watched->feed(*arguments);
  }
  if (call.name.is_null()) {
    return;  // told once it has a name
  }
  const std::string& name = call.name.get_ref<const std::string&>();
  if (!call.named) {
    call.named = true;
    m_sinks.tool_call(name, std::nullopt);
  }
  std::optional<std::string> argument = call.watched->value();
  if (!argument && call.whole_arguments.is_object()) {
    const auto found = call.whole_arguments.find(m_sinks.tool_argument);
    if (found != call.whole_arguments.end() && found->is_string()) {
      argument = found->get<std::string>();
    }
  }
  // Each call is reported at most twice: once when named, once when its argument is complete.
  if (argument && !call.argument_told) {
    call.argument_told = true;
    m_sinks.tool_call(name, argument);
  }
}

void StreamReply::finish() {
  // Completeness is checked first, so a cut-off stream's provisional text is never sent as
  // content.
  if (!complete()) {
    throw ModelError(STREAM_CUT_OFF);
  }
  m_splitter.finish(m_sinks);
}

text::Json StreamReply::content() const {
  return m_has_content ? text::Json(m_content) : text::Json();
}

text::Json StreamReply::message() const {
  return message_with(content());
}

text::Json StreamReply::take_message() {
  // The content is moved out, but the content flag stays set, so content() gives "" afterwards.
  text::Json content = m_has_content ? text::Json(std::exchange(m_content, {})) : text::Json();
  return message_with(std::move(content));
}

text::Json StreamReply::message_with(text::Json content) const {
  text::Json message{{"role", "assistant"}, {"content", std::move(content)}};
  if (m_calls.empty()) {
    return message;
  }
  text::Json calls = text::Json::array();
  for (const auto& [index, call] : m_calls) {
    text::Json joined = text::Json::object();
    if (!call.id.is_null()) {
      joined["id"] = call.id;
    }
    if (!call.type.is_null()) {
      joined["type"] = call.type;
    }
    text::Json function = text::Json::object();
    if (!call.name.is_null()) {
      function["name"] = call.name;
    }
    // Object arguments are used whole when sent; otherwise the joined text is used, "" when none
    // came.
    function["arguments"] =
        call.whole_arguments.is_null() ? text::Json(call.arguments) : call.whole_arguments;
    joined["function"] = std::move(function);
    calls.push_back(std::move(joined));
  }
  message["tool_calls"] = std::move(calls);
  return message;
}

std::string StreamReply::reasoning() const {
  const std::string& in_content = m_splitter.reasoning();
  // The blank line goes between the two only when both are non-empty.
  if (m_reasoning.empty() || in_content.empty()) {
    return m_reasoning + in_content;
  }
  return m_reasoning + "\n\n" + in_content;
}

std::string describe_stream_error(std::string_view data, int status) {
  text::Json parsed = text::Json::parse(data, nullptr, false);
  // Brings the three shapes to one `{"error": ...}` object: the error object alone is wrapped, and
  // unparsable text becomes the error's text.
  if (parsed.is_object() && !parsed.contains("error")) {
    // llama.cpp's `error:` line carries the error object itself.
    parsed = text::Json{{"error", std::move(parsed)}};
  } else if (!parsed.is_object()) {
    parsed = text::Json{{"error", text::repair_utf8(data)}};
  }
  const text::Json& error = parsed["error"];
  if (error.is_object()) {
    const auto code = error.find("code");
    // A code in the HTTP status range 100 to 599 overrides the stream's status.
    if (code != error.end() && code->is_number_integer() && code->get<std::int64_t>() >= 100 &&
        code->get<std::int64_t>() <= 599) {
      status = code->get<int>();
    }
  }
  return describe_error_reply(status, text::dump_json(parsed));
}

std::string answer_of(std::string_view content) {
  ThinkSplitter splitter;
  // With empty sinks only the splitter's own answer builds up.
  const ReplySinks none;
  splitter.take(content, none);
  splitter.finish(none);
  return splitter.answer();
}

}  // namespace model
