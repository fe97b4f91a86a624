// The line buffer of standard output: collects bytes, hands them on per line.
// Layer: support [loader_support].
#include "line_buffer.h"

#include "support.h"

void Line_buffer::put(char c) {
  bytes_[used_++] = c;
  if (c == '\n' || used_ == capacity) flush();
}

void Line_buffer::flush() {
  if (used_) console_write(fd_, bytes_, used_);
  used_ = 0;
}
