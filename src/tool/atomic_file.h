#pragma once

// A file that appears whole or not at all: written to a temporary file in its folder and renamed
// over its name on commit().

#include "tool/unique_fd.h"

#include <string>
#include <string_view>

namespace tool {

// One replacement of the file `name` in the open folder `folder_fd`. Every step (creating the
// temporary file, writing, renaming, removing it) goes through `folder_fd`, so the file lands
// in that folder even if the path that led to it is changed meanwhile, and a symbolic link at
// `name` is replaced rather than followed. The destructor never commits: without a successful
// commit() the temporary file is removed and whatever was at `name` stays. `folder_fd` must stay
// open for the life of the object. One object is not safe from several threads at once; any
// number of objects may work in one folder at the same time.
class AtomicFile {
 public:
  // Creates the temporary file: hidden and without `name`'s extension, so it never passes for
  // the file itself. Throws std::system_error when it cannot be created.
  AtomicFile(int folder_fd, std::string name);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Appends `bytes` to the temporary file. Throws std::system_error.
  void write(std::string_view bytes);

  // Flushes the temporary file to the disk, renames it to `name` and flushes the folder, so a
  // crash leaves the old file or the whole new one. Throws std::system_error (EISDIR when a
  // folder of that name is in the way); the temporary file is then removed by the destructor.
  void commit();

 private:
  int m_folder_fd;
  std::string m_name;
  std::string m_temporary_name;
  UniqueFd m_fd;
  bool m_committed = false;
};

}  // namespace tool
