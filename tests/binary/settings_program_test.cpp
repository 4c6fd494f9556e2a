// The real program with a malformed model server address: it stops at start with one line
// naming the setting, before creating or binding anything.

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;

TEST(ProgramSettings, MalformedBaseUrlStopsTheProgramWithOneLine) {
  const testing_support::TempDir dir;
  const fs::path program = fs::path(STUDY_BINARY_DIR) / "study-assistant";
  // `timeout` only turns a program that wrongly went on serving into a failure.
  const std::string command = "cd '" + dir.path().string() +
                              "' && OPENAI_BASE_URL='localhost:1234/v1' BROWSER=true timeout 60 '" +
                              program.string() + "' >stdout.txt 2>stderr.txt";
  const int status = std::system(command.c_str());  // NOLINT(cert-env33-c)
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string errors = testing_support::read_file(dir.path() / "stderr.txt");
  EXPECT_EQ(errors.rfind("OPENAI_BASE_URL=localhost:1234/v1 is not a usable URL", 0), 0U) << errors;
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  EXPECT_EQ(testing_support::read_file(dir.path() / "stdout.txt"), "");
  EXPECT_FALSE(fs::exists(dir.path() / "context_files"));
}

}  // namespace
