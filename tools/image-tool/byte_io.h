// Where image bytes come from and go to: a buffer in memory or a file, read
// and written at explicit positions, so that several threads can work on
// one file and no file is ever held whole in memory.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "common.h"

namespace q9image {

class Byte_source {
public:
  virtual ~Byte_source() {}
  virtual uint64_t size() const = 0;
  // Exactly size bytes from offset; throws Error when they are not there.
  virtual void read(uint64_t offset, void *to, size_t size) const = 0;
  // For messages.
  virtual std::string name() const = 0;
};

class Memory_source : public Byte_source {
public:
  Memory_source(const uint8_t *data, size_t size, std::string name = "input")
      : data_(data), size_(size), name_(std::move(name)) {}
  explicit Memory_source(const Bytes &b, std::string name = "input")
      : Memory_source(b.data(), b.size(), std::move(name)) {}
  uint64_t size() const override { return size_; }
  void read(uint64_t offset, void *to, size_t size) const override;
  std::string name() const override { return name_; }

private:
  const uint8_t *data_;
  size_t size_;
  std::string name_;
};

// A regular file, open for the source's lifetime. Anything else (a
// directory, a FIFO, a device) is refused when it is opened.
class File_source : public Byte_source {
public:
  File_source(const std::string &path, const std::string &what);
  ~File_source() override;
  File_source(const File_source &) = delete;
  File_source &operator=(const File_source &) = delete;
  uint64_t size() const override { return size_; }
  void read(uint64_t offset, void *to, size_t size) const override;
  std::string name() const override { return path_; }
  int descriptor() const { return fd_; }
  uint64_t device() const { return device_; }
  uint64_t inode() const { return inode_; }

private:
  int fd_ = -1;
  uint64_t size_ = 0, device_ = 0, inode_ = 0;
  std::string path_;
};

// The whole of a file read as a stream, for the texts a command reads (a
// map, a log, a devicetree): a regular file or a pipe (a FIFO, /dev/stdin
// on one), read to its end. A directory, a device or a socket is refused
// by name before anything is read; so is a stream beyond limit bytes.
// what names the file in messages ("the firmware map").
std::string read_stream(const std::string &path, const std::string &what, uint64_t limit = 1ull << 30);

// A source's bytes read whole into anonymous memory (untouched pages of a
// sparse read cost nothing): never mapped from a file, so that a file that
// shrinks while it is read ends in an Error, not in a SIGBUS.
class Source_copy {
public:
  explicit Source_copy(const Byte_source &source);
  ~Source_copy();
  Source_copy(const Source_copy &) = delete;
  Source_copy &operator=(const Source_copy &) = delete;
  const uint8_t *data() const { return data_; }
  size_t size() const { return size_; }

private:
  uint8_t *data_ = nullptr;
  size_t size_ = 0;
};

class Byte_sink {
public:
  virtual ~Byte_sink() {}
  // Writes may come from several threads, to ranges that do not overlap.
  virtual void write(uint64_t offset, const void *from, size_t size) = 0;
  // The bytes not written up to size read as zeros.
  virtual void finish(uint64_t size) = 0;
};

class Memory_sink : public Byte_sink {
public:
  explicit Memory_sink(Bytes &out) : out_(out) {}
  // The whole size up front: the threads must not grow the buffer.
  void reserve(uint64_t size) { out_.assign(size_t(size), 0); }
  void write(uint64_t offset, const void *from, size_t size) override;
  void finish(uint64_t size) override { out_.resize(size_t(size)); }

private:
  Bytes &out_;
};

class File_sink : public Byte_sink {
public:
  File_sink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  void write(uint64_t offset, const void *from, size_t size) override;
  void finish(uint64_t size) override;

private:
  int fd_;
  std::string name_;
};

}  // namespace q9image
