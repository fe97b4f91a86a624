// The firmware console: output through ConOut, keys through ConIn, both
// reached through the system table that efi_init recorded.
// Layer: platform and board [loader_platform].
#include "efi_console.h"

#include "efi_state.h"

Efi_console efi_console;

bool Efi_console::char_ready() {
  while (!pending_key) {
    SIMPLE_INPUT_INTERFACE *in = efi_state.system_table->ConIn;
    EFI_INPUT_KEY key;
    if (EFI_ERROR(in->ReadKeyStroke(in, &key))) {
      pending_key = 0;
      return false;
    }
    // A key without a character (cursor keys and the like) is consumed here.
    pending_key = key.UnicodeChar;
  }
  return true;
}

int Efi_console::read_char(bool blocking) {
  do {
    if (char_ready()) {
      int c = pending_key;
      pending_key = 0;
      return c;
    }
  } while (blocking);
  return -1;
}

int Efi_console::write(const char *bytes, unsigned long count, bool) {
  SIMPLE_TEXT_OUTPUT_INTERFACE *out = efi_state.system_table->ConOut;
  for (unsigned long i = 0; i < count; ++i) {
    CHAR16 text[2] = {CHAR16(static_cast<unsigned char>(bytes[i])), 0};
    out->OutputString(out, text);
  }
  return int(count);
}
