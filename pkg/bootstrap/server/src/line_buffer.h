// The buffer of a line-buffered standard stream: bytes are collected and
// handed to console_write at every line feed, when the buffer is full and on
// an explicit flush.
// Layer: support [loader_support].
#pragma once

class Line_buffer {
public:
  static constexpr unsigned long capacity = 256;

  explicit constexpr Line_buffer(int fd) : fd_(fd) {}

  void put(char c);
  void flush();

private:
  int fd_;
  char bytes_[capacity] = {};
  unsigned long used_ = 0;
};
