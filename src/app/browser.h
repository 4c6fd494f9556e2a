#pragma once

// Opening the user's default browser on the page.

#include <chrono>
#include <string>

namespace app {

// After `delay`, on a background thread of its own, opens `url` once in the user's default
// browser: the command named by the BROWSER environment variable when it is set (its first
// entry), else xdg-open. Started with an argument vector, never through a shell; the result is
// ignored.
void open_browser_later(std::string url, std::chrono::milliseconds delay);

}  // namespace app
