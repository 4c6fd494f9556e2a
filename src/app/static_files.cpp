// GET of the page and its assets from the static folder.

#include "app/json_io.h"
#include "app/routes.h"
#include "text/path.h"

#include <httplib.h>

#include <array>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

namespace app {

namespace fs = std::filesystem;

namespace {

struct ContentType {
  std::string_view extension;
  std::string_view type;
};

constexpr std::array<ContentType, 17> CONTENT_TYPES{{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
}};

std::string_view content_type_of(const fs::path& file) {
  const std::string extension = file.extension().string();
  for (const auto& entry : CONTENT_TYPES) {
    if (extension == entry.extension) {
      return entry.type;
    }
  }
  return "application/octet-stream";
}

// The relative path a request names, or an empty path when it would lead out of the folder:
// "..", NUL bytes and backslashes are refused. httplib has already decoded %XX escapes, so
// encoded dots and slashes arrive here as the characters they stand for.
fs::path relative_request_path(std::string_view request_path) {
  if (request_path == "/" || request_path.empty()) {
    return "index.html";
  }
  fs::path relative;
  std::size_t start = 0;
  while (start <= request_path.size()) {
    std::size_t end = request_path.find('/', start);
    if (end == std::string_view::npos) {
      end = request_path.size();
    }
    const std::string_view part = request_path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == ".." || part.find('\0') != std::string_view::npos ||
        part.find('\\') != std::string_view::npos) {
      return {};
    }
    relative /= part;
  }
  return relative;
}

// The file to serve for `request_path`, symbolic links resolved; empty when there is none or
// when it lies outside `root` (which is already canonical).
fs::path find_static_file(const fs::path& root, std::string_view request_path) {
  const fs::path relative = relative_request_path(request_path);
  if (relative.empty()) {
    return {};
  }
  std::error_code error;
  fs::path file = fs::canonical(root / relative, error);
  if (error || !text::is_within(file, root) || !fs::is_regular_file(file, error)) {
    return {};
  }
  return file;
}

bool read_file(const fs::path& file, std::string& content) {
  std::ifstream in(file, std::ios::binary);
  content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

void register_static_files(RouteTable& server, const fs::path& static_dir) {
  std::error_code error;
  fs::path root = fs::canonical(static_dir, error);
  if (error) {
    root = static_dir;
  }
  server.Get(R"(/.*)", [root](const httplib::Request& req, httplib::Response& res) {
    const fs::path file = find_static_file(root, req.path);
    std::string content;
    if (file.empty() || !read_file(file, content)) {
      send_error(res, 404, "Not found");
      return;
    }
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-cache");
    res.set_header("Content-Security-Policy", std::string(CONTENT_SECURITY_POLICY));
    res.set_content(content, std::string(content_type_of(file)));
  });
}

}  // namespace app
