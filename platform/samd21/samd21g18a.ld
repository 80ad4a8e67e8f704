/* SAMD21G18A: 256 KB flash with an 8 KB boot loader below the program image, 32 KB RAM.
   The regions are the image's budget, not the chip's size: 128 KB of flash from 0x2000 (the
   flash areas included) and 16 KB of static data, the rest of the RAM up to 0x20008000 being
   the stack's. So the linker refuses an image over budget, and its memory summary states the
   same budget as check-chip-image. */
MEMORY
{
  FLASH (rx) : ORIGIN = 0x00002000, LENGTH = 128K
  RAM (rwx)  : ORIGIN = 0x20000000, LENGTH = 16K
}

ENTRY(Reset_Handler)
__image_start = ORIGIN(FLASH);
__stack_top = 0x20008000;

SECTIONS
{
  .text :
  {
    KEEP(*(.vectors))
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
    __preinit_array_start = .;
    KEEP(*(.preinit_array))
    __preinit_array_end = .;
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
    . = ALIGN(4);
  } > FLASH

  .ARM.exidx : { *(.ARM.exidx* .gnu.linkonce.armexidx.*) } > FLASH

  /* The flash areas the firmware rewrites at run time (NVM_flash, NVM_eeprom), in whole rows.
     They are part of the image with their initial contents: loading a new image resets them.
     They start on a 1 KB boundary so that no code shares a page of the virtual board's CPU
     emulator with them (it serves these pages through the flash controller model). */
  .nvm : ALIGN(1024) { KEEP(*(orvik_nvm)) . = ALIGN(256); } > FLASH

  /* The initial values of .data follow in flash (AT > FLASH, so that the memory summary
     counts them there as check-chip-image does); the start-up code copies them from __etext. */
  .data :
  {
    __data_start = .;
    *(.data .data.*)
    . = ALIGN(4);
    __data_end = .;
  } > RAM AT > FLASH
  __etext = LOADADDR(.data);

  .bss (NOLOAD) :
  {
    __bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
    __bss_end = .;
  } > RAM

  __heap_start = .;
  end = .;
  ASSERT(__stack_top - (ORIGIN(RAM) + LENGTH(RAM)) >= 0x4000, "less than 16 KB kept for the stack")
}
