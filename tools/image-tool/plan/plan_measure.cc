// The planned boot's TPM and the PCR values it predicts.
#include "plan_measure.h"

#include <stdio.h>

#include <algorithm>
#include <sstream>

#include "byte_io.h"
#include "common.h"
#include "include/le_bytes.h"
#include "pe_file.h"
#include "plan_json.h"

namespace plan {

// Records what a planned boot measures and turns it into digests, PCR values and two renderings,
// text and JSON. The loader's measuring calls land in extend() on this shared object, which
// appends to an event list; pcr_value() later replays that list for one PCR and bank. The image's
// Authenticode digests take a separate path, straight from the file. Both renderings take the
// events as an argument, so the boot must have run before they are called.
Plan_tpm plan_tpm;

// Data is hashed at once and the description copied, so nothing here points into the caller's
// memory afterwards. The description must not be null, as a std::string is built from it.
bool Plan_tpm::extend(unsigned pcr, const void *data, unsigned long size,
                      const char *description) {
  Planned_event e;
  e.pcr = pcr;
  e.description = description;
  // All four banks are hashed whichever ones are printed later, so the choice of banks can wait
  // until output.
  if (hash)
    for (Sha bank : all_banks) e.digests[bank_index(bank)] = q9image::sha_digest(bank, data, size);
  events.push_back(std::move(e));
  return true;
}

// The enumerators must count from 0 in the order of all_banks, because the result indexes the
// four-element digests array.
unsigned bank_index(Sha bank) { return unsigned(bank); }

// TPM2_PCR_Extend: new = H(old || digest).
std::vector<uint8_t> pcr_value(std::vector<Planned_event> const &events, unsigned pcr, Sha bank) {
  // A PCR without events keeps this value. For SHA-256 the first extend hashes 64 bytes: 32 zeros,
  // then the 32-byte event digest.
  std::vector<uint8_t> value(q9image::sha_size(bank), 0);
  // List order is extend order; swapping two events of the same PCR changes the result.
  for (Planned_event const &e : events) {
    if (e.pcr != pcr) continue;
    q9image::Sha_hasher h(bank);
    h.add(value.data(), value.size());
    std::vector<uint8_t> const &d = e.digests[bank_index(bank)];
    h.add(d.data(), d.size());
    value = h.finish();
  }
  return value;
}

// Events on PCRs 9, 4, 9 give 4, 9.
std::vector<unsigned> measured_pcrs(std::vector<Planned_event> const &events) {
  std::vector<unsigned> out;
  for (Planned_event const &e : events)
    if (std::find(out.begin(), out.end(), e.pcr) == out.end()) out.push_back(e.pcr);
  std::sort(out.begin(), out.end());
  return out;
}

// Streamed from the file a piece at a time: the image may hold a payload of
// any size, and the plan's memory stays bounded.
std::vector<std::vector<uint8_t>> authenticode_digests(std::string const &path,
                                                   std::vector<Sha> const &banks) {
  q9image::File_source file(path, "image");
  q9image::Pe_file pe = q9image::parse_pe(file);
  std::vector<q9image::Sha_hasher> hashers;
  for (Sha bank : banks) hashers.emplace_back(bank);
  std::vector<unsigned char> piece(1 << 20);
  // Feeds one file range to every hasher, so more banks cost no more reads. A range of 2.5 MiB
  // goes through the 1 MiB buffer in three reads.
  auto add = [&](uint64_t offset, uint64_t size) {
    while (size) {
      size_t n = size_t(std::min<uint64_t>(size, piece.size()));
      file.read(offset, piece.data(), n);
      for (q9image::Sha_hasher &h : hashers) h.add(piece.data(), n);
      offset += n;
      size -= n;
    }
  };
  size_t checksum = pe.checksum_offset();
  size_t directory = pe.certificate_entry ? pe.certificate_entry
                                          : pe.optional_header + q9image::pe::opt_directories +
                                                q9image::pe::dir_certificates *
                                                    q9image::pe::directory_entry;
  // The headers go in as three ranges around two gaps: the 4-byte checksum and the 8-byte
  // certificate entry. Signing changes both, so hashing them would make the digest depend on the
  // signature. The lengths are unsigned differences and need the checksum before the entry, and
  // both within the headers.
  add(0, checksum);
  add(checksum + 4, directory - (checksum + 4));
  add(directory + 8, pe.size_of_headers - (directory + 8));
  std::vector<q9image::Pe_section> sections = pe.sections;
  // The section table need not follow file order: sections listed at 0x800 and then 0x400 are
  // hashed 0x400 first.
  std::sort(sections.begin(), sections.end(),
            [](q9image::Pe_section const &a, q9image::Pe_section const &b) {
              return a.raw_pointer < b.raw_pointer;
            });
  // The furthest file offset hashed so far, where the trailing data begins. The maximum below
  // keeps it from moving back.
  uint64_t hashed = pe.size_of_headers;
  for (q9image::Pe_section const &sec : sections) {
    if (!sec.raw_size) continue;
    add(sec.raw_pointer, sec.raw_size);
    hashed = std::max<uint64_t>(hashed, uint64_t(sec.raw_pointer) + sec.raw_size);
  }
  uint64_t end = file.size();
  // The entry's first field is a file offset, unlike the other directories' RVAs, so it serves
  // directly as the end of the hashed data.
  if (pe.certificate_size) {
    unsigned char at[4];
    file.read(directory, at, sizeof at);
    end = le_read32(at);
  }
  // With sections ending at 0xA00 and certificates at 0xC00, the 0x200 bytes between are hashed.
  if (end > hashed) add(hashed, end - hashed);
  std::vector<std::vector<uint8_t>> digests;
  for (q9image::Sha_hasher &h : hashers) digests.push_back(h.finish());
  return digests;
}

// Duplicates collapse and the result is sorted, so the order typed does not affect the output. An
// empty list returns false. After an unknown name, banks still holds the names accepted before it.
bool banks_by_names(std::string const &list, std::vector<Sha> *banks) {
  banks->clear();
  std::stringstream s(list);
  for (std::string name; std::getline(s, name, ',');) {
    Sha bank;
    if (!q9image::sha_by_name(name, &bank)) return false;
    if (std::find(banks->begin(), banks->end(), bank) == banks->end()) banks->push_back(bank);
  }
  std::sort(banks->begin(), banks->end());
  return !banks->empty();
}

void print_measured_text(std::vector<Planned_event> const &events, std::vector<Sha> const &banks,
                         std::string const &image_path, bool tpm) {
  // Only the event part depends on the TPM; the Authenticode digests below are printed either way.
  if (!tpm) {
    printf("Measured boot: planned without a TPM (--tpm plans one): nothing measured\n");
  } else {
    printf("Measured boot: %zu events\n", events.size());
    for (size_t i = 0; i < events.size(); ++i) {
      printf("  event %zu: PCR %u \"%s\"\n", i, events[i].pcr, events[i].description.c_str());
      for (Sha bank : banks)
        printf("    %-6s %s\n", q9image::sha_name(bank),
               q9image::hex_of(events[i].digests[bank_index(bank)]).c_str());
    }
    printf("PCR values after the boot (from reset, events of the loader only)\n");
    for (Sha bank : banks)
      for (unsigned pcr : measured_pcrs(events))
        printf("  %-6s PCR %2u: %s\n", q9image::sha_name(bank), pcr,
               q9image::hex_of(pcr_value(events, pcr, bank)).c_str());
  }
  printf("Image digest the firmware measures into PCR 4 (Authenticode)\n");
  // These digests are indexed by position in banks, whereas an event's digests are indexed by
  // bank_index().
  std::vector<std::vector<uint8_t>> image_digests = authenticode_digests(image_path, banks);
  for (size_t b = 0; b < banks.size(); ++b)
    printf("  %-6s %s\n", q9image::sha_name(banks[b]), q9image::hex_of(image_digests[b]).c_str());
}

std::string measured_json(std::vector<Planned_event> const &events, std::vector<Sha> const &banks,
                          std::string const &image_path, bool tpm) {
  std::string out = "  \"measured_boot\": {\n    \"tpm\": ";
  out += tpm ? "true" : "false";
  out += ",\n    \"banks\": [";
  for (size_t i = 0; i < banks.size(); ++i)
    out += (i ? ", " : "") + json_string(q9image::sha_name(banks[i]));
  out += "],\n    \"events\": [";
  for (size_t i = 0; i < events.size(); ++i) {
    // The std::string makes this a string concatenation; two plain literals cannot be added.
    out += (i ? ",\n      " : "\n      ") + std::string("{\"pcr\": ") + std::to_string(events[i].pcr) +
           ", \"description\": " + json_string(events[i].description) + ", \"digests\": {";
    for (size_t b = 0; b < banks.size(); ++b)
      out += (b ? ", " : "") + json_string(q9image::sha_name(banks[b])) + ": " +
             json_string(q9image::hex_of(events[i].digests[bank_index(banks[b])]));
    out += "}}";
  }
  out += "\n    ],\n    \"pcrs\": {";
  for (size_t b = 0; b < banks.size(); ++b) {
    out += (b ? ", " : "") + json_string(q9image::sha_name(banks[b])) + ": {";
    std::vector<unsigned> pcrs = measured_pcrs(events);
    // PCR numbers become strings because JSON object keys must be strings.
    for (size_t i = 0; i < pcrs.size(); ++i)
      out += (i ? ", " : "") + json_string(std::to_string(pcrs[i])) + ": " +
             json_string(q9image::hex_of(pcr_value(events, pcrs[i], banks[b])));
    out += "}";
  }
  out += "},\n    \"authenticode\": {";
  std::vector<std::vector<uint8_t>> image_digests = authenticode_digests(image_path, banks);
  for (size_t b = 0; b < banks.size(); ++b)
    out += (b ? ", " : "") + json_string(q9image::sha_name(banks[b])) + ": " +
           json_string(q9image::hex_of(image_digests[b]));
  return out + "}\n  },\n";
}

}  // namespace plan
