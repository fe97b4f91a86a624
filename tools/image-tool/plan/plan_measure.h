// What a planned boot measures: the loader's own measuring list run into a
// TPM of the plan, which keeps each event's digests in every bank, and the
// PCR values those events give from a reset TPM. The image's Authenticode
// hash, which the firmware measures into PCR 4 as it starts the image.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "measured_boot.h"
#include "sha.h"

namespace plan {

using q9image::Sha;

constexpr Sha all_banks[] = {Sha::sha1, Sha::sha256, Sha::sha384, Sha::sha512};

struct Planned_event {
  unsigned pcr;
  std::string description;
  std::vector<uint8_t> digests[4];  // by all_banks' order; empty where not hashed
};

class Plan_tpm : public Measurer {
public:
  bool extend(unsigned pcr, const void *data, unsigned long size,
              const char *description) override;
  // hash: false for a plan that does not read the modules' data.
  bool hash = true;
  std::vector<Planned_event> events;
};

extern Plan_tpm plan_tpm;

unsigned bank_index(Sha bank);
// PCR pcr of bank after the events, from the reset value (zeros).
std::vector<uint8_t> pcr_value(std::vector<Planned_event> const &events, unsigned pcr, Sha bank);
// The PCRs the events extend, in ascending order.
std::vector<unsigned> measured_pcrs(std::vector<Planned_event> const &events);

// The Authenticode digest of a PE file: the headers without the checksum and
// the certificate directory entry, the sections in file order, and what
// follows them but the certificates; one digest per bank, in the banks'
// order, from one reading of the file.
std::vector<std::vector<uint8_t>> authenticode_digests(std::string const &path,
                                                       std::vector<Sha> const &banks);

}  // namespace plan

namespace plan {

// "sha1,sha256": the banks named; false for a name that is none.
bool banks_by_names(std::string const &list, std::vector<Sha> *banks);
// The measured part of the plan's text: each event with its digests, each
// measured PCR's value per bank, the image's Authenticode digests.
void print_measured_text(std::vector<Planned_event> const &events, std::vector<Sha> const &banks,
                         std::string const &image_path, bool tpm);
// The same as a JSON member ("measured_boot": {...}), with a comma behind.
std::string measured_json(std::vector<Planned_event> const &events, std::vector<Sha> const &banks,
                          std::string const &image_path, bool tpm);

}  // namespace plan
