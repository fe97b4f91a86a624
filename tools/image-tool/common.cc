/*
 * Derives the MD5 text of empty input by finishing a hash that was fed nothing, and the program's
 * folder from the /proc/self/exe link, or "." if unreadable.
 */
#include "common.h"

#include <limits.h>
#include <unistd.h>

#include "pkg/bootstrap/server/src/md5.h"

namespace q9image {

std::string empty_md5() {
  Md5_state s;
  md5_init(&s);
  uint8_t d[md5_digest_size];
  md5_final(&s, d);
  char text[md5_text_size];
  md5_text(d, text);
  return text;
}

std::string program_directory() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = 0;
  std::string p = path;
  return p.substr(0, p.rfind('/'));
}

}  // namespace q9image
