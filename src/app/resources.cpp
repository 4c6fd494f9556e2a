#include "app/resources.h"

namespace app {

namespace fs = std::filesystem;

namespace {

// The folder that holds the program's read-only assets: the folder of the running executable
// (/proc/self/exe resolved), so the page is found wherever the program is launched from.
fs::path resource_root() {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    return fs::current_path(error);
  }
  return exe.parent_path();
}

}  // namespace

std::string resource_path(std::string_view relative_path) {
  return (resource_root() / relative_path).string();
}

fs::path resolve_data_dir(const fs::path& launch_dir, std::string_view name,
                          std::error_code& error) {
  const fs::path absolute = fs::absolute(launch_dir / name, error);
  if (error) {
    return {};
  }
  fs::path resolved = fs::weakly_canonical(absolute, error);
  if (error) {
    return {};
  }
  return resolved;
}

}  // namespace app
