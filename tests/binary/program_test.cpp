// The real program, started from a temporary launch folder. It listens on the fixed port 5500,
// so these tests hold the fixed_ports lock in CTest.

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;

const fs::path PROGRAM = fs::path(STUDY_BINARY_DIR) / "study-assistant";
// The longest a test waits for the program to do what it owes: it only turns a hang into a
// failure, so no loaded machine reaches it.
constexpr auto PATIENT = std::chrono::minutes(1);

// One run of the program in `launch_dir`, its output going to files there.
class Program {
 public:
  Program(const fs::path& launch_dir, const std::string& browser = "true")
      : m_out(launch_dir / "stdout.txt"), m_err(launch_dir / "stderr.txt") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, launch_dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).rfind("BROWSER=", 0) != 0) {
        env_text.emplace_back(*e);
      }
    }
    env_text.push_back("BROWSER=" + browser);
    std::vector<char*> env;
    for (auto& e : env_text) {
      env.push_back(e.data());
    }
    env.push_back(nullptr);
    std::string program = PROGRAM.string();
    char* argv[] = {program.data(), nullptr};
    if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv, env.data()) != 0) {
      m_pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }

  ~Program() {
    if (m_pid > 0 && !m_exited) {
      kill(m_pid, SIGTERM);
      wait_exit();
    }
  }

  // Waits until the program serves its page; false if it exited or never did within a bound no
  // loaded machine reaches.
  bool wait_serving() {
    httplib::Client client("127.0.0.1", 5500);
    client.set_connection_timeout(std::chrono::seconds(5));
    const auto deadline = std::chrono::steady_clock::now() + PATIENT;
    while (std::chrono::steady_clock::now() < deadline) {
      if (exited()) {
        return false;
      }
      if (auto result = client.Get("/")) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  bool exited() {
    if (m_exited) {
      return true;
    }
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_exited = true;
      m_status = status;
    }
    return m_exited;
  }

  // Waits for the program to end by itself (within a bound no loaded machine reaches) and
  // returns its exit status, or -1.
  int wait_exit() {
    const auto deadline = std::chrono::steady_clock::now() + PATIENT;
    while (!exited() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!m_exited) {
      return -1;
    }
    return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : 128 + WTERMSIG(m_status);
  }

  // Ends the program with SIGTERM and waits for it.
  void stop() {
    if (m_pid > 0 && !exited()) {
      kill(m_pid, SIGTERM);
      wait_exit();
    }
  }

  std::string out() const { return read_file(m_out); }
  std::string err() const { return read_file(m_err); }

 private:
  fs::path m_out;
  fs::path m_err;
  pid_t m_pid = -1;
  bool m_exited = false;
  int m_status = 0;
};

TEST(Program, StartsFromAnyFolderWithDataFoldersThereAndThePageFromItsOwn) {
  TempDir launch;
  Program program(launch.path());
  ASSERT_TRUE(program.wait_serving()) << program.err();
  EXPECT_TRUE(fs::is_directory(launch.path() / "context_files"));
  EXPECT_FALSE(fs::exists(launch.path() / "my_knowledge_base"));
  httplib::Client client("127.0.0.1", 5500);
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, read_file(PROGRAM.parent_path() / "static" / "index.html"));
  EXPECT_NE(program.out().find("Serving on http://127.0.0.1:5500/"), std::string::npos);
}

TEST(Program, LeavesAnExistingContextFolderAsItIs) {
  TempDir launch;
  launch.write_file("context_files/keep.md", "kept");
  Program program(launch.path());
  ASSERT_TRUE(program.wait_serving()) << program.err();
  EXPECT_EQ(read_file(launch.path() / "context_files" / "keep.md"), "kept");
}

TEST(Program, OpensTheBrowserOnceAfterASecond) {
  TempDir launch;
  const fs::path log = launch.path() / "opened.txt";
  const fs::path script =
      launch.write_file("browser.sh", "#!/bin/sh\necho \"$1\" >> '" + log.string() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
  Program program(launch.path(), script.string());
  ASSERT_TRUE(program.wait_serving()) << program.err();
  // Once it has opened the page, the program is stopped: any later opening would have to come
  // before it ends.
  const auto deadline = std::chrono::steady_clock::now() + PATIENT;
  const auto opened = [&log] { return fs::exists(log) && fs::file_size(log) > 0; };
  while (!opened() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(opened()) << "the browser was never opened";
  program.stop();
  EXPECT_EQ(read_file(log), "http://127.0.0.1:5500/\n");
}

TEST(Program, ExitsWithOneClearLineWhenThePortIsTaken) {
  TempDir first_dir;
  Program first(first_dir.path());
  ASSERT_TRUE(first.wait_serving()) << first.err();
  TempDir second_dir;
  Program second(second_dir.path());
  EXPECT_EQ(second.wait_exit(), 1);
  const std::string err = second.err();
  EXPECT_NE(err.find("5500"), std::string::npos) << err;
  EXPECT_NE(err.find("already in use"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST(Program, ExitsWithOneClearLineWhenTheContextFolderCannotBeMade) {
  TempDir launch;
  launch.write_file("context_files", "a file in the way");
  Program program(launch.path());
  EXPECT_EQ(program.wait_exit(), 1);
  const std::string err = program.err();
  EXPECT_NE(err.find((launch.path() / "context_files").string()), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  httplib::Client client("127.0.0.1", 5500);
  client.set_connection_timeout(std::chrono::milliseconds(200));
  EXPECT_FALSE(client.Get("/"));
}

}  // namespace
