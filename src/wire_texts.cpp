// Writes js/wire_texts.js of the built static folder: the texts and values of the program that
// the page must know to read its replies, taken from the program's own constants, so that the
// page never holds a copy of its own. Run by the build (cmake/StaticAssets.cmake):
//   wire_texts <output file>

#include "app/context_search.h"
#include "app/routes.h"
#include "context/context_scan.h"
#include "model/chat_client.h"
#include "model/model_errors.h"
#include "model/stream_reply.h"
#include "text/json.h"
#include "text/token_estimate.h"
#include "tool/note_tool.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

namespace {

// `export const <name> = <value>;` with the text as a JavaScript string literal (JSON's).
std::string text_export(std::string_view comment, std::string_view name, std::string_view value) {
  // The value is dumped as a JSON string, whose quotes and escapes also form a JavaScript string
  // literal. Example: the value a"b is written as "a\"b".
  return "// " + std::string(comment) + "\nexport const " + std::string(name) + " = " +
         text::Json(std::string(value)).dump() + ";\n";
}

// Numbers are written in decimal by std::to_string, so the value must fit a long long.
std::string number_export(std::string_view comment, std::string_view name, long long value) {
  return "// " + std::string(comment) + "\nexport const " + std::string(name) + " = " +
         std::to_string(value) + ";\n";
}

// Builds one JavaScript module text: a header line, then each export preceded by its own one-line
// comment.
std::string module_text() {
  std::string out =
      "// Generated at build time by wire_texts (src/wire_texts.cpp) from the program's own\n"
      "// constants; not edited by hand.\n";
  out += text_export("The 404 error of every route given a session id the program does not know.",
                     "UNKNOWN_SESSION", app::UNKNOWN_SESSION);
  out += text_export("The tag that opens a model's reasoning in its content.", "THINK_OPEN",
                     model::OPEN_THINK);
  out += text_export("The tag that ends it.", "THINK_CLOSE", model::CLOSE_THINK);
  out += text_export("How every successful tool result begins.", "TOOL_SUCCESS_PREFIX",
                     tool::SUCCESS_PREFIX);
  out += text_export("How the note tool's result begins when it saved a note (then its path).",
                     "NOTE_SAVED_PREFIX", tool::SAVED_PREFIX);
  out += text_export("How every failure to reach the model server begins.",
                     "MODEL_UNREACHABLE_PREFIX", model::UNREACHABLE_PREFIX);
  out += text_export("How the description of a turn that no longer fits the model begins.",
                     "CONTEXT_OVERFLOW_PREFIX", model::CONTEXT_OVERFLOW_PREFIX);
  out += text_export("The start of the user message a context load appends.", "CONTEXT_INTRO",
                     app::CONTEXT_INTRO);
  out +=
      text_export("The assistant message a context load appends.", "CONTEXT_ACK", app::CONTEXT_ACK);
  out += text_export("The reason a load with a choice of files gives the files it left out.",
                     "CONTEXT_NOT_SELECTED", context::NOT_SELECTED);
  // count() gives the duration's raw tick count. That count matches the "ms" in the name only
  // while DEFAULT_EXCHANGE_TIMEOUT is a millisecond duration.
  out += number_export("The longest one exchange with the model server may take, in ms.",
                       "EXCHANGE_TIMEOUT_MS", model::DEFAULT_EXCHANGE_TIMEOUT.count());
  // This export goes through Json rather than number_export, so a fractional value keeps its
  // decimal part instead of being cut to an integer.
  out +=
      "// The characters (code points) a token is estimated to take.\nexport const "
      "CHARACTERS_PER_TOKEN = " +
      text::Json(text::CHARACTERS_PER_TOKEN).dump() + ";\n";
  out += number_export("The share of the window the folder's passages of one turn may take, in %.",
                       "SEARCH_BUDGET_PERCENT", app::SEARCH_BUDGET_PERCENT);
  out += number_export("The window the search assumes when the model server does not tell it.",
                       "SEARCH_DEFAULT_WINDOW", app::DEFAULT_CONTEXT_WINDOW);
  return out;
}

}  // namespace

// Exit status 2 means wrong usage, 1 means the file could not be written, and 0 means success.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: wire_texts <output file>\n", stderr);
    return 2;
  }
  const std::string text = module_text();
  // Binary mode writes the bytes unchanged on every platform, and trunc replaces any older file.
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text;
  // Closing before the check flushes the buffer. A failure to open, to write or to flush then all
  // show in the stream state tested next.
  out.close();
  if (!out) {
    std::fprintf(stderr, "wire_texts: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
