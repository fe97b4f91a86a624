// What a kernel on a machine it was not built for learns from the loader,
// read and checked by the stand-in kernel of the generic platform: its
// console from the kernel options record's UART description, the RAM from
// the KIP's memory descriptors, and where the firmware's description of the
// machine (devicetree or ACPI root pointer) lies.
#pragma once

#include <stdint.h>

// Before the first output: the console becomes the UART the record names
// (node 0's record), else output goes through semihosting.
void console_from_options(const unsigned char *record);

// The record's UART description by name, checked against "uart=KIND@BASE"
// (KIND: pl011, sbsa, 16550, cadence, none) when the command line has it;
// its kind and width bytes, against "uart_width=N".
void report_uart_description(const unsigned char *record);

// The conventional memory descriptors against "ram=BASE:SIZE", the RAM the
// machine was given: all inside it, most of it described, up to its top.
void check_ram_given(const unsigned char *first_desc, unsigned slots);

// The devicetree or ACPI root pointer the loader handed over, checked
// against "firmware=dt" or "firmware=acpi".
void report_firmware_description(const unsigned char *record, const unsigned char *mbi);
