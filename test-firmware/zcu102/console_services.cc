// ConOut and ConIn: the firmware console on UART0.
#include "services.h"

EFI_STATUS EFIAPI output_string(SIMPLE_TEXT_OUTPUT_INTERFACE *, CHAR16 *s) {
  // The board's firmware console is the same UART the loader drives later;
  // characters beyond Latin-1 have no byte on it.
  for (; *s; s++) {
    uart_put_raw(*s < 0x100 ? static_cast<char>(*s) : '?');
    conout_chars++;
  }
  return EFI_SUCCESS;
}

// A lone escape byte is the Esc key: a key with a scan code and no
// character, as terminal firmware reports it. Every other byte is a
// character key.
EFI_STATUS EFIAPI read_key_stroke(SIMPLE_INPUT_INTERFACE *, EFI_INPUT_KEY *key) {
  if (!key)
    return EFI_INVALID_PARAMETER;
  if (!uart_rx_ready())
    return EFI_NOT_READY;
  uint8_t byte = uart_getc();
  if (byte == 0x1B) {
    key->ScanCode = SCAN_ESC;
    key->UnicodeChar = 0;
  } else {
    key->ScanCode = SCAN_NULL;
    key->UnicodeChar = byte;
  }
  return EFI_SUCCESS;
}
