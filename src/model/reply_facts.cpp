/*
 * Pulls the facts besides text out of a model server's JSON replies and turns them into plain
 * values or JSON. Every numeric lookup goes through positive_number, so a missing, non-numeric,
 * infinite, zero or negative value counts as absent. A rate prefers the server's own per-second
 * figure and otherwise divides a token count by a measured duration. Prompt progress is accepted
 * only whole, and finish_reason_of reads only the first choice.
 */
#include "model/reply_facts.h"

#include <cmath>

namespace model {

namespace {

using Seconds = std::chrono::duration<double>;

// `object[name]` when it is a positive finite number.
std::optional<double> positive_number(const text::Json& object, const char* name) {
  // Timings and usage are passed as null when the server sent none, so anything that is not an
  // object gives nullopt before any lookup.
  if (!object.is_object()) {
    return std::nullopt;
  }
  const auto found = object.find(name);
  if (found == object.end() || !found->is_number()) {
    return std::nullopt;
  }
  const double value = found->get<double>();
  // NaN and infinities fail isfinite, and zero or negatives fail the second test, so a caller
  // never divides by a zero count.
  return std::isfinite(value) && value > 0 ? std::optional<double>(value) : std::nullopt;
}

// `count` tokens over `time`, or null.
text::Json per_second(std::optional<double> count,
                      const std::optional<std::chrono::steady_clock::duration>& time) {
  if (!count || !time) {
    return nullptr;
  }
  const double seconds = std::chrono::duration_cast<Seconds>(*time).count();
  // A zero or negative duration gives null rather than an infinite or negative rate.
  if (!(seconds > 0)) {
    return nullptr;
  }
  // Example: 120 tokens over 1.5 seconds gives 80 tokens a second.
  return *count / seconds;
}

text::Json rate(const text::Json& timings, const char* timed, std::optional<double> count,
                const std::optional<std::chrono::steady_clock::duration>& time) {
  // The server's figure wins even when a local count and time exist; the local division is used
  // only when that figure is absent or not positive.
  if (const std::optional<double> from_server = positive_number(timings, timed)) {
    return *from_server;
  }
  return per_second(count, time);
}

}  // namespace

std::optional<PromptProgress> prompt_progress_of(const text::Json& chunk) {
  if (!chunk.is_object()) {
    return std::nullopt;
  }
  const auto found = chunk.find("prompt_progress");
  if (found == chunk.end() || !found->is_object()) {
    return std::nullopt;
  }
  PromptProgress progress;
  // Pairs each field name with its slot so one loop checks all four; any bad field rejects the
  // whole progress instead of keeping a partial one.
  const std::pair<const char*, std::int64_t*> counts[] = {{"processed", &progress.processed},
                                                          {"total", &progress.total},
                                                          {"cache", &progress.cache},
                                                          {"time_ms", &progress.time_ms}};
  for (const auto& [name, slot] : counts) {
    const auto value = found->find(name);
    // is_number_integer rejects 1.5 and strings, and the comparison rejects negative counts.
    if (value == found->end() || !value->is_number_integer() || *value < 0) {
      return std::nullopt;
    }
    *slot = value->get<std::int64_t>();
  }
  return progress;
}

text::Json progress_json(const PromptProgress& progress) {
  return text::Json{{"processed", progress.processed},
                    {"total", progress.total},
                    {"cache", progress.cache},
                    {"time_ms", progress.time_ms}};
}

ReplyRates reply_rates(const text::Json& timings, const text::Json& usage,
                       const ReplyTimes& times) {
  // Prompt tokens are paired with the time to the first piece and completion tokens with the
  // writing time, so each rate uses its own span.
  return {rate(timings, "prompt_per_second", positive_number(usage, "prompt_tokens"),
               times.to_first_piece),
          rate(timings, "predicted_per_second", positive_number(usage, "completion_tokens"),
               times.writing)};
}

text::Json finish_reason_of(const text::Json& reply) {
  if (!reply.is_object()) {
    return nullptr;
  }
  const auto choices = reply.find("choices");
  // An empty choices array, or a first choice that is not an object, gives null.
  if (choices == reply.end() || !choices->is_array() || choices->empty() ||
      !(*choices)[0].is_object()) {
    return nullptr;
  }
  const auto reason = (*choices)[0].find("finish_reason");
  // A finish reason that is not a string gives a default-constructed, null JSON.
  return reason != (*choices)[0].end() && reason->is_string() ? *reason : text::Json();
}

}  // namespace model
