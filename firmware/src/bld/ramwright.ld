/* Memory map of the programmer. Every address is physical and virtual alike.
 *
 *   .text       0xc0100000   image head and start-up, code, runtime, read-only data, the linked firmware images
 *                            and, right behind them, the payload descriptor
 *   .data                    initialised data (loaded by the host in place, never copied), ending in the
 *                            sector-media host words
 *   .bss                     zero-initialised data, __bss_start..__bss_end, cleared by the start-up code
 *   .stacks     0xc0d6daa0   the six mode stacks, system-mode stack top 0xc0d77ea0
 *   .pagetable  0xc0d77ea0   __pagetable_main 0xc0d78000 (16 KiB, 16 KiB aligned), __pagetable_hv 0xc0d7c000
 *   .ramwright  0xc0d7c400   __ramwright_result 0xc0d80000, __ramwright_command 0xc0d90000
 *   .hugebuf    0xc0da0000   384 KiB reserved; __bld_hugebuf = 0xc0e00000, its end
 *
 * The host loads the bytes up to the end of .data; everything behind is claimed by address and carries no bytes
 * (NOLOAD). The host knows the result block and the command area by address, so none of the fixed addresses
 * may move: the ASSERTs below fail the link if one would.
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(run_once)

IMAGE_BASE      = 0xc0100000;
STACKS_BASE     = 0xc0d6daa0;
SYS_STACK_TOP   = 0xc0d77ea0;
PAGETABLE_MAIN  = 0xc0d78000;
PAGETABLE_HV    = 0xc0d7c000;
RESULT_BLOCK    = 0xc0d80000;
COMMAND_AREA    = 0xc0d90000;
HUGEBUF_BASE    = 0xc0da0000;
HUGEBUF_END     = 0xc0e00000;
SM_HOST_TAG     = 0x74736f68;   /* "host" */

SECTIONS
{
    . = IMAGE_BASE;
    __BEGIN_FIRMWARE_IMAGE__ = .;

    .text : {
        KEEP(*(.text.run_once))
        *(.text .text.*)
        *(.rodata .rodata.*)
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
        . = ALIGN(0x800);
        __payload_images_start = .;
        KEEP(*(.payload.images))
        __END_FIRMWARE_IMAGE__ = .;
        KEEP(*(.payload.descriptor))
    }

    .init_array : { KEEP(*(.init_array*)) KEEP(*(.ctors*)) }
    .fini_array : { KEEP(*(.fini_array*)) KEEP(*(.dtors*)) }

    .data ALIGN(32) : {
        *(.data .data.*)
        /* The sector-media host words, the last 8 bytes the host loads: the address of ramwright_sm_host, the
         * host type this image initialises, then SM_HOST_TAG. They let a host that has only the raw image learn
         * which SD host the image reaches; the program never reads them. */
        . = ALIGN(4);
        LONG(ramwright_sm_host)
        LONG(SM_HOST_TAG)
    }
    __data_end = .;

    .bss ALIGN(32) (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(16);
        __bss_end = .;
    }

    .stacks STACKS_BASE (NOLOAD) : {
        __und_stack_start = .;  . += 0x100;   __und_stack_end = .;
        __abt_stack_start = .;  . += 0x100;   __abt_stack_end = .;
        __irq_stack_start = .;  . += 0x2000;  __irq_stack_end = .;
        __fiq_stack_start = .;  . += 0x100;   __fiq_stack_end = .;
        __svc_stack_start = .;  . += 0x100;   __svc_stack_end = .;
        __sys_stack_start = .;  . += 0x8000;  __sys_stack_end = .;
    }

    .pagetable SYS_STACK_TOP (NOLOAD) : {
        . = ALIGN(0x4000);
        __pagetable_main = .;  . += 0x4000;
        __pagetable_hv = .;    . += 0x400;
    }

    .ramwright (NOLOAD) : {
        . = ALIGN(0x10000);
        __ramwright_result = .;   . += 0x10000;
        __ramwright_command = .;  . += 0x10000;
    }

    .hugebuf HUGEBUF_BASE (NOLOAD) : {
        . += HUGEBUF_END - HUGEBUF_BASE;
        __bld_hugebuf = .;
    }

    /DISCARD/ : { *(.comment) *(.note*) *(.ARM.attributes.discard) }
}

ASSERT(run_once == IMAGE_BASE, "run_once must be the first word of the image")
ASSERT(ramwright_result_address == IMAGE_BASE + 0x40, "host word of the result block moved from image offset 0x40")
ASSERT(ramwright_command_address == IMAGE_BASE + 0x50, "host word of the command area moved from image offset 0x50")
ASSERT(reset == IMAGE_BASE + 0x60, "reset must start at image offset 0x60")
ASSERT(SIZEOF(.init_array) == 0 && SIZEOF(.fini_array) == 0,
       "static constructors or destructors: the start-up runs none, make the object constinit")
ASSERT(__bss_end + 16 <= STACKS_BASE, "code, images, data and .bss overlap the mode stacks")
ASSERT(__sys_stack_end == SYS_STACK_TOP, "system-mode stack top moved from 0xc0d77ea0")
ASSERT(__pagetable_main == PAGETABLE_MAIN, "__pagetable_main moved from 0xc0d78000")
ASSERT(__pagetable_hv == PAGETABLE_HV, "__pagetable_hv moved from 0xc0d7c000")
ASSERT(__ramwright_result == RESULT_BLOCK, "result block moved from 0xc0d80000")
ASSERT(__ramwright_command == COMMAND_AREA, "command area moved from 0xc0d90000")
ASSERT(ADDR(.hugebuf) == HUGEBUF_BASE && ADDR(.hugebuf) >= ADDR(.ramwright) + SIZEOF(.ramwright),
       ".ramwright overlaps .hugebuf")
ASSERT(__bld_hugebuf == HUGEBUF_END, "__bld_hugebuf moved from 0xc0e00000")
