// SHA-1, SHA-256, SHA-384 and SHA-512 (FIPS 180-4) for the host tools: the
// digests a TPM extends its PCRs with, and the Authenticode hash of an image.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace q9image {

enum class Sha { sha1, sha256, sha384, sha512 };

// One digest computed in pieces.
class Sha_hasher {
public:
  explicit Sha_hasher(Sha which);
  void add(const void *data, size_t size);
  // The digest; the hasher is spent afterwards.
  std::vector<uint8_t> finish();

private:
  void block(const uint8_t *p);

  Sha which_;
  uint32_t h32_[8];
  uint64_t h64_[8];
  uint8_t buffer_[128];
  size_t used_ = 0;
  uint64_t bytes_ = 0;
};

std::vector<uint8_t> sha_digest(Sha which, const void *data, size_t size);
size_t sha_size(Sha which);
// "sha1", "sha256", "sha384", "sha512".
const char *sha_name(Sha which);
bool sha_by_name(const std::string &name, Sha *which);
std::string hex_of(std::vector<uint8_t> const &bytes);

}  // namespace q9image
