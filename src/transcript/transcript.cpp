#include "transcript/transcript.h"

#include "text/utf8.h"

#include <cstdint>
#include <sys/mman.h>

namespace transcript {

StoredMessage store_message(const Message& message) {
  std::size_t chars = 0;
  if (message.is_object()) {
    const auto content = message.find("content");
    if (content != message.end() && content->is_string()) {
      chars = text::count_code_points(content->get_ref<const std::string&>());
    }
  }
  std::string json = text::dump_json(message);
  // The text grew by doubling while it was written: kept as it is, a stored message could hold
  // up to twice its size for the rest of the session.
  if (json.capacity() - json.size() > json.size() / 16) {
    json.shrink_to_fit();
  }
  return {std::make_shared<const std::string>(std::move(json)), chars};
}

StoredMessageWriter::StoredMessageWriter(std::string_view role) {
  m_json = R"({"role":")";
  text::append_json_escaped(m_json, role);
  m_json += R"(","content":")";
}

void StoredMessageWriter::reserve(std::size_t bytes) {
  // Line ends are the usual escapes, one byte more each; a text that needs more grows once.
  m_json.reserve(m_json.size() + bytes + bytes / 16 + 2);
  // A large text is written into memory never touched before, and on virtual machines the
  // first touch of each 4 KiB page costs more than writing it: ask for huge pages, so that a
  // 50 MB text takes 25 such faults instead of 12,000. Only whole huge pages inside the block
  // are affected; where the kernel does not offer them this does nothing.
  constexpr std::size_t HUGE_PAGE = 2U * 1024U * 1024U;
  if (m_json.capacity() >= 4 * HUGE_PAGE) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): page alignment works on the address's value.
    const auto start = reinterpret_cast<std::uintptr_t>(m_json.data());
    const std::uintptr_t first = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const std::uintptr_t last = (start + m_json.capacity()) & ~(HUGE_PAGE - 1);
    if (last > first) {
      ::madvise(reinterpret_cast<void*>(first), last - first,  // NOLINT(performance-no-int-to-ptr)
                MADV_HUGEPAGE);
    }
  }
}

void StoredMessageWriter::append(std::string_view valid_utf8) {
  m_chars += text::count_code_points(valid_utf8);
  text::append_json_escaped(m_json, valid_utf8);
}

StoredMessage StoredMessageWriter::finish() {
  m_json += "\"}";
  StoredMessage stored{std::make_shared<const std::string>(std::move(m_json)), m_chars};
  m_json.clear();
  m_chars = 0;
  return stored;
}

void Transcript::append(const Message& message) {
  append(store_message(message));
}

void Transcript::append(StoredMessage message) {
  const std::lock_guard lock(m_mutex);
  m_content_chars += message.content_chars;
  m_entries.push_back(std::move(message));
}

bool Transcript::keep_first(std::size_t count) {
  const std::lock_guard lock(m_mutex);
  if (count > m_entries.size()) {
    return false;
  }
  for (std::size_t i = count; i < m_entries.size(); ++i) {
    m_content_chars -= m_entries[i].content_chars;
  }
  m_entries.resize(count);
  return true;
}

std::size_t Transcript::size() const {
  const std::lock_guard lock(m_mutex);
  return m_entries.size();
}

std::size_t Transcript::total_content_size() const {
  const std::lock_guard lock(m_mutex);
  return m_content_chars;
}

std::vector<StoredMessage> Transcript::snapshot(std::size_t from) const {
  const std::lock_guard lock(m_mutex);
  if (from >= m_entries.size()) {
    return {};
  }
  return {m_entries.begin() + static_cast<std::ptrdiff_t>(from), m_entries.end()};
}

void Transcript::write_json_list(std::string& out, std::size_t from) const {
  // Copy the pointers under the lock, then assemble outside it: appends never wait on a large
  // history being copied.
  append_json_list(out, snapshot(from));
}

std::vector<Message> Transcript::messages(std::size_t from) const {
  std::vector<Message> parsed;
  for (const auto& entry : snapshot(from)) {
    parsed.push_back(Message::parse(*entry.json));
  }
  return parsed;
}

void append_json_list(std::string& out, const std::vector<StoredMessage>& entries) {
  out.reserve(out.size() + json_list_size(entries));
  write_json_list(entries, [&out](std::string_view piece) {
    out += piece;
    return true;
  });
}

std::size_t json_list_size(const std::vector<StoredMessage>& entries) {
  std::size_t total = 2 + (entries.empty() ? 0 : entries.size() - 1);
  for (const auto& entry : entries) {
    total += entry.json->size();
  }
  return total;
}

bool write_json_list(const std::vector<StoredMessage>& entries, const TextSink& sink,
                     std::string_view before, std::string_view after) {
  constexpr std::size_t BLOCK = 64U * 1024U;
  std::string block(before);
  block += '[';
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) {
      block += ',';
    }
    const std::string& json = *entries[i].json;
    if (json.size() >= BLOCK) {
      if (!sink(block) || !sink(json)) {
        return false;
      }
      block.clear();
      continue;
    }
    if (block.size() + json.size() > BLOCK) {
      if (!sink(block)) {
        return false;
      }
      block.clear();
    }
    block += json;
  }
  block += ']';
  block += after;
  return sink(block);
}

}  // namespace transcript
