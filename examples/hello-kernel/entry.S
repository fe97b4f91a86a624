// Entry of the example kernel. The loader calls the ELF entry address like a
// C function without arguments, at the firmware's exception level, with the
// MMU and caches as the firmware left them and on the loader's stack, which
// lies in the firmware's memory: take a stack of our own first.
	.section .text.start, "ax"
	.global _start
	.type _start, %function
_start:
	adrp	x0, hello_stack_top
	add	x0, x0, :lo12:hello_stack_top
	mov	sp, x0
	bl	hello_main
1:	wfi			// hello_main does not return; stop here if it does
	b	1b
	.size _start, . - _start

	.section .bss.stack, "aw", %nobits
	.balign 16
	.space 16384
hello_stack_top:
