#include "app/render.h"

// Placeholder until the Markdown renderer lands: escaped text in <pre>.

namespace app {

std::string render_markdown_safe(std::string_view md_text) {
  if (md_text.empty()) {
    return {};
  }
  std::string out = "<pre>";
  for (const char c : md_text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  out += "</pre>";
  return out;
}

}  // namespace app
