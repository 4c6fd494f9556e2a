#pragma once

// The reader of a server-sent event stream (text/event-stream), fed in whatever pieces the
// stream arrives in.

#include <functional>
#include <string>
#include <string_view>

namespace model {

// One event of the stream.
struct SseEvent {
  // The `event:` field ("message" when there was none); "error" for a non-standard `error:`
  // line, which some servers send instead of an event.
  std::string type = "message";
  // The event's `data:` lines joined by line breaks (for an `error:` line, its text).
  std::string data;
};

// Splits a stream into events: lines may be split anywhere across pieces (inside a UTF-8
// character too) and end in CRLF, LF or CR; comment lines (starting with ':') and unknown fields
// are skipped; several `data:` lines make one event; an event ends at a blank line. One reader
// per stream; not safe from several threads.
class SseReader {
 public:
  using Sink = std::function<void(const SseEvent&)>;

  // Reads the next piece of the stream, calling `sink` for every event it completes. Whatever
  // `sink` throws leaves the reader and reaches the caller.
  void feed(std::string_view piece, const Sink& sink);
  // The stream has ended: a last line without its line break is read, and an event without its
  // blank line is still delivered.
  void finish(const Sink& sink);

 private:
  // Takes the line: the first data line of an event becomes its data without a copy.
  void read_line(std::string owned, const Sink& sink);
  void dispatch(const Sink& sink);

  std::string m_line;
  // The last piece ended in CR: an LF opening the next one belongs to that line break.
  bool m_after_cr = false;
  SseEvent m_event;
  bool m_has_data = false;
};

}  // namespace model
