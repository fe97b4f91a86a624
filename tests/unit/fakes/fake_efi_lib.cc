#include "fake_efi_lib.h"

#include <string.h>

#include <algorithm>

Fake_firmware *current_fake_firmware;

namespace {

EFI_STATUS output_string(SIMPLE_TEXT_OUTPUT_INTERFACE *, CHAR16 *text) {
  std::u16string s;
  while (*text) s.push_back(char16_t(*text++));
  current_fake_firmware->output_strings.push_back(s);
  return current_fake_firmware->output_status;
}

EFI_STATUS read_key_stroke(SIMPLE_INPUT_INTERFACE *, EFI_INPUT_KEY *key) {
  Fake_firmware &fw = *current_fake_firmware;
  ++fw.read_key_calls;
  if (fw.keys.empty()) return EFI_NOT_READY;
  Fake_firmware::Key_answer a = fw.keys.front();
  fw.keys.pop_front();
  if (!EFI_ERROR(a.status)) *key = a.key;
  return a.status;
}

EFI_STATUS set_watchdog_timer(UINTN timeout, UINT64 code, UINTN data_size, CHAR16 *data) {
  Fake_firmware &fw = *current_fake_firmware;
  fw.watchdog_calls.push_back({timeout, code, data_size, data});
  return fw.watchdog_status;
}

// As UEFI defines it: the size needed is reported also when it does not fit.
EFI_STATUS get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                          UINTN *descriptor_size, UINT32 *version) {
  Fake_firmware &fw = *current_fake_firmware;
  ++fw.memory_map_calls;
  if (EFI_ERROR(fw.memory_map_status)) return fw.memory_map_status;
  UINTN need = fw.memory_map.size() * fw.descriptor_size;
  UINTN room = *size;
  *size = need;
  *descriptor_size = fw.descriptor_size;
  if (room < need) return EFI_BUFFER_TOO_SMALL;
  unsigned char *out = reinterpret_cast<unsigned char *>(map);
  memset(out, 0xa5, need);  // padding between descriptors is not zero
  for (size_t i = 0; i < fw.memory_map.size(); ++i)
    memcpy(out + i * fw.descriptor_size, &fw.memory_map[i],
           std::min<size_t>(fw.descriptor_size, sizeof(EFI_MEMORY_DESCRIPTOR)));
  *key = 0x1234;
  *version = EFI_MEMORY_DESCRIPTOR_VERSION;
  return EFI_SUCCESS;
}

}  // namespace

Fake_firmware::Fake_firmware() {
  boot_services.SetWatchdogTimer = set_watchdog_timer;
  boot_services.GetMemoryMap = get_memory_map;
  system_table.BootServices = &boot_services;
  con_out.OutputString = output_string;
  con_in.ReadKeyStroke = read_key_stroke;
  system_table.ConOut = &con_out;
  system_table.ConIn = &con_in;
  current_fake_firmware = this;
}

Fake_firmware::~Fake_firmware() {
  if (current_fake_firmware == this) current_fake_firmware = nullptr;
}

void Fake_firmware::add_memory(UINT32 type, EFI_PHYSICAL_ADDRESS start, UINT64 pages) {
  EFI_MEMORY_DESCRIPTOR d{};
  d.Type = type;
  d.PhysicalStart = start;
  d.NumberOfPages = pages;
  memory_map.push_back(d);
}

void Fake_firmware::add_config_table(EFI_GUID guid, void *table) {
  config.push_back({guid, table});
  system_table.NumberOfTableEntries = config.size();
  system_table.ConfigurationTable = config.data();
}

extern "C" VOID InitializeLib(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table) {
  Fake_firmware &fw = *current_fake_firmware;
  ++fw.initialize_calls;
  fw.initialized_handle = image_handle;
  fw.initialized_table = system_table;
}

extern "C" UINTN Print(const CHAR16 *fmt, ...) {
  std::u16string s;
  for (const CHAR16 *p = fmt; *p; ++p) s.push_back(char16_t(*p));
  current_fake_firmware->prints.push_back(s);
  return s.size();
}

// As gnu-efi does it: a search of the configuration table of the system
// table given to InitializeLib; the result is written only when found.
extern "C" EFI_STATUS LibGetSystemConfigurationTable(EFI_GUID *guid, VOID **table) {
  EFI_SYSTEM_TABLE *st = current_fake_firmware->initialized_table;
  for (UINTN i = 0; st && i < st->NumberOfTableEntries; ++i) {
    if (memcmp(&st->ConfigurationTable[i].VendorGuid, guid, sizeof *guid) == 0) {
      *table = st->ConfigurationTable[i].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}
