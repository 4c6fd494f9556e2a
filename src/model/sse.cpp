#include "model/sse.h"

namespace tool_execution {

void SseReader::feed(std::string_view piece, const Sink& sink) {
  std::size_t at = 0;
  if (m_after_cr && !piece.empty() && piece.front() == '\n') {
    at = 1;
  }
  m_after_cr = false;
  while (at < piece.size()) {
    const std::size_t end = piece.find_first_of("\r\n", at);
    if (end == std::string_view::npos) {
      m_line.append(piece.substr(at));
      return;
    }
    m_line.append(piece.substr(at, end - at));
    at = end + 1;
    if (piece[end] == '\r') {
      if (at == piece.size()) {
        m_after_cr = true;
      } else if (piece[at] == '\n') {
        ++at;
      }
    }
    // Moved out first: the sink may throw, and the reader must not read the line twice.
    std::string line = std::move(m_line);
    m_line.clear();
    read_line(std::move(line), sink);
  }
}

void SseReader::finish(const Sink& sink) {
  if (!m_line.empty()) {
    std::string line = std::move(m_line);
    m_line.clear();
    read_line(std::move(line), sink);
  }
  dispatch(sink);
}

void SseReader::read_line(std::string owned, const Sink& sink) {
  const std::string_view line = owned;
  if (line.empty()) {
    dispatch(sink);
    return;
  }
  if (line.front() == ':') {
    return;
  }
  const std::size_t colon = line.find(':');
  const std::string_view field = line.substr(0, colon);
  std::size_t value_start = colon == std::string_view::npos ? line.size() : colon + 1;
  if (value_start < line.size() && line[value_start] == ' ') {
    ++value_start;
  }
  const std::string_view value = line.substr(value_start);
  if (field == "data") {
    if (m_has_data) {
      m_event.data += '\n';
      m_event.data.append(value);
    } else {
      // A long line (a whole reply in one event) is not held twice.
      m_event.data = std::move(owned);
      m_event.data.erase(0, value_start);
    }
    m_has_data = true;
  } else if (field == "event") {
    m_event.type = value.empty() ? "message" : std::string(value);
  } else if (field == "error") {
    // Not part of the format: llama.cpp's server reports a failure this way, with no blank line
    // after it. It is delivered at once, whatever event was being read.
    SseEvent error{"error", std::string(value)};
    m_event = SseEvent();
    m_has_data = false;
    sink(error);
  }
}

void SseReader::dispatch(const Sink& sink) {
  SseEvent event = std::move(m_event);
  const bool has_data = m_has_data;
  m_event = SseEvent();
  m_has_data = false;
  if (has_data) {
    sink(event);
  }
}

}  // namespace tool_execution
