// The page keeps a few of the program's fixed values in its own files (a meta tag, a second
// check of inserted HTML). These tests read those files and hold each copy to the program's
// value, so that changing one side alone fails here; the texts it recognises in replies are
// generated from the program's constants, which these tests check too.

#include "app/routes.h"
#include "context/context_scan.h"
#include "model/chat_client.h"
#include "model/model_errors.h"
#include "model/stream_reply.h"
#include "render/sanitize.h"
#include "text/json.h"
#include "tool/note_tool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

std::string read_source(const std::string& relative) {
  std::ifstream file(std::string(STUDY_SOURCE_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(file) << relative;
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The first capture of `pattern` in `text`, or "" (with a failure) when it does not match.
std::string capture(const std::string& text, const std::string& pattern, const char* what) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(pattern))) {
    ADD_FAILURE() << "not found: " << what;
    return "";
  }
  return match[1].str();
}

// Every single-quoted string in a piece of JavaScript, in order.
std::vector<std::string> quoted_strings(const std::string& js) {
  std::vector<std::string> out;
  const std::regex quoted("'([^']*)'");
  for (auto it = std::sregex_iterator(js.begin(), js.end(), quoted); it != std::sregex_iterator();
       ++it) {
    out.push_back((*it)[1].str());
  }
  return out;
}

// A policy's directives by name, each with its sources as written.
std::map<std::string, std::string> directives(std::string_view policy) {
  std::map<std::string, std::string> out;
  std::stringstream stream{std::string(policy)};
  std::string directive;
  while (std::getline(stream, directive, ';')) {
    const auto first = directive.find_first_not_of(' ');
    if (first == std::string::npos) {
      continue;
    }
    directive = directive.substr(first);
    const auto space = directive.find(' ');
    out[directive.substr(0, space)] = space == std::string::npos ? "" : directive.substr(space + 1);
  }
  return out;
}

TEST(PageSources, MetaTagPolicyIsTheHeaderPolicyLessWhatAMetaTagCannotCarry) {
  const std::string meta = capture(
      read_source("static/index.html"),
      R"re(<meta http-equiv="Content-Security-Policy" content="([^"]*)")re", "CSP meta tag");
  std::map<std::string, std::string> header = directives(app::CONTENT_SECURITY_POLICY);
  // A meta tag cannot carry frame-ancestors (nor report-uri or sandbox): only the header can.
  ASSERT_EQ(header.erase("frame-ancestors"), 1U);
  EXPECT_EQ(directives(meta), header);
}

TEST(PageSources, PageChecksInsertedHtmlAgainstTheSanitiserLists) {
  const std::string reply = read_source("static/js/reply.js");
  const std::string map_literal =
      capture(reply, R"(const ALLOWED = new Map\(\[([\s\S]*?)\]\);)", "ALLOWED map");
  // [...[tags].map((tag) => [tag, []]), ['a', [attrs]], ['img', [attrs]]]
  const std::string bare_tags =
      capture(map_literal, R"(\.\.\.\[([^\]]*)\]\s*\.map)", "tags without attributes");
  std::map<std::string, std::set<std::string>> page;
  for (const std::string& tag : quoted_strings(bare_tags)) {
    page[tag];
  }
  const std::regex entry(R"(\[\s*'([a-z0-9]+)'\s*,\s*\[([^\]]*)\]\s*\])");
  for (auto it = std::sregex_iterator(map_literal.begin(), map_literal.end(), entry);
       it != std::sregex_iterator(); ++it) {
    for (const std::string& attr : quoted_strings((*it)[2].str())) {
      page[(*it)[1].str()].insert(attr);
    }
    page[(*it)[1].str()];
  }

  std::map<std::string, std::set<std::string>> server;
  for (const std::string_view tag : render::ALLOWED_TAGS) {
    server[std::string(tag)];
  }
  for (const render::TagAttrs& tag : render::ALLOWED_ATTRS) {
    for (const std::string_view attr : tag.attrs) {
      if (!attr.empty()) {
        server[std::string(tag.tag)].insert(std::string(attr));
      }
    }
  }
  EXPECT_EQ(page, server);

  const std::string schemes =
      capture(reply, R"(const URL_SCHEMES = new Set\(\[([^\]]*)\]\))", "URL_SCHEMES");
  std::set<std::string> server_schemes;
  for (const std::string_view scheme : render::ALLOWED_SCHEMES) {
    server_schemes.insert(std::string(scheme) + ":");
  }
  const std::vector<std::string> page_schemes = quoted_strings(schemes);
  EXPECT_EQ(std::set<std::string>(page_schemes.begin(), page_schemes.end()), server_schemes);
}

TEST(PageSources, TheSavedNoteLineIsTheOneTheNotesLinkLooksFor) {
  const std::string label = capture(read_source("static/js/notes-link.js"),
                                    R"(const SAVED_LABEL = '([^']*)';)", "SAVED_LABEL");
  EXPECT_NE(read_source("static/js/conversation.js").find("`" + label + "${"), std::string::npos)
      << label;
}

TEST(PageSources, PageReadsTheWindowTheOverflowDescriptionNames) {
  EXPECT_NE(read_source("static/js/overflow.js").find(R"re(/context window of (\d+) tokens/)re"),
            std::string::npos);
}

// The program's texts the page recognises reach it from the program's constants: the build
// writes them into js/wire_texts.js of the static folder (src/wire_texts.cpp), and no module of
// the page writes one out by hand (as the start of a quoted text).
TEST(PageSources, PageTakesTheProgramsTextsFromTheGeneratedModule) {
  const std::pair<std::string_view, std::string_view> texts[] = {
      {"UNKNOWN_SESSION", app::UNKNOWN_SESSION},
      {"THINK_OPEN", model::OPEN_THINK},
      {"THINK_CLOSE", model::CLOSE_THINK},
      {"TOOL_SUCCESS_PREFIX", tool::SUCCESS_PREFIX},
      {"NOTE_SAVED_PREFIX", tool::SAVED_PREFIX},
      {"MODEL_UNREACHABLE_PREFIX", model::UNREACHABLE_PREFIX},
      {"CONTEXT_OVERFLOW_PREFIX", model::CONTEXT_OVERFLOW_PREFIX},
      {"CONTEXT_INTRO", app::CONTEXT_INTRO},
      {"CONTEXT_ACK", app::CONTEXT_ACK},
      {"CONTEXT_NOT_SELECTED", context::NOT_SELECTED},
  };
  std::ifstream file(STUDY_BINARY_DIR "/static/js/wire_texts.js", std::ios::binary);
  ASSERT_TRUE(file) << "the built static folder has no js/wire_texts.js";
  const std::string generated{std::istreambuf_iterator<char>(file),
                              std::istreambuf_iterator<char>()};
  for (const auto& [name, value] : texts) {
    const std::string line =
        "export const " + std::string(name) + " = " + text::Json(std::string(value)).dump() + ";";
    EXPECT_NE(generated.find(line), std::string::npos) << line;
  }
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(STUDY_SOURCE_DIR) + "/static/js")) {
    const std::string name = entry.path().filename().string();
    const std::string source = read_source("static/js/" + name);
    for (const auto& [constant, value] : texts) {
      // A text with line breaks is written with \n escapes: its first line is enough.
      const std::string start(value.substr(0, value.find('\n')));
      for (const char quote : {'\'', '"'}) {
        EXPECT_EQ(source.find(quote + start), std::string::npos) << name << " copies " << constant;
      }
    }
  }
}

}  // namespace
