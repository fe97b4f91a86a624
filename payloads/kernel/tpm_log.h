// The TPM event log the generic loader hands over (the internal module
// "tpmlog", measured_boot_layout.h), read by the stand-in kernel: its header,
// a walk over its events that must end exactly at its size, and with
// "dump=tpmlog" its bytes, from which the tests replay the PCRs.
#pragma once

// Reports the record when the block names one; nothing otherwise.
void report_tpm_log(const unsigned char *mbi);
