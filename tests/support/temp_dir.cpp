/*
 * Gives each test a private folder made by mkdtemp under the system temporary directory. The
 * folder is removed recursively at destruction, and files are written under it or read from
 * anywhere.
 */
#include "support/temp_dir.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <stdlib.h>
#include <string>
#include <system_error>

namespace testing_support {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, so pattern then holds the name it made.
  std::string pattern = (fs::temp_directory_path() / "study-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a temporary folder");
  }
  // Resolve links (/tmp may be one) so that paths compare equal to resolved data folders.
  m_path = fs::canonical(pattern);
}

TempDir::~TempDir() {
  std::error_code error;
  // Tests may leave read-only folders behind; make them writable so removal succeeds.
  for (auto it = fs::recursive_directory_iterator(m_path, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    // Symlinked folders are skipped, so no permissions are changed on targets outside the folder.
    if (it->is_directory(error) && !it->is_symlink(error)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
    }
  }
  // Removal failures are ignored, and the folder may be left behind.
  fs::remove_all(m_path, error);
}

fs::path TempDir::write_file(const fs::path& relative, std::string_view content) const {
  const fs::path target = m_path / relative;
  fs::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + target.string());
  }
  return target;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  // When the file could not be opened nothing is copied, and the text stays empty.
  content << in.rdbuf();
  return content.str();
}

}  // namespace testing_support
