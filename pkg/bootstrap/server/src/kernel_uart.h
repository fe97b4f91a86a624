// The board's UART description and flags for the kernel options record.
#pragma once

#include <stdint.h>

#include "include/kernel_options_layout.h"

extern unsigned char kernel_uart[kopts::uart_size];
extern uint32_t kernel_uart_flags;
