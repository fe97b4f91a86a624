#include "byte_io.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace q9image {

std::string hex(uint64_t v) {
  char buf[32];
  snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string escaped(const std::string &s) {
  std::string out;
  // Unsigned, so that bytes from 128 up, as in UTF-8, pass unchanged instead of comparing below
  // 32; a newline becomes \x0a.
  for (unsigned char c : s) {
    if (c < 32 || c == 127) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out;
}

void Memory_source::read(uint64_t offset, void *to, size_t size) const {
  // Testing offset first keeps size_ - offset from wrapping: with size_ 10, 4 bytes at 8 fail
  // because 4 > 2.
  if (offset > size_ || size > size_ - offset)
    throw Error(name_ + ": " + std::to_string(size) + " bytes at " + hex(offset) + " lie past its end");
  if (size) memcpy(to, data_ + offset, size);
}

File_source::File_source(const std::string &path, const std::string &what) : path_(path) {
  auto refuse = [&](const std::string &why) { throw Error(escaped(path) + ": cannot read " + what + ": " + why); };
  // O_NONBLOCK: opening a FIFO must not wait for a writer before it is refused.
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) refuse(strerror(errno));
  struct stat st;
  if (fstat(fd_, &st) != 0) {
    // close may change errno, so it is saved first. A constructor that throws runs no destructor,
    // so each refusal after the open closes fd_ itself.
    int e = errno;
    close(fd_);
    refuse(strerror(e));
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd_);
    refuse(S_ISDIR(st.st_mode) ? "it is a directory" : "it is not a regular file");
  }
  size_ = uint64_t(st.st_size);
  device_ = uint64_t(st.st_dev);
  inode_ = uint64_t(st.st_ino);
}

namespace {

const char *not_a_stream(mode_t mode) {
  if (S_ISDIR(mode)) return "it is a directory";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device";
  if (S_ISSOCK(mode)) return "it is a socket";
  return S_ISREG(mode) || S_ISFIFO(mode) ? nullptr : "it is not a regular file";
}

}  // namespace

std::string read_stream(const std::string &path, const std::string &what, uint64_t limit) {
  auto refuse = [&](const std::string &why) { throw Error(escaped(path) + ": cannot read " + what + ": " + why); };
  struct stat st;
  if (stat(path.c_str(), &st) != 0) refuse(strerror(errno));
  if (const char *why = not_a_stream(st.st_mode)) refuse(why);
  // A FIFO is opened as a reader of a pipe: it waits for its writer.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) refuse(strerror(errno));
  std::string text;
  const char *why = fstat(fd, &st) != 0 ? strerror(errno) : not_a_stream(st.st_mode);
  char buffer[1 << 16];
  while (!why) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) why = strerror(errno);
    if (n <= 0) break;
    if (text.size() + size_t(n) > limit) why = "it is larger than a text the tool reads";
    else text.append(buffer, size_t(n));
  }
  close(fd);
  if (why) refuse(why);
  return text;
}

File_source::~File_source() {
  if (fd_ >= 0) close(fd_);
}

void File_source::read(uint64_t offset, void *to, size_t size) const {
  uint8_t *p = static_cast<uint8_t *>(to);
  while (size > 0) {
    ssize_t n = pread(fd_, p, size, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error(escaped(path_) + ": " + strerror(errno));
    if (n == 0) throw Error(escaped(path_) + ": the file became shorter while it was read");
    p += n;
    offset += uint64_t(n);
    size -= size_t(n);
  }
}

Source_copy::Source_copy(const Byte_source &source) : size_(size_t(source.size())) {
  // mmap rejects length 0, so an empty source maps one byte; both munmap calls must repeat this
  // length.
  void *p = mmap(nullptr, size_ ? size_ : 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  if (p == MAP_FAILED) throw Error(escaped(source.name()) + ": no memory to read it");
  data_ = static_cast<uint8_t *>(p);
  try {
    for (size_t done = 0; done < size_;) {
      size_t n = std::min(size_ - done, stream_buffer_size);
      source.read(done, data_ + done, n);
      done += n;
    }
  } catch (...) {
    munmap(data_, size_ ? size_ : 1);
    throw;
  }
}

Source_copy::~Source_copy() { munmap(data_, size_ ? size_ : 1); }

void Memory_sink::write(uint64_t offset, const void *from, size_t size) {
  // The buffer must already span offset + size, as reserve arranges; nothing grows here.
  if (size) memcpy(out_.data() + offset, from, size);
}

void File_sink::write(uint64_t offset, const void *from, size_t size) {
  const uint8_t *p = static_cast<const uint8_t *>(from);
  while (size > 0) {
    ssize_t n = pwrite(fd_, p, size, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so it is reported as EIO instead of being retried forever.
    if (n <= 0) throw Error(escaped(name_) + ": cannot write: " + strerror(n < 0 ? errno : EIO));
    p += n;
    offset += uint64_t(n);
    size -= size_t(n);
  }
}

void File_sink::finish(uint64_t size) {
  // Bytes the file already had past size are cut off too.
  if (ftruncate(fd_, off_t(size)) != 0) throw Error(escaped(name_) + ": cannot write: " + strerror(errno));
}

}  // namespace q9image
