// The power-loss position store: an emulated EEPROM of eight 64-byte pages used in turn in the
// flash area NVM_eeprom. The main loop hands it the position on every pass (RAM only); the
// brown-out interrupt flushes it to flash; the next start-up reads the newest intact page back.
#pragma once

#include <stdint.h>

enum eepromError_t : uint8_t {
  EEPROM_OK = 0,
  EEPROM_FAILED = 1,
  EEPROM_CORRUPT = 2,
};

// The first 4 bytes of every page; `count` is not covered by the checksum.
struct eepromHeader_t {
  uint16_t checksum;  // sum modulo 65536 of the page's 60 data bytes
  uint16_t count;     // write sequence 1..16534, then 1 again; 0 never written; 0xFFFF erased
};

// The application record in the first 16 data bytes of a page.
struct eepromData_t {
  int64_t angle;          // controller angle, 1/65536 turn, multi-turn, relative to the user zero
  uint16_t encoderAngle;  // calibrated shaft angle within one turn, 1/65536 turn
  uint8_t valid;          // 1 in every record the main loop writes
  uint8_t padding[5];
};

static_assert(sizeof(eepromHeader_t) == 4, "eepromHeader_t is 4 bytes");
static_assert(sizeof(eepromData_t) == 16, "eepromData_t is 16 bytes");

inline constexpr uint32_t kEepromPageBytes = 64;
inline constexpr uint32_t kEepromDataBytes = 60;
inline constexpr uint16_t kEepromCountMax = 16534;

// The record read at start-up (application global, all zero when none was read).
extern eepromData_t PowerupEEPROM;

// Loads the newest intact page into the cache and prepares the next page (may erase a row).
eepromError_t eepromInit();
// Copies up to 60 bytes into the cache's data and updates its checksum; returns bytes taken.
int eepromWriteCache(uint8_t* ptrData, uint32_t size);
// Copies up to 60 bytes of the cache's data out; 0 when the cache holds no record.
int eepromRead(uint8_t* ptrData, uint32_t size);
// Writes the cache to the prepared page; EEPROM_FAILED when no page is prepared.
eepromError_t eepromFlush();
