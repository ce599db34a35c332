/* RAM layout of the updater image on the STM32U5A9.
 *
 * The image lives in the SRAM from 0x20000000 (SRAM1, SRAM2, SRAM3 and SRAM5,
 * contiguous, 2,496 KiB): vector table, code and constants, the initialised
 * data, the zero-initialised data, then the
 * heap, then the 1024-byte main stack (main before the scheduler starts, and
 * every exception handler afterwards) at the top. The heap is everything the
 * rest leaves: __heap_start (end of .bss, 8-byte aligned) to __heap_end (the
 * bottom of the main stack). */
ENTRY(Reset_Handler)

MEMORY
{
  RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 2496K
}

__main_stack_size = 1024;
_estack = ORIGIN(RAM) + LENGTH(RAM);
__heap_end = _estack - __main_stack_size;

SECTIONS
{
  .isr_vector : ALIGN(512)
  {
    KEEP(*(.isr_vector))
  } > RAM

  .text :
  {
    *(.text .text.*)
    *(.rodata .rodata.*)
    KEEP(*(.init))
    KEEP(*(.fini))
    . = ALIGN(8);
  } > RAM

  .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > RAM
  .ARM.exidx :
  {
    __exidx_start = .;
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    __exidx_end = .;
  } > RAM

  .preinit_array :
  {
    __preinit_array_start = .;
    KEEP(*(.preinit_array*))
    __preinit_array_end = .;
  } > RAM
  .init_array :
  {
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array*))
    __init_array_end = .;
  } > RAM
  .fini_array :
  {
    KEEP(*(.fini_array*))
  } > RAM

  /* The loader puts the data where it runs; the reset entry's copy from
   * the load address is then a copy onto itself. */
  .data :
  {
    . = ALIGN(8);
    _sdata = .;
    *(.data .data.*)
    . = ALIGN(8);
    _edata = .;
  } > RAM
  _sidata = LOADADDR(.data);

  .bss (NOLOAD) :
  {
    _sbss = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(8);
    _ebss = .;
  } > RAM

  __heap_start = ALIGN(_ebss, 8);
  ASSERT(__heap_end > __heap_start, "the image leaves no room for the heap")

  /DISCARD/ : { *(.note.GNU-stack) *(.ARM.attributes.*) }
}
