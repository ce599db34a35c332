/* Section pass of the firmware pre-link (cmake/firmware_link.py, ld -r).
 *
 * Every writable data section of the firmware goes into one of the two
 * firmware RAM sections: initialised data into vantrel_fw_data, zero-filled
 * data into vantrel_fw_bss, whatever the compiler called them (.data.<name>
 * and .bss.<name> of inline variables and template statics, COMDAT members,
 * common symbols). Data that is only written by the loader's relocation keeps
 * its own section; the first matching rule wins, so it is listed first.
 * Thread-local sections are not gathered: the seam check refuses them. */
SECTIONS
{
  .data.rel.ro : { *(.data.rel.ro.local .data.rel.ro.local.* .data.rel.ro .data.rel.ro.*) }
  vantrel_fw_data : { *(.data .data.* .gnu.linkonce.d.*) }
  vantrel_fw_bss : { *(.bss .bss.* .gnu.linkonce.b.* COMMON) }
}
