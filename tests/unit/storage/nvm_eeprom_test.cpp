// The power-loss position store: which page it finds, which page it prepares, the count's wrap,
// and what a flush does with and without a prepared page.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "flash_chip.h"
#include "recording_stream.h"
#include "storage/Flash.h"
#include "storage/eeprom.h"
#include "storage/nonvolatile.h"
#include "support/syslog.h"

namespace {

struct Page {
  uint16_t checksum;
  uint16_t count;
  uint8_t data[60];
};

Page pageAt(int offset) {
  Page p;
  std::memcpy(&p, NVM_eeprom + offset, sizeof(p));
  return p;
}

bool pageGood(const Page& p) {
  uint16_t sum = 0;
  for (uint8_t b : p.data) sum = static_cast<uint16_t>(sum + b);
  return sum == p.checksum;
}

// A page as the store writes it, holding a record with this angle.
void putPage(int offset, uint16_t count, int64_t angle) {
  Page p;
  std::memset(&p, 0, sizeof(p));
  eepromData_t rec{};
  rec.angle = angle;
  rec.valid = 1;
  std::memcpy(p.data, &rec, sizeof(rec));
  p.count = count;
  p.checksum = 0;
  for (uint8_t b : p.data) p.checksum = static_cast<uint16_t>(p.checksum + b);
  flashWrite(NVM_eeprom + offset, &p, sizeof(p));
}

int64_t cachedAngle() {
  eepromData_t rec{};
  if (eepromRead(reinterpret_cast<uint8_t*>(&rec), sizeof(rec)) != 16) return -1;
  return rec.angle;
}

void cache(int64_t angle) {
  eepromData_t rec{};
  rec.angle = angle;
  rec.encoderAngle = static_cast<uint16_t>(angle);
  rec.valid = 1;
  eepromWriteCache(reinterpret_cast<uint8_t*>(&rec), sizeof(rec));
}

class PowerLossStore : public ::testing::Test {
 protected:
  FlashChip flash;
  RecordingStream log;
  void SetUp() override { SysLogInit(&log, LOG_DEBUG); }
  void TearDown() override { SysLogInit(nullptr, LOG_DEBUG); }
};

TEST_F(PowerLossStore, FreshImageHasNoRecordAndPreparesTheFirstPageOfRowOne) {
  EXPECT_EQ(eepromInit(), EEPROM_CORRUPT);
  EXPECT_NE(log.text.find(": EEPROM Init found page 0\x1b"), std::string::npos) << log.text;
  EXPECT_EQ(log.text.find("EEPROM page good"), std::string::npos);
  uint8_t out[16] = {};
  EXPECT_EQ(eepromRead(out, sizeof(out)), 0);
  ASSERT_EQ(flash.erasedRows().size(), 1u);
  EXPECT_EQ(flash.erasedRows()[0], static_cast<uint32_t>(reinterpret_cast<uintptr_t>(NVM_eeprom + 256)));

  cache(1234);
  EXPECT_EQ(eepromFlush(), EEPROM_OK);
  const Page p = pageAt(256);
  EXPECT_EQ(p.count, 1);
  EXPECT_TRUE(pageGood(p));
}

TEST_F(PowerLossStore, NextStartUpLoadsTheFlushedRecordAndPreparesTheNextPage) {
  eepromInit();
  cache(-987654321);
  eepromFlush();
  log.text.clear();
  flash.clearLog();

  EXPECT_EQ(eepromInit(), EEPROM_OK);  // the next start-up
  EXPECT_NE(log.text.find(": EEPROM Init found page 256\x1b"), std::string::npos) << log.text;
  EXPECT_NE(log.text.find(": EEPROM page good 256\x1b"), std::string::npos) << log.text;
  EXPECT_EQ(cachedAngle(), -987654321);
  EXPECT_TRUE(flash.erasedRows().empty()) << "offset 320 is still erased";
  cache(5);
  eepromFlush();
  EXPECT_EQ(pageAt(320).count, 2);
}

TEST_F(PowerLossStore, CacheTakesAndGivesAtMostSixtyBytes) {
  eepromInit();
  uint8_t in[100], out[100];
  for (int i = 0; i < 100; ++i) in[i] = static_cast<uint8_t>(i + 1);
  EXPECT_EQ(eepromWriteCache(in, 100), 60);
  eepromFlush();
  eepromInit();
  std::memset(out, 0, sizeof(out));
  EXPECT_EQ(eepromRead(out, 100), 60);
  EXPECT_EQ(std::memcmp(in, out, 60), 0);
  EXPECT_EQ(out[60], 0);
}

// The newest page is the one no other intact page follows on the count sequence 1..16534,
// whatever the page positions and however far the counts have run.
TEST(PowerLossStoreOrder, NewestPageFollowsTheCountAcrossTheWrap) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, uint16_t>> pages;  // offset, count
    int newest;
  };
  const std::vector<Case> cases = {
      {"in order", {{0, 1}, {64, 2}, {128, 3}}, 128},
      {"wrap, newest first", {{0, 1}, {64, 16533}, {128, 16534}}, 0},
      {"wrap, newest last", {{0, 16533}, {64, 16534}, {448, 1}}, 448},
      {"wrap, newest between", {{64, 16534}, {256, 1}, {320, 16533}}, 256},
      {"16534 among 1 and 2", {{0, 16534}, {64, 1}, {128, 2}}, 128},
      // The flush after these goes to 16534, then to 1: the wrap is after 16534, not before.
      {"one short of the wrap", {{0, 16532}, {64, 16533}}, 64},
      {"at the wrap", {{0, 16533}, {64, 16534}}, 64},
      {"beyond half the cycle", {{256, 9000}, {320, 9001}, {384, 9002}, {448, 8999}}, 384},
      {"high counts, row 0", {{0, 12001}, {64, 12002}, {256, 11999}, {320, 12000}}, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlashChip flash;
    flashErase(NVM_eeprom, 512);
    for (const auto& [offset, count] : c.pages) putPage(offset, count, 1000 + offset);
    EXPECT_EQ(eepromInit(), EEPROM_OK);
    EXPECT_EQ(cachedAngle(), 1000 + c.newest);
    cache(1);
    eepromFlush();  // continues the sequence after the newest
    const uint16_t newestCount = [&] {
      for (const auto& [o, n] : c.pages) {
        if (o == c.newest) return n;
      }
      return uint16_t{0};
    }();
    bool found = false;
    for (int o = 0; o < 512; o += 64) {
      const Page p = pageAt(o);
      if (pageGood(p) && p.count == (newestCount == 16534 ? 1 : newestCount + 1)) found = true;
    }
    EXPECT_TRUE(found) << "the flush after count " << newestCount << " is missing";
  }
}

TEST(PowerLossStoreOrder, PagesNeverWrittenOrDamagedHoldNoRecord) {
  FlashChip flash;
  // Count 0 with a matching checksum (the program image's pages 1..7), and a damaged page.
  Page damaged;
  std::memset(&damaged, 0, sizeof(damaged));
  damaged.count = 5;
  damaged.checksum = 1;
  flashWrite(NVM_eeprom + 64, &damaged, sizeof(damaged));
  EXPECT_EQ(eepromInit(), EEPROM_CORRUPT);
  uint8_t out[16];
  EXPECT_EQ(eepromRead(out, 16), 0);
}

// With every page written, preparing the next page erases the row that does not hold the
// newest page.
TEST(PowerLossStoreRing, FullRingErasesTheOtherRow) {
  for (const int newest : {0, 64, 192, 256, 448}) {
    SCOPED_TRACE(newest);
    FlashChip flash;
    flashErase(NVM_eeprom, 512);
    uint16_t count = 100;
    for (int o = 0; o < 512; o += 64) putPage(o, o == newest ? 200 : count++, o);
    flash.clearLog();
    eepromInit();
    ASSERT_EQ(flash.erasedRows().size(), 1u);
    const int erasedRow = static_cast<int>(flash.erasedRows()[0] - reinterpret_cast<uintptr_t>(NVM_eeprom)) / 256;
    EXPECT_NE(erasedRow, newest / 256);
    EXPECT_EQ(cachedAngle(), newest);
  }
}

// Flush after flush, each start-up finds the last one: the counts run on, the pages fill the
// erased row in order, then the other row is erased and filled, round the ring.
TEST_F(PowerLossStore, ManyFlushesAreEachFoundByTheNextStartUp) {
  eepromInit();
  std::vector<int> offsets;
  for (int i = 1; i <= 20; ++i) {
    cache(i * 1000);
    ASSERT_EQ(eepromFlush(), EEPROM_OK);
    ASSERT_EQ(eepromInit(), EEPROM_OK) << i;
    EXPECT_EQ(cachedAngle(), i * 1000);
    for (int o = 0; o < 512; o += 64) {
      const Page p = pageAt(o);
      if (pageGood(p) && p.count == i) offsets.push_back(o);
    }
  }
  const std::vector<int> expected = {256, 320, 384, 448, 0,   64,  128, 192, 256, 320,
                                     384, 448, 0,   64,  128, 192, 256, 320, 384, 448};
  EXPECT_EQ(offsets, expected);
}

// During a brown-out the flush prepares no page (no row is erased while the supply fails), so
// a second flush before the store is set up again fails and says so.
TEST_F(PowerLossStore, FlushWithoutAPreparedPageFailsAndWritesNothing) {
  eepromInit();
  cache(77);
  flash.supplyBelowBrownOutLevel(true);
  flash.clearLog();
  EXPECT_EQ(eepromFlush(), EEPROM_OK);
  EXPECT_EQ(flash.erasedRows().size(), 0u) << "the prepared page alone, no erase";
  const uint64_t before = flash.commands();
  log.text.clear();
  EXPECT_EQ(eepromFlush(), EEPROM_FAILED);
  EXPECT_EQ(flash.commands(), before);
  EXPECT_NE(log.text.find("ERROR:    eeprom.cpp"), std::string::npos) << log.text;
  EXPECT_NE(log.text.find(": EEPROM WRITE FAILED"), std::string::npos) << log.text;

  // The supply recovers without a reset: the next cache update sets the store up again.
  flash.supplyBelowBrownOutLevel(false);
  cache(78);
  EXPECT_EQ(eepromFlush(), EEPROM_OK);
  EXPECT_EQ(eepromInit(), EEPROM_OK);
  EXPECT_EQ(cachedAngle(), 78);
}

}  // namespace
