// Signing a written image for Secure Boot with sbsign (sbsigntool) and
// checking the result with sbverify, as docs/secure-boot.md does by hand.
#ifndef Q9IMAGE_SIGNING_H
#define Q9IMAGE_SIGNING_H

#include <string>

namespace q9image {

// Throws Error when the tools are not installed or key or cert cannot be
// read: checked before anything is built.
void check_signing_inputs(const std::string &key, const std::string &cert);

// Replaces the image at path with its signed form once sbverify accepts it;
// throws Error with the tools' own messages otherwise, leaving path as it was.
void sign_image(const std::string &path, const std::string &key, const std::string &cert);

}  // namespace q9image

#endif
