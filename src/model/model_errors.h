#pragma once

// What the model server's error replies mean, in words a user can act on.

#include <string>
#include <string_view>

namespace tool_execution {

// How the description of every reply saying the conversation is too long for the model's
// context window begins (what the page looks for to offer its ways out). When the server names
// the window, " of <N> tokens" follows; then " (the model server answered <status>: <its
// message>)".
inline constexpr std::string_view CONTEXT_OVERFLOW_PREFIX =
    "the conversation no longer fits in the model's context window";

// The start of `body` as one line of valid UTF-8, cut after 300 bytes with "...".
std::string reply_excerpt(std::string_view body);

// True when an error reply says the request does not fit the model's context window, in the
// words of llama.cpp (exceed_context_size_error, old and new wording), LM Studio, vLLM, Ollama
// or OpenAI (context_length_exceeded). `body` is the reply or the error object from a stream.
bool is_context_overflow(std::string_view body);

// The description of an error reply with `status` (also used for an error object inside a 200
// stream): CONTEXT_OVERFLOW_PREFIX... for an overflow, otherwise "the model server answered
// <status>: <message>", the message taken from {"error": {"message"}} or {"error": "..."} when
// the body has one, else an excerpt of the body. Never throws; safe from several threads.
std::string describe_error_reply(int status, std::string_view body);

}  // namespace tool_execution
