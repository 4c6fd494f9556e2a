#pragma once

// Path containment by whole components, on paths as given (nothing is resolved on disk).

#include <filesystem>
#include <optional>
#include <vector>

namespace text {

// The components of `inner` after those of `outer` (empty when they are the same path), or
// std::nullopt when `inner` does not lie inside `outer`. "/a/bc" is not inside "/a/b". Both
// paths should be normal and absolute (or both relative) for the answer to mean anything.
// Safe from any thread.
std::optional<std::vector<std::filesystem::path>> components_below(
    const std::filesystem::path& inner, const std::filesystem::path& outer);

// True when `inner` is `outer` or lies inside it, compared by whole components. Safe from any
// thread.
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace text
