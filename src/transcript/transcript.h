#pragma once

// The transcript record: the ordered, append-only list of messages of one conversation.

#include "text/json.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace transcript {

// One transcript entry, a JSON object, so records from the model server pass through unchanged.
using Message = text::Json;

// A message as it is kept: serialised once, when it was appended, with the code-point count of
// its text `content` (0 when content is null, missing or not text).
struct StoredMessage {
  std::shared_ptr<const std::string> json;
  std::size_t content_chars = 0;
};

// Serialises `message` once for storing.
StoredMessage store_message(const Message& message);

// Writes one stored message {"role": <role>, "content": <text>} whose text is handed in pieces
// and escaped once, straight into the stored JSON text: a large text is never held twice. One
// writer per message; not safe from several threads.
class StoredMessageWriter {
 public:
  explicit StoredMessageWriter(std::string_view role);

  // Makes room for about `bytes` more bytes of text, with a little more for escapes.
  void reserve(std::size_t bytes);
  // Appends `valid_utf8` to the text. The piece must be valid UTF-8 (the caller checked it).
  void append(std::string_view valid_utf8);
  // Code points of the text so far.
  std::size_t content_chars() const { return m_chars; }
  // The message as stored; the writer is left empty.
  StoredMessage finish();

 private:
  std::string m_json;
  std::size_t m_chars = 0;
};

// A list of messages that grows by appending and is cut back only at its end (keep_first), so
// each message is serialised once when it is appended and the history reply and the model
// request are assembled from those pieces. All members are safe to call from several request
// threads: each append and each cut is atomic, and readers see the transcript before or after
// one, never half-way.
class Transcript {
 public:
  // Appends one message (serialised outside the lock).
  void append(const Message& message);
  // Appends an already stored message; lets every session share one system prompt text.
  void append(StoredMessage message);

  // Keeps the first `count` entries and drops the rest; false (nothing changed) when it holds
  // fewer than `count`.
  bool keep_first(std::size_t count);

  std::size_t size() const;
  // Sum of the code points of every text `content`.
  std::size_t total_content_size() const;

  // The entries from index `from` on (all when `from` is 0), copied under the lock. The texts
  // are shared, not copied.
  std::vector<StoredMessage> snapshot(std::size_t from = 0) const;
  // Appends the JSON list of the entries from `from` on to `out`.
  void write_json_list(std::string& out, std::size_t from = 0) const;
  // The same list, parsed back; for callers that need the records themselves.
  std::vector<Message> messages(std::size_t from = 0) const;

 private:
  // State below is protected by m_mutex.
  mutable std::mutex m_mutex;
  std::vector<StoredMessage> m_entries;
  std::size_t m_content_chars = 0;
};

// Appends the JSON list "[e1,e2,...]" of `entries` to `out`.
void append_json_list(std::string& out, const std::vector<StoredMessage>& entries);

// Takes text pieces in order; returns false to stop the writer.
using TextSink = std::function<bool(std::string_view)>;

// Bytes of the JSON list of `entries`.
std::size_t json_list_size(const std::vector<StoredMessage>& entries);

// Writes `before`, the JSON list of `entries` and `after` through `sink` without assembling
// them: short texts are gathered into blocks of up to 64 KiB, so that each piece is worth a
// socket write, and long texts are passed on as they are stored. Returns false as soon as
// `sink` does.
bool write_json_list(const std::vector<StoredMessage>& entries, const TextSink& sink,
                     std::string_view before = {}, std::string_view after = {});

}  // namespace transcript
