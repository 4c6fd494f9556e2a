#pragma once

// What the model server tells of a streamed reply besides its text: how far it has read the
// prompt (llama.cpp's `prompt_progress`), how fast it read and wrote (llama.cpp's `timings`, else
// the token counts of `usage` over the clock), and how the reply ended (`finish_reason`).

#include "text/json.h"

#include <chrono>
#include <cstdint>
#include <optional>

namespace model {

// llama.cpp's progress through the prompt, as its `prompt_progress` says: the prompt's tokens
// (`total`), those taken from the cache (`cache`), those read so far, the cached ones included
// (`processed`), and the milliseconds spent reading (`time_ms`).
struct PromptProgress {
  std::int64_t processed = 0;
  std::int64_t total = 0;
  std::int64_t cache = 0;
  std::int64_t time_ms = 0;
};

// The progress a streamed chunk carries: its `prompt_progress` when that is an object with the
// four counts as whole numbers of at least 0; nullopt otherwise.
std::optional<PromptProgress> prompt_progress_of(const text::Json& chunk);

// {"processed": N, "total": N, "cache": N, "time_ms": N}: the progress event's data.
text::Json progress_json(const PromptProgress& progress);

// A streamed reply's own clock: from sending the request to its first piece of reply text, and
// from that piece to the end of the stream; nullopt when not measured (no piece came).
struct ReplyTimes {
  std::optional<std::chrono::steady_clock::duration> to_first_piece;
  std::optional<std::chrono::steady_clock::duration> writing;
};

// How fast a reply was read and written, in tokens a second; null when unknown.
struct ReplyRates {
  // The prompt read: `timings.prompt_per_second`, else `usage.prompt_tokens` over
  // `to_first_piece`.
  text::Json prompt_per_second;
  // The reply written: `timings.predicted_per_second`, else `usage.completion_tokens` over
  // `writing`.
  text::Json tokens_per_second;
};

// The rates of one reply from the server's `timings` object (null when it sent none), its
// `usage` object (null when none) and the times measured. A rate is a positive number or null:
// a count or time of zero, or one that is not a number, gives null.
ReplyRates reply_rates(const text::Json& timings, const text::Json& usage, const ReplyTimes& times);

// The finish reason of a chunk's or a reply's first choice when it is a text; null otherwise.
text::Json finish_reason_of(const text::Json& reply);

}  // namespace model
