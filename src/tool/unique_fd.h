#pragma once

// The note tool's descriptors are text::UniqueFd, shared with the notes reader.

#include "text/unique_fd.h"

namespace tool {

using UniqueFd = text::UniqueFd;

}  // namespace tool
