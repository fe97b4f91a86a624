// A stand-in root pager or root task: it only has to look like one to the
// loader (an ELF image with code, initialised data and zeroed data). Its
// code uses PC-relative addresses only, so that a relocated copy, whose
// relocation records nobody processes, still runs.
#ifndef TASK_NAME
#error TASK_NAME must name the task
#endif
#define STR2(x) #x
#define STR(x) STR2(x)

	.section .text.start, "ax"
	.global _start
	.type _start, %function
_start:
	adr	x0, task_name
	adrp	x1, task_counter
	add	x1, x1, :lo12:task_counter
1:	ldr	x2, [x1]
	add	x2, x2, #1
	str	x2, [x1]
	wfe
	b	1b
	.size _start, . - _start

	.section .rodata
task_name:
	.asciz	"stand-in " STR(TASK_NAME)

	.data
	.balign 8
	// Initialised data the loader must copy byte for byte.
	.global task_pattern
task_pattern:
	.ascii	STR(TASK_NAME)
	.balign 8
	.quad	0x0123456789abcdef, 0xfedcba9876543210
	.fill	64, 4, 0xa5c3e10f

	.bss
	.balign 16
	// Memory beyond the file's bytes: the loader must clear it.
task_counter:
	.space	8192
