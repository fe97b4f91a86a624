// What every part of the image tool's library shares: the error type that
// names the culprit, byte buffers, and text for messages.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace q9image {

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using Bytes = std::vector<uint8_t>;

// Module data goes through buffers of this size, whatever the module's size,
// on at most this many threads at once: memory stays bounded.
constexpr size_t stream_buffer_size = 1 << 20;
constexpr unsigned max_stream_threads = 16;

// The MD5 text of no bytes at all: what a record's second digest holds.
std::string empty_md5();

// "0x" and lower-case hexadecimal digits.
std::string hex(uint64_t v);

// Text from a file or the command line, fit for a message: control bytes
// (a NUL included) and DEL as \xNN, everything else as it is.
std::string escaped(const std::string &s);

// Length of the well-formed UTF-8 sequence at s[i] (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF), or 0; and the character
// of a sequence of that length.
size_t utf8_sequence(const std::string &s, size_t i);
uint32_t utf8_value(const std::string &s, size_t i, size_t length);

// The directory of the running program (q9image, q9image-plan): where the
// programs and files installed beside it are found.
std::string program_directory();

}  // namespace q9image
