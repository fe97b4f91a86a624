// The command-line tool's common ground: its messages and exit statuses,
// the input files it must not harm, and output files that appear whole or
// not at all.
#pragma once

#include <stdint.h>

#include <functional>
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
  // Throws Error when path (followed through symbolic links) is one of the inputs.
  void check_output(const std::string &path) const;

private:
  struct File {
    uint64_t device, inode;
    std::string path;
  };
  std::vector<File> files_;
};

// Writes a file under a temporary name beside it and renames it into
// place when write succeeds; on any error the temporary file is removed
// and the error passed on.
// A check, when given, reads the whole file under its temporary name and
// throws to keep it from taking the path.
void write_file_atomically(const std::string &path, const std::function<void(Byte_sink &)> &write,
                           const std::function<void(const std::string &written)> &check = nullptr);

}  // namespace q9image
