#pragma once

// The connection's side of a live turn (live_turn.h): what the turn reports, sent to the client
// as server-sent events, paced as ChatStreamSettings says, from where the connection's
// attachment has read the turn's journal up to.

#include "text/json.h"

#include <string>
#include <string_view>

namespace httplib {
class DataSink;
}

namespace app {

class LiveTurn;
class Attachment;
struct ChatStreamSettings;

inline constexpr std::string_view EVENT_STREAM_TYPE = "text/event-stream; charset=utf-8";

// One server-sent event: its name and one line of JSON (dump_json escapes every line break).
std::string sse_event(std::string_view name, const text::Json& data);

// How a connection's stream of a turn ended.
enum class PumpEnd {
  delivered,    // the turn's last event (done or error) was sent
  client_gone,  // the client went away or a write failed
  replaced,     // another connection attached in its place
};

// Sends `turn` to the client through `sink` as `attachment` reads it, watching the client's
// socket `client_fd` (never read, written or closed here), until the turn's end is sent, the
// client goes away or another connection takes its place. Each connection renders the answer's
// HTML itself, so one that attaches late gets, after the events so far, one html event with
// all of it. Runs on the connection's thread; may throw when memory runs out.
PumpEnd pump_turn(httplib::DataSink& sink, int client_fd, LiveTurn& turn, Attachment& attachment,
                  const ChatStreamSettings& settings);

}  // namespace app
