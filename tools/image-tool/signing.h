// Signing a written image for Secure Boot with sbsign (sbsigntool) and
// checking the result with sbverify, as docs/secure-boot.md does by hand.
#ifndef Q9IMAGE_SIGNING_H
#define Q9IMAGE_SIGNING_H

#include <string>

namespace q9image {

class Input_files;

// Throws Error when the tools are not installed, when key or cert is not a
// regular file that can be read, or when the key needs a passphrase and
// there is no terminal to ask for it: checked before anything is built.
// Both become inputs, which no output may replace.
void check_signing_inputs(const std::string &key, const std::string &cert, Input_files &inputs);

// Signs the image at written into result (both beside the output, never
// read as options) and has sbverify check result against cert; throws
// Error with the tools' own messages when either fails.
void sign_image(const std::string &written, const std::string &result, const std::string &key,
                const std::string &cert);

}  // namespace q9image

#endif
