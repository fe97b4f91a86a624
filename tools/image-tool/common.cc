#include "common.h"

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

}  // namespace q9image
