// The power-loss position store over the page ring in NVM_eeprom.
//
// A flush is one page write into a page that was erased in advance while the supply was good
// (2.5 ms at the datasheet's maximum timings). It touches no other page: the newest record stays
// intact whatever becomes of the flush, even when power goes before it is done.
#include "storage/eeprom.h"

#include <string.h>

#include "orvik/regs/sysctrl.h"
#include "storage/Flash.h"
#include "storage/nonvolatile.h"
#include "support/syslog.h"

namespace {

struct eepromPage_t {
  eepromHeader_t header;
  uint8_t data[kEepromDataBytes];
};
static_assert(sizeof(eepromPage_t) == kEepromPageBytes, "a page is 64 bytes");

constexpr int32_t kPages = kNvmEepromBytes / kEepromPageBytes;
constexpr uint16_t kCountHalfCycle = 8266;  // a count further ahead than this is from before a wrap

eepromPage_t EEPROMCache;
volatile int32_t NextPageWrite = -1;  // byte offset of the prepared page, -1 none

// The ring as the flash holds it now (the flash controller changes it behind the compiler).
const eepromPage_t* ringPage(int32_t offset) {
  const void* p = NVM_eeprom + offset;
  __asm__("" : "+r"(p));
  return static_cast<const eepromPage_t*>(p);
}

uint16_t dataSum(const uint8_t* data) {
  uint16_t sum = 0;
  for (uint32_t i = 0; i < kEepromDataBytes; ++i) sum = static_cast<uint16_t>(sum + data[i]);
  return sum;
}

bool pageGood(const eepromPage_t& page) { return dataSum(page.data) == page.header.checksum; }

// A page the store wrote: good, with a count of the sequence (0 is a page never written).
bool pageHoldsRecord(const eepromPage_t& page) {
  return pageGood(page) && page.header.count >= 1 && page.header.count <= kEepromCountMax;
}

// Whether count a comes after count b on the wrapping sequence 1..16534.
bool countNewer(uint16_t a, uint16_t b) {
  const uint32_t ahead = (static_cast<uint32_t>(a) + kEepromCountMax - b) % kEepromCountMax;
  return ahead >= 1 && ahead <= kCountHalfCycle;
}

// The offset of the newest page holding a record, 0 when there is none. The pages in use
// always carry at most eight consecutive counts, so "newer" is a consistent order among them,
// across the wrap from 16534 to 1 and at any count.
int32_t findLastGoodPage() {
  int32_t best = -1;
  uint16_t bestCount = 0;
  for (int32_t i = 0; i < kPages; ++i) {
    const eepromPage_t& page = *ringPage(i * static_cast<int32_t>(kEepromPageBytes));
    if (!pageHoldsRecord(page)) continue;
    if (best < 0 || countNewer(page.header.count, bestCount)) {
      best = i * static_cast<int32_t>(kEepromPageBytes);
      bestCount = page.header.count;
    }
  }
  return best < 0 ? 0 : best;
}

bool pageErased(const eepromPage_t& page) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&page);
  for (uint32_t i = 0; i < kEepromPageBytes; ++i) {
    if (bytes[i] != 0xFF) return false;
  }
  return true;
}

// A page to write next: an erased one, or the first page of the row after the one holding the
// newest record, erased now (never the row with the newest record).
int32_t eepromGetNextWritPage() {
  for (int32_t i = 0; i < kPages; ++i) {
    const int32_t offset = i * static_cast<int32_t>(kEepromPageBytes);
    if (ringPage(offset)->header.count == 0xFFFF && pageErased(*ringPage(offset))) return offset;
  }
  int32_t row = findLastGoodPage() / static_cast<int32_t>(kFlashRowBytes) + 1;
  if (row * static_cast<int32_t>(kFlashRowBytes) >= static_cast<int32_t>(kNvmEepromBytes)) row = 0;
  const int32_t offset = row * static_cast<int32_t>(kFlashRowBytes);
  flashErase(NVM_eeprom + offset, kFlashRowBytes);
  return offset;
}

}  // namespace

eepromError_t eepromInit() {
  const int32_t page = findLastGoodPage();
  SysLog(LOG_DEBUG, "%s %4d: EEPROM Init found page %d", LOG_AT, static_cast<int>(page));
  if (pageHoldsRecord(*ringPage(page))) {
    SysLog(LOG_DEBUG, "%s %4d: EEPROM page good %d", LOG_AT, static_cast<int>(page));
    memcpy(&EEPROMCache, ringPage(page), sizeof(EEPROMCache));
    NextPageWrite = eepromGetNextWritPage();
    return EEPROM_OK;
  }
  memset(&EEPROMCache, 0, sizeof(EEPROMCache));
  NextPageWrite = eepromGetNextWritPage();
  return EEPROM_CORRUPT;
}

int eepromWriteCache(uint8_t* ptrData, uint32_t size) {
  if (NextPageWrite == -1) eepromInit();
  const uint32_t n = size < kEepromDataBytes ? size : kEepromDataBytes;
  // Data and checksum change together as far as the brown-out flush can see: a flush between
  // the two would store a page the next start-up rejects, and report an older position then.
  FlashBrownOutHold hold;
  memcpy(EEPROMCache.data, ptrData, n);
  EEPROMCache.header.checksum = dataSum(EEPROMCache.data);
  return static_cast<int>(n);
}

int eepromRead(uint8_t* ptrData, uint32_t size) {
  if (NextPageWrite == -1) eepromInit();
  if (EEPROMCache.header.count == 0) return 0;
  const uint32_t n = size < kEepromDataBytes ? size : kEepromDataBytes;
  memcpy(ptrData, EEPROMCache.data, n);
  return static_cast<int>(n);
}

eepromError_t eepromFlush() {
  // From the main loop (the eepromwrite command) the whole flush is one unit: a brown-out
  // flush of the same cache into the same page must wait until this one is done.
  FlashBrownOutHold hold;
  if (NextPageWrite == -1) {
    SysLog(LOG_ERROR, "ERROR:    %s %4d: EEPROM WRITE FAILED", LOG_AT);
    return EEPROM_FAILED;
  }
  uint16_t count = static_cast<uint16_t>(EEPROMCache.header.count + 1);
  if (count > kEepromCountMax) count = 1;
  EEPROMCache.header.count = count;
  flashWritePage(NVM_eeprom + NextPageWrite, &EEPROMCache, sizeof(EEPROMCache));
  // While the supply is still below the brown-out level, no row is erased for the next page.
  if (sam::sysctrl::PCLKSR.test(sam::sysctrl::INT_BOD33DET)) {
    NextPageWrite = -1;
  } else {
    NextPageWrite = eepromGetNextWritPage();
  }
  return EEPROM_OK;
}
