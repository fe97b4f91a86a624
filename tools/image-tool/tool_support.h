// The command-line tool's common ground: its messages and exit statuses,
// and the input files it must not harm (outputs: output_files.h).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "byte_io.h"

namespace q9image {

// "q9image: error: MESSAGE", exit status 1.
[[noreturn]] void fail(const std::string &message);
// A command line the tool does not understand: exit status 2.
[[noreturn]] void usage_error(const std::string &message, const char *help_command);
void warn(const std::string &message);

// The files a command reads, by device and inode: an output must be none of them.
class Input_files {
public:
  void add(const File_source &f) { files_.push_back({f.device(), f.inode(), f.name()}); }
  void add(const std::string &path);
  // Throws Error when path (followed through symbolic links) is one of the
  // inputs or a directory; the second form takes a name inside folder dir.
  void check_output(const std::string &path) const;
  void check_output_at(int dir, const std::string &name, const std::string &shown) const;

private:
  struct File {
    uint64_t device, inode;
    std::string path;
  };
  std::vector<File> files_;
};

}  // namespace q9image
