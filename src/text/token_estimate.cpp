/*
 * Divides a code-point count by the ratio and rounds up, so 8 characters give 3 tokens.
 */
#include "text/token_estimate.h"

#include <cmath>

namespace text {

std::size_t estimate_tokens(std::size_t characters) {
  return static_cast<std::size_t>(
      std::ceil(static_cast<double>(characters) / CHARACTERS_PER_TOKEN));
}

}  // namespace text
