/*
 * Prints escaped messages to stderr, with exit status 1 for errors and 2 for usage errors, and
 * refuses outputs that would overwrite an input. Inputs are remembered by device and inode, so
 * another path or a hard link to the same file is still recognised. They must be added before the
 * outputs are checked.
 */
#include "tool_support.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace q9image {

namespace {

// Control bytes of a message become visible; its line breaks stay.
std::string visible(const std::string &message) {
  std::string out;
  size_t from = 0;
  // Each piece between line breaks is escaped alone and the break put back; the text after the
  // last one is handled by the return.
  for (size_t nl; (nl = message.find('\n', from)) != std::string::npos; from = nl + 1)
    out += escaped(message.substr(from, nl - from)) + "\n";
  return out + escaped(message.substr(from));
}

}  // namespace

void fail(const std::string &message) {
  fprintf(stderr, "q9image: error: %s\n", visible(message).c_str());
  exit(1);
}

void usage_error(const std::string &message, const char *help_command) {
  fprintf(stderr, "q9image: error: %s\nq9image: run '%s' for the options\n", visible(message).c_str(), help_command);
  exit(2);
}

void warn(const std::string &message) { fprintf(stderr, "q9image: warning: %s\n", visible(message).c_str()); }

void Input_files::add(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) files_.push_back({uint64_t(st.st_dev), uint64_t(st.st_ino), path});
}

void Input_files::check_output(const std::string &path) const { check_output_at(AT_FDCWD, path, path); }

void Input_files::check_output_at(int dir, const std::string &name, const std::string &shown) const {
  struct stat st;
  // A name that does not exist yet cannot be an input, so a failed lookup passes.
  if (fstatat(dir, name.c_str(), &st, 0) != 0) return;
  if (S_ISDIR(st.st_mode)) throw Error(escaped(shown) + ": the output is a directory");
  for (const File &f : files_)
    if (f.device == uint64_t(st.st_dev) && f.inode == uint64_t(st.st_ino))
      throw Error(escaped(shown) + ": the output is the input '" + escaped(f.path) +
                  "'; writing it would destroy that input");
}

}  // namespace q9image
