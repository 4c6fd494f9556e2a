/*
 * Compares paths one component at a time. components_below walks `outer` against the front of
 * `inner`, and is_within only asks whether that walk succeeded.
 */
#include "text/path.h"

namespace text {

namespace fs = std::filesystem;

std::optional<std::vector<fs::path>> components_below(const fs::path& inner,
                                                      const fs::path& outer) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) {
      return std::nullopt;
    }
  }
  // All of `outer` matched, so what is left of `inner` is the part below it, and it is empty for
  // the same path.
  return std::vector<fs::path>(i, inner.end());
}

bool is_within(const fs::path& inner, const fs::path& outer) {
  return components_below(inner, outer).has_value();
}

}  // namespace text
