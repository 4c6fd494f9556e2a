#pragma once

// Where the program finds its packaged assets and its data folders.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace app {

// `relative_path` under the folder that holds the program's read-only assets, as text: the
// folder of the running executable (/proc/self/exe resolved), so the page is found wherever the
// program is launched from.
std::string resource_path(std::string_view relative_path);

// `name` made absolute against `launch_dir` with symbolic links resolved (the folder need not
// exist). Sets `error` and returns an empty path when it cannot be resolved.
std::filesystem::path resolve_data_dir(const std::filesystem::path& launch_dir,
                                       std::string_view name, std::error_code& error);

}  // namespace app
