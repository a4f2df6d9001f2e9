@ run_once: the first code of the image. The host places the image at 0xc0100000 and starts it at its first
@ word, in a privileged mode. This sets up the stacks of the abort, IRQ, FIQ, supervisor and system modes,
@ builds the translation tables and turns the MMU on (mmu_init), turns on the data cache and write buffer,
@ zeroes .bss, loads the GPIO defaults and calls main in system mode. When main returns, the whole data cache is
@ cleaned, so that the result block is in DRAM however the host reads it, and the core stops on the BKPT at
@ `done`.
@
@ Image head (the first 0x60 bytes):
@   0x00-0x1c  eight vectors, each a pc-relative load from the pool at the end of this file
@   0x20-0x3c  eight `mov r0, r0`
@   0x40       ramwright_result_address: 0xc0d80000, the host result block
@   0x44-0x4c  three `mov r0, r0`
@   0x50       ramwright_command_address: 0xc0d90000, the command area
@   0x54-0x5c  three `mov r0, r0`
@   0x60       reset
@ The host words are never read by the program; they tell the host where the block and the area are.

    .syntax unified
    .arm

    .equ MODE_MASK, 0x1f
    .equ MODE_FIQ, 0x11
    .equ MODE_IRQ, 0x12
    .equ MODE_SVC, 0x13
    .equ MODE_ABT, 0x17
    .equ MODE_SYS, 0x1f
    .equ SCTLR_M, (1 << 0)
    .equ SCTLR_I, (1 << 12)

@ `nop` would assemble as the ARMv6K hint 0xe320f000; the head wants the classic 0xe1a00000.
    .macro nop_mov count
    .rept \count
    mov r0, r0
    .endr
    .endm

@ Enter `mode` with I, F, T and the flags as they are; SPSR of the mode = the same word; SP = its stack top.
    .macro enter_mode mode, stack_top_word, with_spsr
    mrs r0, cpsr
    bic r0, r0, #MODE_MASK
    orr r0, r0, #\mode
    msr cpsr_fc, r0
    .if \with_spsr
    msr spsr_cxsf, r0
    .endif
    ldr sp, \stack_top_word
    mov lr, #0
    .endm

    .section .text.run_once, "ax", %progbits
    .global run_once
    .type run_once, %function
run_once:
    ldr pc, vector_reset
    ldr pc, vector_undefined
    ldr pc, vector_swi
    ldr pc, vector_prefetch_abort
    ldr pc, vector_data_abort
    ldr pc, vector_not_used
    ldr pc, vector_irq
    ldr pc, vector_fiq
    nop_mov 8

    .global ramwright_result_address
ramwright_result_address:
    .word __ramwright_result
    nop_mov 3

    .global ramwright_command_address
ramwright_command_address:
    .word __ramwright_command
    nop_mov 3

    .global reset
reset:
    mrc p15, 0, r0, c1, c0, 0
    orr r0, r0, #SCTLR_I
    bic r0, r0, #SCTLR_M
    mcr p15, 0, r0, c1, c0, 0
    mov r0, #1
    mcr p15, 0, r0, c3, c0, 0           @ DACR: domain 0 client

    mov r0, #0
    mov r1, #0
    mov r2, #0
    mov r3, #0
    mov r4, #0
    mov r5, #0
    mov r6, #0
    mov r7, #0
    mov r8, #0
    mov r9, #0
    mov r10, #0
    mov r11, #0
    mov r12, #0

    enter_mode MODE_ABT, abt_stack_start, 1
    enter_mode MODE_IRQ, irq_stack_start, 1
    enter_mode MODE_FIQ, fiq_stack_start, 1
    enter_mode MODE_SVC, svc_stack_start, 1
    enter_mode MODE_SYS, sys_stack_start, 0   @ system mode has no SPSR
    mov r8, #0                                 @ FIQ mode banked r8-r12; clear the system ones again
    mov r9, #0
    mov r10, #0
    mov r11, #0
    mov r12, #0

    bl mmu_init
    bl _enable_dcache

    ldr r0, bss_start
    ldr r1, bss_end
    mov r2, #0
1:  str r2, [r0], #4
    cmp r0, r1
    blo 1b

    bl gpio_init
    bl main
    bl _clean_d_cache
    bl _drain_write_buffer

    .global done
done:
    bkpt 0

    .global undefined_instruction, software_interrupt, prefetch_abort, data_abort, not_used, irq, fiq
undefined_instruction:
    bkpt 0
software_interrupt:
    bkpt 0
prefetch_abort:
    bkpt 0
data_abort:
    bkpt 0
not_used:
    bkpt 0
irq:
    bkpt 0
fiq:
    bkpt 0

@ The literal pool. A host that checks an image's length finds __bss_start eight words before vector_reset, the
@ word the reset vector reads; keep the order.
    .global firmware_start
firmware_start:
    .word __BEGIN_FIRMWARE_IMAGE__
bss_start:
    .word __bss_start
bss_end:
    .word __bss_end
abt_stack_start:
    .word __abt_stack_end
irq_stack_start:
    .word __irq_stack_end
fiq_stack_start:
    .word __fiq_stack_end
svc_stack_start:
    .word __svc_stack_end
sys_stack_start:
    .word __sys_stack_end
und_stack_start:
    .word __und_stack_end

vector_reset:
    .word reset
vector_undefined:
    .word undefined_instruction
vector_swi:
    .word software_interrupt
vector_prefetch_abort:
    .word prefetch_abort
vector_data_abort:
    .word data_abort
vector_not_used:
    .word not_used
vector_irq:
    .word irq
vector_fiq:
    .word fiq
    .size run_once, . - run_once
