#include "fake_efi_lib.h"

#include <string.h>

#include <algorithm>

#include "fake_reset.h"
#include "pkg/bootstrap/server/src/fw-uefi/efi_claims.h"

Fake_firmware *current_fake_firmware;

namespace {

// One call into the firmware, in order; a boot service once they are gone
// is a violation.
void record_call(const char *name, bool boot_service = true) {
  Fake_firmware &fw = *current_fake_firmware;
  fw.calls.push_back(name);
  if (fw.boot_services_left && boot_service) ++fw.calls_after_exit;
}

EFI_STATUS output_string(SIMPLE_TEXT_OUTPUT_INTERFACE *, CHAR16 *text) {
  record_call("OutputString");
  std::u16string s;
  while (*text) s.push_back(char16_t(*text++));
  current_fake_firmware->output_strings.push_back(s);
  return current_fake_firmware->output_status;
}

EFI_STATUS read_key_stroke(SIMPLE_INPUT_INTERFACE *, EFI_INPUT_KEY *key) {
  record_call("ReadKeyStroke");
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
  record_call("GetMemoryMap");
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
  *key = fw.map_key;
  *version = EFI_MEMORY_DESCRIPTOR_VERSION;
  return EFI_SUCCESS;
}

EFI_STATUS exit_boot_services(EFI_HANDLE handle, UINTN key) {
  record_call("ExitBootServices");
  Fake_firmware &fw = *current_fake_firmware;
  fw.exit_keys.push_back(key);
  if (EFI_ERROR(fw.exit_status)) return fw.exit_status;
  if (handle != fw.image_handle) return EFI_INVALID_PARAMETER;
  if (fw.key_never_matches || fw.key_changes) {
    if (fw.key_changes) --fw.key_changes;
    ++fw.map_key;
    return EFI_INVALID_PARAMETER;
  }
  if (key != fw.map_key) return EFI_INVALID_PARAMETER;
  fw.boot_services_left = true;
  return EFI_SUCCESS;
}

const EFI_GUID memory_attribute_guid = EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID;
const unsigned long long page = 4096;

// Gives [start, start + pages) the type, splitting the descriptors it cuts.
void retype(std::vector<EFI_MEMORY_DESCRIPTOR> &map, EFI_PHYSICAL_ADDRESS start, UINTN pages,
            UINT32 type) {
  EFI_PHYSICAL_ADDRESS end = start + pages * page;
  std::vector<EFI_MEMORY_DESCRIPTOR> out;
  for (EFI_MEMORY_DESCRIPTOR d : map) {
    EFI_PHYSICAL_ADDRESS b = d.PhysicalStart, e = b + d.NumberOfPages * page;
    if (e <= start || b >= end) {
      out.push_back(d);
      continue;
    }
    auto part = [&](EFI_PHYSICAL_ADDRESS pb, EFI_PHYSICAL_ADDRESS pe, UINT32 t) {
      if (pe <= pb) return;
      EFI_MEMORY_DESCRIPTOR p = d;
      p.PhysicalStart = pb;
      p.NumberOfPages = (pe - pb) / page;
      p.Type = t;
      out.push_back(p);
    };
    part(b, std::max(b, start), d.Type);
    part(std::max(b, start), std::min(e, end), type);
    part(std::min(e, end), e, d.Type);
  }
  map = out;
}

EFI_STATUS allocate_pages(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, UINTN pages,
                          EFI_PHYSICAL_ADDRESS *memory) {
  record_call("AllocatePages");
  Fake_firmware &fw = *current_fake_firmware;
  EFI_STATUS status = fw.allocate_status;
  if (!EFI_ERROR(status)) {
    for (UINTN i = 0; i < pages && !EFI_ERROR(status); ++i)
      if (fw.type_at(*memory + i * page) != EfiConventionalMemory) status = EFI_NOT_FOUND;
    if (how != AllocateAddress || *memory % page) status = EFI_INVALID_PARAMETER;
  }
  fw.allocate_calls.push_back({how, type, pages, *memory, status});
  if (!EFI_ERROR(status)) retype(fw.memory_map, *memory, pages, type);
  return status;
}

EFI_STATUS locate_handle(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID *protocol, VOID *, UINTN *size,
                         EFI_HANDLE *buffer) {
  Fake_firmware &fw = *current_fake_firmware;
  if (type != ByProtocol || memcmp(protocol, &memory_attribute_guid, sizeof *protocol) != 0 ||
      !fw.memory_attributes_offered)
    return EFI_NOT_FOUND;
  if (*size < sizeof(EFI_HANDLE)) {
    *size = sizeof(EFI_HANDLE);
    return EFI_BUFFER_TOO_SMALL;
  }
  *size = sizeof(EFI_HANDLE);
  buffer[0] = &fw;
  return EFI_SUCCESS;
}

Efi_memory_attribute_protocol fake_attributes;

const EFI_GUID loaded_image_guid = EFI_LOADED_IMAGE_PROTOCOL_GUID;

EFI_STATUS handle_protocol(EFI_HANDLE handle, EFI_GUID *protocol, VOID **interface) {
  record_call("HandleProtocol");
  Fake_firmware &fw = *current_fake_firmware;
  if (handle == fw.image_handle && memcmp(protocol, &loaded_image_guid, sizeof *protocol) == 0) {
    if (fw.loaded_image.ImageSize == 0) return EFI_UNSUPPORTED;
    *interface = &fw.loaded_image;
    return EFI_SUCCESS;
  }
  if (handle != current_fake_firmware ||
      memcmp(protocol, &memory_attribute_guid, sizeof *protocol) != 0)
    return EFI_UNSUPPORTED;
  *interface = &fake_attributes;
  return EFI_SUCCESS;
}

bool execute_never_at(EFI_PHYSICAL_ADDRESS a) {
  for (auto const &r : current_fake_firmware->execute_never)
    if (r.first <= a && a < r.first + r.second) return true;
  return false;
}

EFI_STATUS get_memory_attributes(Efi_memory_attribute_protocol *, EFI_PHYSICAL_ADDRESS base,
                                 UINT64 length, UINT64 *attributes) {
  Fake_firmware &fw = *current_fake_firmware;
  fw.attribute_calls.push_back({"get", base, length, 0});
  *attributes = execute_never_at(base) ? EFI_MEMORY_XP : 0;
  return EFI_SUCCESS;
}

EFI_STATUS clear_memory_attributes(Efi_memory_attribute_protocol *, EFI_PHYSICAL_ADDRESS base,
                                   UINT64 length, UINT64 attributes) {
  Fake_firmware &fw = *current_fake_firmware;
  fw.attribute_calls.push_back({"clear", base, length, attributes});
  if (!EFI_ERROR(fw.clear_status) && (attributes & EFI_MEMORY_XP))
    fw.execute_never.erase(std::remove_if(fw.execute_never.begin(), fw.execute_never.end(),
                                          [&](auto const &r) {
                                            return base <= r.first &&
                                                   r.first + r.second <= base + length;
                                          }),
                           fw.execute_never.end());
  return fw.clear_status;
}

EFI_STATUS reset_system(EFI_RESET_TYPE type, EFI_STATUS, UINTN, CHAR16 *) {
  record_call("ResetSystem", false);
  current_fake_firmware->reset_calls.push_back(type);
  reset_events.push_back("ResetSystem " + std::to_string(int(type)));
  return EFI_SUCCESS;
}

}  // namespace

int Fake_firmware::type_at(EFI_PHYSICAL_ADDRESS a) const {
  for (EFI_MEMORY_DESCRIPTOR const &d : memory_map)
    if (d.PhysicalStart <= a && a - d.PhysicalStart < d.NumberOfPages * page) return int(d.Type);
  return -1;
}

void Fake_firmware::offer_memory_attributes() {
  memory_attributes_offered = true;
  fake_attributes.get_memory_attributes = get_memory_attributes;
  fake_attributes.clear_memory_attributes = clear_memory_attributes;
}

Fake_firmware::Fake_firmware() {
  boot_services.SetWatchdogTimer = set_watchdog_timer;
  boot_services.GetMemoryMap = get_memory_map;
  boot_services.AllocatePages = allocate_pages;
  boot_services.LocateHandle = locate_handle;
  boot_services.HandleProtocol = handle_protocol;
  boot_services.ExitBootServices = exit_boot_services;
  runtime_services.ResetSystem = reset_system;
  system_table.RuntimeServices = &runtime_services;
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

void Fake_firmware::add_memory(UINT32 type, EFI_PHYSICAL_ADDRESS start, UINT64 pages,
                               UINT64 attributes) {
  EFI_MEMORY_DESCRIPTOR d{};
  d.Attribute = attributes;
  d.Type = type;
  d.PhysicalStart = start;
  d.NumberOfPages = pages;
  memory_map.push_back(d);
}

void Fake_firmware::give_loaded_image(EFI_PHYSICAL_ADDRESS base, UINT64 size) {
  loaded_image.ImageBase = reinterpret_cast<VOID *>(base);
  loaded_image.ImageSize = size;
  loaded_image.ImageCodeType = EfiLoaderCode;
  loaded_image.ImageDataType = EfiLoaderData;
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
