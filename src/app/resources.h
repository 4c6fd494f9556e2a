#pragma once

// Where the program finds its packaged assets and its data folders.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace app {

// The folder that holds the program's read-only assets: the folder of the running executable
// (/proc/self/exe resolved), so the page is found wherever the program is launched from.
std::filesystem::path resource_root();

// resource_root() joined with `relative_path`, as text.
std::string resource_path(std::string_view relative_path);

// `name` made absolute against `launch_dir` with symbolic links resolved (the folder need not
// exist). Sets `error` and returns an empty path when it cannot be resolved.
std::filesystem::path resolve_data_dir(const std::filesystem::path& launch_dir,
                                       std::string_view name, std::error_code& error);

}  // namespace app
