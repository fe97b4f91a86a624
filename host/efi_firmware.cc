// The host's UEFI firmware model: the tables' entries and the map they
// answer from.
#include "efi_firmware.h"

#include <string.h>

#include <algorithm>
#include <set>

#include "pkg/bootstrap/server/src/fw-uefi/efi_claims.h"

namespace host {

namespace {

Efi_firmware *current;

constexpr uint64_t page = 4096;

const EFI_GUID memory_attribute_guid = EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID;
const EFI_GUID loaded_image_guid = EFI_LOADED_IMAGE_PROTOCOL_GUID;

bool same_guid(EFI_GUID const *a, EFI_GUID const &b) { return memcmp(a, &b, sizeof b) == 0; }

// A range of the map with its attributes, as the ordered operations keep it.
struct Piece {
  uint32_t type;
  uint64_t first;
  uint64_t last;
  uint64_t attributes;
};

uint64_t last_of(EFI_MEMORY_DESCRIPTOR const &d) {
  return d.PhysicalStart + (d.NumberOfPages - 1) * page + (page - 1);
}

std::vector<Piece> pieces_of(std::vector<EFI_MEMORY_DESCRIPTOR> const &map) {
  std::vector<Piece> out;
  out.reserve(map.size());
  for (EFI_MEMORY_DESCRIPTOR const &d : map)
    if (d.NumberOfPages) out.push_back({d.Type, d.PhysicalStart, last_of(d), d.Attribute});
  return out;
}

std::vector<EFI_MEMORY_DESCRIPTOR> descriptors_of(std::vector<Piece> const &pieces) {
  std::vector<EFI_MEMORY_DESCRIPTOR> out;
  out.reserve(pieces.size());
  for (Piece const &p : pieces) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = p.type;
    d.PhysicalStart = p.first;
    d.NumberOfPages = (p.last - p.first) / page + 1;
    d.Attribute = p.attributes;
    out.push_back(d);
  }
  return out;
}

// Touching pieces of one type and one set of attributes become one.
std::vector<Piece> merged(std::vector<Piece> const &in) {
  std::vector<Piece> out;
  for (Piece const &p : in) {
    if (!out.empty() && out.back().type == p.type && out.back().attributes == p.attributes &&
        out.back().last + 1 == p.first)
      out.back().last = p.last;
    else
      out.push_back(p);
  }
  return out;
}

// A sweep over the pieces' bounds: each address takes the piece of the
// last one in the list that covers it.
std::vector<Piece> overlaid(std::vector<Piece> const &all) {
  struct Bound {
    unsigned __int128 at;  // a piece's first address, or the one past its last
    size_t rank;
    bool opens;
  };
  std::vector<Bound> bounds;
  bounds.reserve(2 * all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    bounds.push_back({all[i].first, i, true});
    bounds.push_back({(unsigned __int128)all[i].last + 1, i, false});
  }
  std::sort(bounds.begin(), bounds.end(), [](Bound const &x, Bound const &y) { return x.at < y.at; });
  std::set<size_t> covering;
  std::vector<Piece> out;
  for (size_t i = 0; i < bounds.size();) {
    unsigned __int128 at = bounds[i].at;
    for (; i < bounds.size() && bounds[i].at == at; ++i) {
      if (bounds[i].opens) covering.insert(bounds[i].rank);
      else covering.erase(bounds[i].rank);
    }
    if (covering.empty() || i == bounds.size()) continue;
    Piece const &top = all[*covering.rbegin()];
    out.push_back({top.type, uint64_t(at), uint64_t(bounds[i].at - 1), top.attributes});
  }
  return merged(out);
}

// --- the tables' entries: each answers for the current model ---

Efi_firmware &fw() { return *current; }

EFI_STATUS EFIAPI get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                                 UINTN *descriptor_size, UINT32 *version) {
  return fw().get_map(size, map, key, descriptor_size, version);
}

EFI_STATUS EFIAPI allocate_pages(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, UINTN pages,
                                 EFI_PHYSICAL_ADDRESS *memory) {
  return fw().claim(how, type, pages, memory);
}

EFI_STATUS EFIAPI leave_boot_services(EFI_HANDLE handle, UINTN key) {
  return fw().exit_boot_services(handle, key);
}

EFI_STATUS EFIAPI set_watchdog_timer(UINTN timeout, UINT64 code, UINTN data_size, CHAR16 *data) {
  Efi_firmware &f = fw();
  EFI_STATUS injected = f.count_call(Efi_call::set_watchdog_timer);
  f.watchdog_calls.push_back({timeout, code, data_size, data});
  return EFI_ERROR(injected) ? injected : f.watchdog_status;
}

EFI_STATUS EFIAPI locate_handle(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID *protocol, VOID *,
                                UINTN *size, EFI_HANDLE *buffer) {
  Efi_firmware &f = fw();
  if (type != ByProtocol || !protocol || !same_guid(protocol, memory_attribute_guid) ||
      !f.memory_attributes_offered)
    return EFI_NOT_FOUND;
  if (!size) return EFI_INVALID_PARAMETER;
  if (*size < sizeof(EFI_HANDLE)) {
    *size = sizeof(EFI_HANDLE);
    return EFI_BUFFER_TOO_SMALL;
  }
  *size = sizeof(EFI_HANDLE);
  buffer[0] = &f;
  return EFI_SUCCESS;
}

Efi_memory_attribute_protocol memory_attributes;

EFI_STATUS EFIAPI handle_protocol(EFI_HANDLE handle, EFI_GUID *protocol, VOID **interface) {
  Efi_firmware &f = fw();
  EFI_STATUS injected = f.record_call("HandleProtocol", Efi_call::handle_protocol);
  if (EFI_ERROR(injected)) return injected;
  if (!protocol || !interface) return EFI_INVALID_PARAMETER;
  if (handle == f.image_handle && same_guid(protocol, loaded_image_guid)) {
    if (f.loaded_image.ImageSize == 0) return EFI_UNSUPPORTED;
    *interface = &f.loaded_image;
    return EFI_SUCCESS;
  }
  if (handle != &f || !f.memory_attributes_offered || !same_guid(protocol, memory_attribute_guid))
    return EFI_UNSUPPORTED;
  *interface = &memory_attributes;
  return EFI_SUCCESS;
}

bool execute_never_at(EFI_PHYSICAL_ADDRESS a) {
  for (auto const &r : fw().execute_never)
    if (r.first <= a && a < r.first + r.second) return true;
  return false;
}

EFI_STATUS EFIAPI get_memory_attributes(Efi_memory_attribute_protocol *, EFI_PHYSICAL_ADDRESS base,
                                        UINT64 length, UINT64 *attributes) {
  fw().attribute_calls.push_back({"get", base, length, 0});
  *attributes = execute_never_at(base) ? EFI_MEMORY_XP : 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI clear_memory_attributes(Efi_memory_attribute_protocol *,
                                          EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                          UINT64 attributes) {
  Efi_firmware &f = fw();
  f.attribute_calls.push_back({"clear", base, length, attributes});
  EFI_STATUS injected = f.count_call(Efi_call::clear_memory_attributes);
  EFI_STATUS status = EFI_ERROR(injected) ? injected : f.clear_status;
  if (!EFI_ERROR(status) && (attributes & EFI_MEMORY_XP))
    f.execute_never.erase(std::remove_if(f.execute_never.begin(), f.execute_never.end(),
                                         [&](auto const &r) {
                                           return base <= r.first &&
                                                  r.first + r.second <= base + length;
                                         }),
                          f.execute_never.end());
  return status;
}

EFI_STATUS EFIAPI reset_system(EFI_RESET_TYPE type, EFI_STATUS, UINTN, CHAR16 *) {
  Efi_firmware &f = fw();
  f.record_call("ResetSystem", false);
  f.reset_calls.push_back(type);
  if (f.on_reset) f.on_reset(type);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI output_string(SIMPLE_TEXT_OUTPUT_INTERFACE *, CHAR16 *text) {
  Efi_firmware &f = fw();
  EFI_STATUS injected = f.record_call("OutputString", Efi_call::output_string);
  std::u16string s;
  while (*text) s.push_back(char16_t(*text++));
  f.output_strings.push_back(s);
  return EFI_ERROR(injected) ? injected : f.output_status;
}

EFI_STATUS EFIAPI read_key_stroke(SIMPLE_INPUT_INTERFACE *, EFI_INPUT_KEY *key) {
  Efi_firmware &f = fw();
  EFI_STATUS injected = f.record_call("ReadKeyStroke", Efi_call::read_key_stroke);
  ++f.read_key_calls;
  if (EFI_ERROR(injected)) return injected;
  if (f.keys.empty()) return EFI_NOT_READY;
  Efi_firmware::Key_answer a = f.keys.front();
  f.keys.pop_front();
  if (!EFI_ERROR(a.status)) *key = a.key;
  return a.status;
}

}  // namespace

Efi_firmware *current_efi_firmware() { return current; }

Efi_firmware::Efi_firmware() {
  link(nullptr);
  current = this;
}

Efi_firmware::Efi_firmware(Efi_firmware const &other) : Efi_firmware_state(other) {
  link(&other);
  current = this;
}

Efi_firmware &Efi_firmware::operator=(Efi_firmware const &other) {
  Efi_firmware_state::operator=(other);
  link(&other);
  return *this;
}

Efi_firmware::~Efi_firmware() {
  if (current == this) current = nullptr;
}

// The tables point into this model; a copy's image handle is its own record
// unless the original was given another.
void Efi_firmware::link(Efi_firmware const *from) {
  boot_services = {};
  boot_services.SetWatchdogTimer = set_watchdog_timer;
  boot_services.GetMemoryMap = get_memory_map;
  boot_services.AllocatePages = allocate_pages;
  boot_services.LocateHandle = locate_handle;
  boot_services.HandleProtocol = handle_protocol;
  boot_services.ExitBootServices = leave_boot_services;
  runtime_services = {};
  runtime_services.ResetSystem = reset_system;
  con_out = {};
  con_out.OutputString = output_string;
  con_in = {};
  con_in.ReadKeyStroke = read_key_stroke;
  system_table = from ? from->system_table : EFI_SYSTEM_TABLE{};
  system_table.BootServices = &boot_services;
  system_table.RuntimeServices = &runtime_services;
  system_table.ConOut = &con_out;
  system_table.ConIn = &con_in;
  system_table.NumberOfTableEntries = config.size();
  system_table.ConfigurationTable = config.empty() ? nullptr : config.data();
  if (!from || from->image_handle == &from->loaded_image) image_handle = &loaded_image;
  else image_handle = from->image_handle;
}

EFI_BOOT_SERVICES *Efi_firmware::boot_services_table() {
  current = this;
  return &boot_services;
}

void Efi_firmware::fail(Efi_call call, unsigned number, EFI_STATUS status) {
  injected.push_back({call, number, status});
}

void Efi_firmware::record_call(const char *name, bool boot_service) {
  calls.push_back(name);
  if (boot_services_left && boot_service) ++calls_after_exit;
}

EFI_STATUS Efi_firmware::record_call(const char *name, Efi_call call, bool boot_service) {
  record_call(name, boot_service);
  return count_call(call);
}

EFI_STATUS Efi_firmware::count_call(Efi_call call) {
  unsigned number = ++service_calls[unsigned(call)];
  for (Injected_error const &e : injected)
    if (e.call == call && e.number == number) return e.status;
  return EFI_SUCCESS;
}

// --- the map ---

void Efi_firmware::map_changed() {
  if (key_moves_with_map) ++map_key;
}

void Efi_firmware::add_memory(UINT32 type, EFI_PHYSICAL_ADDRESS start, UINT64 pages,
                              UINT64 attributes) {
  if (order == Map_order::ordered) {
    if (pages) set({type, start, start + (pages - 1) * page + (page - 1)}, attributes);
    return;
  }
  EFI_MEMORY_DESCRIPTOR d{};
  d.Attribute = attributes;
  d.Type = type;
  d.PhysicalStart = start;
  d.NumberOfPages = pages;
  memory_map.push_back(d);
}

void Efi_firmware::set(Map_range r, UINT64 attributes) {
  if (order == Map_order::as_given) {
    retype(r.first, (r.last - r.first) / page + 1, r.type);
    return;
  }
  // The pieces apart from r are kept; those it cuts keep what lies outside.
  std::vector<Piece> out;
  for (Piece const &o : pieces_of(memory_map)) {
    if (o.last < r.first || o.first > r.last) {
      out.push_back(o);
      continue;
    }
    if (o.first < r.first) out.push_back({o.type, o.first, r.first - 1, o.attributes});
    if (o.last > r.last) out.push_back({o.type, r.last + 1, o.last, o.attributes});
  }
  out.push_back({r.type, r.first, r.last, attributes});
  std::sort(out.begin(), out.end(), [](Piece const &x, Piece const &y) { return x.first < y.first; });
  memory_map = descriptors_of(merged(out));
  map_changed();
}

void Efi_firmware::set_all(std::vector<Map_range> const &in_order, UINT64 attributes) {
  if (order == Map_order::as_given) {
    for (Map_range const &r : in_order) {
      EFI_MEMORY_DESCRIPTOR d{};
      d.Type = r.type;
      d.PhysicalStart = r.first;
      d.NumberOfPages = (r.last - r.first) / page + 1;
      d.Attribute = attributes;
      memory_map.push_back(d);
    }
    map_changed();
    return;
  }
  std::vector<Piece> all = pieces_of(memory_map);
  all.reserve(all.size() + in_order.size());
  for (Map_range const &r : in_order) all.push_back({r.type, r.first, r.last, attributes});
  memory_map = descriptors_of(overlaid(all));
  map_changed();
}

std::vector<Map_range> Efi_firmware::ranges() const {
  std::vector<Map_range> out;
  out.reserve(memory_map.size());
  for (Piece const &p : pieces_of(memory_map)) out.push_back({p.type, p.first, p.last});
  return out;
}

int Efi_firmware::type_at(EFI_PHYSICAL_ADDRESS a) const {
  for (EFI_MEMORY_DESCRIPTOR const &d : memory_map)
    if (d.PhysicalStart <= a && a - d.PhysicalStart < d.NumberOfPages * page) return int(d.Type);
  return -1;
}

// Free where each address's descriptor (the first that holds it) is
// conventional memory: a run of one descriptor ends at its end, or where an
// earlier one in the map's order begins.
bool Efi_firmware::free_pages(uint64_t first, uint64_t last) const {
  uint64_t at = first;
  for (;;) {
    size_t holder = memory_map.size();
    for (size_t i = 0; i < memory_map.size() && holder == memory_map.size(); ++i) {
      EFI_MEMORY_DESCRIPTOR const &d = memory_map[i];
      if (d.NumberOfPages && d.PhysicalStart <= at && at <= last_of(d)) holder = i;
    }
    if (holder == memory_map.size() || memory_map[holder].Type != EfiConventionalMemory)
      return false;
    uint64_t run_last = last_of(memory_map[holder]);
    for (size_t i = 0; i < holder; ++i) {
      uint64_t b = memory_map[i].PhysicalStart;
      if (memory_map[i].NumberOfPages && b > at && b - 1 < run_last) run_last = b - 1;
    }
    if (run_last >= last) return true;
    at = run_last + 1;
  }
}

uint64_t Efi_firmware::highest_free(uint64_t pages, uint64_t limit) const {
  if (pages == 0) return 0;
  std::vector<Piece> const all = pieces_of(memory_map);
  for (size_t i = all.size(); i-- > 0;) {
    Piece const &r = all[i];
    if (r.type != EfiConventionalMemory || r.first >= limit) continue;
    uint64_t end = r.last < limit ? r.last + 1 : limit & ~(page - 1);
    if (end > r.first && (end - r.first) / page >= pages) return end - pages * page;
  }
  return 0;
}

// Gives [start, start + pages) the type, splitting the descriptors it cuts
// in place.
void Efi_firmware::retype(EFI_PHYSICAL_ADDRESS start, UINTN pages, UINT32 type) {
  unsigned __int128 end = (unsigned __int128)start + (unsigned __int128)pages * page;
  std::vector<EFI_MEMORY_DESCRIPTOR> out;
  for (EFI_MEMORY_DESCRIPTOR d : memory_map) {
    unsigned __int128 b = d.PhysicalStart, e = b + (unsigned __int128)d.NumberOfPages * page;
    if (e <= start || b >= end) {
      out.push_back(d);
      continue;
    }
    auto part = [&](unsigned __int128 pb, unsigned __int128 pe, UINT32 t) {
      if (pe <= pb) return;
      EFI_MEMORY_DESCRIPTOR p = d;
      p.PhysicalStart = uint64_t(pb);
      p.NumberOfPages = uint64_t((pe - pb) / page);
      p.Type = t;
      out.push_back(p);
    };
    unsigned __int128 s = start;
    part(b, std::max(b, s), d.Type);
    part(std::max(b, s), std::min(e, end), type);
    part(std::min(e, end), e, d.Type);
  }
  memory_map = out;
  map_changed();
}

// As UEFI defines it: the size needed is reported also when it does not fit.
EFI_STATUS Efi_firmware::get_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                                 UINTN *descriptor_size_out, UINT32 *version) {
  EFI_STATUS injected = record_call("GetMemoryMap", Efi_call::get_memory_map);
  ++memory_map_calls;
  if (EFI_ERROR(injected)) return injected;
  if (EFI_ERROR(memory_map_status)) return memory_map_status;
  if (!size) return EFI_INVALID_PARAMETER;
  UINTN need = memory_map.size() * descriptor_size;
  UINTN room = *size;
  *size = need;
  if (descriptor_size_out) *descriptor_size_out = descriptor_size;
  if (room < need) return EFI_BUFFER_TOO_SMALL;
  if (!map || !key || !descriptor_size_out || !version) return EFI_INVALID_PARAMETER;
  unsigned char *out = reinterpret_cast<unsigned char *>(map);
  memset(out, descriptor_fill, need);
  for (size_t i = 0; i < memory_map.size(); ++i)
    memcpy(out + i * descriptor_size, &memory_map[i],
           std::min<size_t>(descriptor_size, sizeof(EFI_MEMORY_DESCRIPTOR)));
  *key = map_key;
  *version = EFI_MEMORY_DESCRIPTOR_VERSION;
  return EFI_SUCCESS;
}

EFI_STATUS Efi_firmware::claim(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, UINTN pages,
                               EFI_PHYSICAL_ADDRESS *at) {
  EFI_STATUS status = record_call("AllocatePages", Efi_call::allocate_pages);
  if (!EFI_ERROR(status)) status = allocate_status;
  // The loader only ever claims at an address.
  if (!EFI_ERROR(status) && (how != AllocateAddress || !at)) status = EFI_INVALID_PARAMETER;
  uint64_t first = at ? *at : 0;
  if (!EFI_ERROR(status) &&
      (pages == 0 || first % page || pages > (~0ull - first) / page + 1 ||
       !free_pages(first, first + (pages - 1) * page + (page - 1))))
    status = EFI_NOT_FOUND;
  allocate_calls.push_back({how, type, pages, first, status});
  if (EFI_ERROR(status)) return status;
  if (order == Map_order::ordered) set({uint32_t(type), first, first + (pages - 1) * page + (page - 1)});
  else retype(first, pages, type);
  return EFI_SUCCESS;
}

EFI_STATUS Efi_firmware::exit_boot_services(EFI_HANDLE handle, UINTN key) {
  EFI_STATUS injected = record_call("ExitBootServices", Efi_call::exit_boot_services);
  exit_keys.push_back(key);
  if (EFI_ERROR(injected)) return injected;
  if (EFI_ERROR(exit_status)) return exit_status;
  if (handle != image_handle || (exit_once && boot_services_left)) return EFI_INVALID_PARAMETER;
  if (key_never_matches || key_changes) {
    if (key_changes) --key_changes;
    ++map_key;
    return EFI_INVALID_PARAMETER;
  }
  if (key != map_key) return EFI_INVALID_PARAMETER;
  boot_services_left = true;
  return EFI_SUCCESS;
}

// --- the rest ---

void Efi_firmware::offer_memory_attributes() {
  memory_attributes_offered = true;
  memory_attributes.get_memory_attributes = get_memory_attributes;
  memory_attributes.clear_memory_attributes = clear_memory_attributes;
}

void Efi_firmware::give_loaded_image(EFI_PHYSICAL_ADDRESS base, UINT64 size) {
  loaded_image = {};
  loaded_image.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  loaded_image.ImageBase = reinterpret_cast<VOID *>(base);
  loaded_image.ImageSize = size;
  loaded_image.ImageCodeType = EfiLoaderCode;
  loaded_image.ImageDataType = EfiLoaderData;
}

void Efi_firmware::add_config_table(EFI_GUID guid, void *table) {
  config.push_back({guid, table});
  system_table.NumberOfTableEntries = config.size();
  system_table.ConfigurationTable = config.data();
}

}  // namespace host
