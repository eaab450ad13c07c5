/* Memory layout of the STM32F103ZET6: 512 KB flash, 64 KB SRAM.
 *
 * RAM, from its start: .data, .bss, then .co_stack (pulStack, the whole 1 KB
 * stack), then the heap up to the end of RAM. The reset routine copies and
 * clears whole words, so every boundary it uses is word aligned; .bss ends on
 * an 8-byte boundary so that .co_stack, which the stack needs 8-byte aligned,
 * starts exactly at `end`.
 */

ENTRY(Reset_Handler)

MEMORY
{
    FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 512K
    RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 64K
}

SECTIONS
{
    /* The core fetches the stack pointer and the reset vector from here. */
    .isr_vector :
    {
        KEEP(*(.isr_vector))
    } > FLASH

    .text :
    {
        *(.text .text.*)
        *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
    } > FLASH

    .rodata :
    {
        . = ALIGN(4);
        *(.rodata .rodata.*)
        . = ALIGN(4);
    } > FLASH

    .ARM.extab :
    {
        *(.ARM.extab .ARM.extab.*)
    } > FLASH

    .ARM.exidx :
    {
        *(.ARM.exidx .ARM.exidx.*)
    } > FLASH

    .preinit_array :
    {
        KEEP(*(.preinit_array))
    } > FLASH

    .init_array :
    {
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array))
    } > FLASH

    .fini_array :
    {
        KEEP(*(SORT(.fini_array.*)))
        KEEP(*(.fini_array))
    } > FLASH

    .data :
    {
        . = ALIGN(4);
        _sdata = .;
        *(.data .data.*)
        . = ALIGN(8);
        _edata = .;
    } > RAM AT > FLASH

    _sidata = LOADADDR(.data);

    .bss (NOLOAD) :
    {
        _sbss = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(8);
        _ebss = .;
    } > RAM

    end = _ebss;

    .co_stack (NOLOAD) :
    {
        KEEP(*(.co_stack))
    } > RAM

    _heap_start = .;
    _heap_end = ORIGIN(RAM) + LENGTH(RAM);

    .ARM.attributes 0 : { *(.ARM.attributes) }
}

ASSERT(ADDR(.isr_vector) == ORIGIN(FLASH), "the vector table must start flash")
ASSERT(_sdata == ORIGIN(RAM), "the initialised data must start RAM")
ASSERT(_sbss == _edata, "the zero-initialised data must follow the initialised data")
ASSERT(ADDR(.co_stack) == end, "the stack section must start at end")
ASSERT(SIZEOF(.co_stack) == 1024, "the stack reserve is 1 KB")
ASSERT(SIZEOF(.preinit_array) + SIZEOF(.init_array) == 0, "the reset routine runs no constructors")
