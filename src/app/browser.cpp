/*
 * Opens a URL in the user's browser from a detached thread. The command is read from the
 * environment at the time of the call; the thread then sleeps for the delay, spawns the command
 * with the URL as its only argument and waits for it to exit.
 */
#include "app/browser.h"

#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace app {

namespace {

std::string browser_command() {
  // getenv is read once, on this thread, before anything else could change the environment.
  const char* configured = std::getenv("BROWSER");  // NOLINT(concurrency-mt-unsafe)
  std::string command = configured == nullptr ? "" : configured;
  // Only the text before the first ':' is kept: "firefox:chromium" gives "firefox". An unset or
  // empty value, or one starting with ':', gives xdg-open.
  command = command.substr(0, command.find(':'));
  return command.empty() ? "xdg-open" : command;
}

void open_browser(const std::string& command, const std::string& url) {
  std::vector<char*> argv{const_cast<char*>(command.c_str()), const_cast<char*>(url.c_str()),
                          nullptr};
  pid_t pid = 0;
  // posix_spawnp searches PATH; waitpid reaps the child. A failed spawn is ignored.
  if (posix_spawnp(&pid, command.c_str(), nullptr, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
}

}  // namespace

void open_browser_later(std::string url, std::chrono::milliseconds delay) {
  // browser_command() runs in the capture list, on the calling thread, before the new thread
  // starts.
  std::thread([url = std::move(url), delay, command = browser_command()] {
    std::this_thread::sleep_for(delay);
    open_browser(command, url);
  }).detach();
}

}  // namespace app
