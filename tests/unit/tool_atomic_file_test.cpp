/*
 * Tests tool::AtomicFile, which writes new content into a temporary file in a folder given by an
 * open descriptor and puts it in place of the named file only on commit. The fixture creates that
 * folder and opens it once. The tests check four things: the old content stays visible until
 * commit; destruction without commit leaves the old file and no temporary file; a failing commit
 * throws and cleans up; and the descriptor, not the path, decides where the file lands.
 */
#include "support/temp_dir.h"
#include "tool/atomic_file.h"
#include "tool/unique_fd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;

class AtomicFileTest : public ::testing::Test {
 protected:
  AtomicFileTest() {
    fs::create_directories(folder());
    // The folder is opened as a directory descriptor, and the tests hand over that descriptor. A
    // later rename of the path therefore does not change which folder AtomicFile writes in.
    m_folder_fd.reset(::open(folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  fs::path folder() const { return m_temp.path() / "folder"; }
  int folder_fd() const { return m_folder_fd.get(); }

  // The names in `at`.
  static std::vector<std::string> names(const fs::path& at) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(at)) {
      found.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified, so the names are sorted before they are compared.
    std::sort(found.begin(), found.end());
    return found;
  }

  testing_support::TempDir m_temp;
  tool::UniqueFd m_folder_fd;
};

TEST_F(AtomicFileTest, CommitReplacesTheFileWhole) {
  m_temp.write_file("folder/note.md", "old");
  tool::AtomicFile file(folder_fd(), "note.md");
  file.write("new ");
  file.write("text");
  // Both writes are done, yet the target name still shows the old content.
  EXPECT_EQ(read_file(folder() / "note.md"), "old");  // nothing shows before the commit
  file.commit();
  EXPECT_EQ(read_file(folder() / "note.md"), "new text");
  EXPECT_EQ(names(folder()), std::vector<std::string>{"note.md"});
}

TEST_F(AtomicFileTest, WithoutACommitTheOldFileStaysAndNothingIsLeft) {
  m_temp.write_file("folder/note.md", "old");
  {
    tool::AtomicFile file(folder_fd(), "note.md");
    file.write("never committed");
  }
  EXPECT_EQ(read_file(folder() / "note.md"), "old");
  EXPECT_EQ(names(folder()), std::vector<std::string>{"note.md"});
}

TEST_F(AtomicFileTest, AFailedCommitThrowsAndLeavesNoTemporaryFile) {
  fs::create_directory(folder() / "note.md");
  // The object sits in an optional so that the test can destroy it with reset and then check what
  // it left behind.
  std::optional<tool::AtomicFile> file(std::in_place, folder_fd(), "note.md");
  file->write("text");
  try {
    file->commit();
    FAIL() << "a folder in the way went unnoticed";
  } catch (const std::system_error& error) {
    // A directory stands at the target name, so the commit fails, and the errno it reports,
    // EISDIR, comes back in the std::system_error.
    EXPECT_EQ(error.code().value(), EISDIR);
  }
  file.reset();
  EXPECT_EQ(names(folder()), std::vector<std::string>{"note.md"});
  EXPECT_TRUE(fs::is_directory(folder() / "note.md"));
}

TEST_F(AtomicFileTest, StaysInItsFolderWhenThePathToItChanges) {
  // Once open, the folder is moved away and a link to another folder takes its name: the file
  // still lands in the folder that was opened.
  fs::create_directories(m_temp.path() / "elsewhere");
  tool::AtomicFile file(folder_fd(), "note.md");
  fs::rename(folder(), m_temp.path() / "moved");
  // The old path now leads through a symlink to another folder, but the commit must still go to
  // the folder behind the descriptor.
  fs::create_directory_symlink(m_temp.path() / "elsewhere", folder());
  file.write("text");
  file.commit();
  EXPECT_EQ(read_file(m_temp.path() / "moved/note.md"), "text");
  EXPECT_EQ(names(m_temp.path() / "moved"), std::vector<std::string>{"note.md"});
  EXPECT_TRUE(names(m_temp.path() / "elsewhere").empty());
}

TEST_F(AtomicFileTest, ThrowsWhenItsTemporaryFileCannotBeCreated) {
  try {
    // An invalid descriptor makes creating the temporary file fail with EBADF inside the
    // constructor, so no object is ever made.
    tool::AtomicFile file(-1, "note.md");
    FAIL() << "created without a folder";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EBADF);
  }
}

}  // namespace
