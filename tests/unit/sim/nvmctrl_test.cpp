// The flash controller model on a bare chip: rows erase to 0xFF, pages program 1 to 0 from the
// page buffer, with datasheet timings; misuse stops the chip with a message; power lost in the
// middle of a command leaves it half done; cuts at command boundaries.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "chip/chip.h"
#include "chip/nvmctrl.h"

namespace sim {
namespace {

constexpr uint32_t NVM = 0x41004000, CTRLA = NVM + 0x00, CTRLB = NVM + 0x04, INTFLAG = NVM + 0x14,
                   STATUS = NVM + 0x18, ADDR = NVM + 0x1C;
constexpr uint32_t kBase = 0x00004000;  // four rows of flash area; its last two bytes are not ours
constexpr uint32_t kSize = 1024, kOwned = 1022;

struct Flash {
  Chip chip;
  std::vector<uint8_t> mem = std::vector<uint8_t>(kSize, 0x00);  // what the firmware reads
  Flash() {
    mem[kOwned] = mem[kOwned + 1] = 0xA5;  // other constant data
    chip.nvmctrl().attachArea(kBase, kSize, kOwned, mem.data());
  }
  void command(uint8_t cmd, uint32_t byteAddr) {
    chip.write(ADDR, byteAddr / 2, 4);
    chip.write(CTRLA, 0xA500u | cmd, 2);
  }
  bool ready() { return (chip.read(INTFLAG, 1) & 1u) != 0; }
  void waitReady() {
    while (!ready()) chip.advanceIdle(chip.now() + 10 * kUs);
  }
  void fillPage(uint32_t page, uint32_t word) {
    for (uint32_t a = page; a < page + 64; a += 4) chip.write(a, word, 4);
  }
  uint8_t at(uint32_t addr) const { return mem[addr - kBase]; }
};

TEST(Nvmctrl, RowEraseSetsTheWholeRowTo0xFFAfterSixMilliseconds) {
  Flash f;
  const Nanos t0 = f.chip.now();
  f.command(Nvmctrl::CMD_ER, kBase + 0x100 + 0x42);  // any address in the row erases the row
  EXPECT_FALSE(f.ready());
  f.chip.advanceIdle(t0 + 6 * kMs - 20 * kUs);
  EXPECT_FALSE(f.ready());
  EXPECT_EQ(f.at(kBase + 0x100), 0x00) << "the row is erased when the command completes";
  f.chip.advanceIdle(t0 + 6 * kMs + 20 * kUs);
  EXPECT_TRUE(f.ready());
  for (uint32_t a = kBase; a < kBase + kOwned; ++a) {
    ASSERT_EQ(f.at(a), a >= kBase + 0x100 && a < kBase + 0x200 ? 0xFF : 0x00) << std::hex << a;
  }
  f.command(Nvmctrl::CMD_ER, kBase + 0x300);
  f.waitReady();
  EXPECT_EQ(f.at(kBase + kOwned - 1), 0xFF);
  EXPECT_EQ(f.at(kBase + kOwned), 0xA5) << "bytes after the areas in their last row are left alone";
}

TEST(Nvmctrl, PageWriteProgramsTheBufferedWordsAndCanOnlyClearBits) {
  Flash f;
  f.command(Nvmctrl::CMD_ER, kBase);
  f.waitReady();
  f.command(Nvmctrl::CMD_PBC, kBase);
  f.fillPage(kBase + 64, 0x0F0F0F0F);
  EXPECT_EQ(f.chip.read(ADDR, 4), (kBase + 124) / 2) << "every store leaves its half-word address in ADDR";
  EXPECT_NE(f.chip.read(STATUS, 2) & 0x2u, 0u) << "STATUS.LOAD";
  const Nanos t0 = f.chip.now();
  f.chip.write(CTRLA, 0xA504, 2);  // WP to the page ADDR points into
  f.waitReady();
  EXPECT_NEAR(static_cast<double>(f.chip.now() - t0), 2.5e6, 20e3);
  EXPECT_EQ(f.chip.read(STATUS, 2) & 0x2u, 0u) << "the buffer is cleared when the write completes";
  EXPECT_EQ(f.at(kBase + 64), 0x0F);
  EXPECT_EQ(f.at(kBase + 0), 0xFF) << "the page before is untouched";
  // Programmed again without an erase: 1s can only become 0s.
  f.fillPage(kBase + 64, 0x00FF00FF);
  f.chip.write(CTRLA, 0xA504, 2);
  f.waitReady();
  EXPECT_EQ(f.chip.read(kBase + 64, 4), 0x000F000Fu);
}

TEST(Nvmctrl, WithManualWriteOffTheLastWordOfAPageWritesIt) {
  Flash f;
  f.command(Nvmctrl::CMD_ER, kBase);
  f.waitReady();
  f.chip.write(CTRLB, 0x00, 4);  // MANW = 0
  f.fillPage(kBase, 0x12345678);
  EXPECT_FALSE(f.ready());
  f.waitReady();
  EXPECT_EQ(f.chip.read(kBase + 60, 4), 0x12345678u);
}

TEST(Nvmctrl, AStoreWhileACommandRunsWaitsForIt) {
  Flash f;
  const Nanos t0 = f.chip.now();
  f.command(Nvmctrl::CMD_ER, kBase);
  f.chip.write(kBase + 8, 0xAABBCCDD, 4);
  EXPECT_GE(f.chip.now(), t0 + 6 * kMs);
  EXPECT_TRUE(f.ready());
  EXPECT_EQ(f.at(kBase + 8), 0xFF);
  f.chip.write(CTRLA, 0xA504, 2);
  f.waitReady();
  EXPECT_EQ(f.chip.read(kBase + 8, 4), 0xAABBCCDDu);
  EXPECT_EQ(f.chip.read(kBase + 12, 4), 0xFFFFFFFFu) << "bytes the buffer was not loaded with stay erased";
}

TEST(Nvmctrl, AddrHoldsTwentyTwoBitsOfHalfWordAddress) {
  Flash f;
  f.chip.write(ADDR, 0xFFFFFFFF, 4);
  EXPECT_EQ(f.chip.read(ADDR, 4), 0x003FFFFFu);
}

TEST(Nvmctrl, MisuseStopsTheChipWithAMessage) {
  struct Case {
    const char* what;
    std::function<void(Flash&)> act;
  };
  const std::vector<Case> cases = {
      {"without the key 0xA5", [](Flash& f) { f.chip.write(CTRLA, 0x0002, 2); }},
      {"a byte at a time", [](Flash& f) { f.chip.write(CTRLA, 0x02, 1); }},
      {"still running", [](Flash& f) {
         f.command(Nvmctrl::CMD_ER, kBase);
         f.command(Nvmctrl::CMD_ER, kBase + 256);
       }},
      {"8-bit store", [](Flash& f) { f.chip.write(kBase + 3, 0x55, 1); }},
      {"outside the flash areas", [](Flash& f) { f.chip.write(kBase - 4, 0x55, 4); }},
      {"must start on a page boundary", [](Flash& f) {  // 64 bytes from 8 bytes into a page
         for (uint32_t a = kBase + 8; a < kBase + 72; a += 4) f.chip.write(a, 0, 4);
       }},
      {"empty page buffer", [](Flash& f) { f.command(Nvmctrl::CMD_WP, kBase); }},
      {"outside the flash areas", [](Flash& f) { f.command(Nvmctrl::CMD_ER, kBase + kSize); }},
      {"not modelled", [](Flash& f) { f.command(0x0F, kBase); }},
      {"past the flash areas", [](Flash& f) {  // the last two bytes of the last row are not ours
         f.chip.write(kBase + kSize - 4, 0x00000000, 4);
         f.chip.write(CTRLA, 0xA504, 2);
         f.waitReady();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Flash f;
    try {
      c.act(f);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("NVMCTRL: "), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.what), std::string::npos) << e.what();
    }
  }
}

TEST(Nvmctrl, PowerLostDuringACommandLeavesItHalfDoneTheSameWayEachTime) {
  auto run = [](uint8_t cmd) {
    Flash f;
    if (cmd == Nvmctrl::CMD_WP) {
      f.command(Nvmctrl::CMD_ER, kBase);
      f.waitReady();
      f.fillPage(kBase, 0x00000000);
    }
    const Nanos t0 = f.chip.now();
    f.command(cmd, kBase);
    f.chip.advanceIdle(t0 + (cmd == Nvmctrl::CMD_ER ? 3 * kMs : 1250 * kUs));
    f.chip.nvmctrl().powerLost();
    EXPECT_FALSE(f.chip.nvmctrl().busy());
    return std::vector<uint8_t>(f.mem.begin(), f.mem.begin() + (cmd == Nvmctrl::CMD_ER ? 256 : 64));
  };
  for (const uint8_t cmd : {Nvmctrl::CMD_ER, Nvmctrl::CMD_WP}) {
    SCOPED_TRACE(static_cast<int>(cmd));
    const auto once = run(cmd);
    int ones = 0;
    for (uint8_t b : once) ones += __builtin_popcount(b);
    const int bits = static_cast<int>(once.size()) * 8;
    // Half way through: about half the bits have changed (erase: 0 to 1; write: 1 to 0).
    EXPECT_GT(ones, bits * 35 / 100);
    EXPECT_LT(ones, bits * 65 / 100);
    EXPECT_EQ(run(cmd), once) << "deterministic";
  }
}

TEST(Nvmctrl, PowerIsCutAtTheChosenCommandBoundary) {
  for (const uint64_t boundary : {0u, 1u, 2u}) {
    SCOPED_TRACE(boundary);
    Flash f;
    int cuts = 0;
    f.chip.nvmctrl().cutPowerAtBoundary(boundary, [&] {
      ++cuts;
      f.chip.nvmctrl().powerLost();
      throw std::runtime_error("cut");
    });
    std::vector<uint32_t> done;
    f.chip.nvmctrl().onCommandDone = [&](uint8_t, uint32_t addr) { done.push_back(addr); };
    try {
      for (uint32_t row = 0; row < 3; ++row) {
        f.command(Nvmctrl::CMD_ER, kBase + 256 * row);
        f.waitReady();
      }
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(cuts, 1);
    EXPECT_EQ(done.size(), boundary) << "commands carried out before the cut";
    for (uint32_t row = 0; row < 3; ++row) {
      EXPECT_EQ(f.at(kBase + 256 * row), row < boundary ? 0xFF : 0x00) << "row " << row;
    }
  }
}

TEST(Nvmctrl, FlashOutlivesTheImageItIsCopiedInto) {
  Flash f;
  f.command(Nvmctrl::CMD_ER, kBase);
  f.waitReady();
  // The next boot: a fresh image with its initial contents gets the flash as it is now.
  std::vector<uint8_t> fresh(kSize, 0x00);
  fresh[kOwned] = 0x5A;  // other constant data after the areas stays the image's own
  f.chip.nvmctrl().attachArea(kBase, kSize, kOwned, fresh.data());
  EXPECT_EQ(fresh[0], 0xFF);
  EXPECT_EQ(fresh[256], 0x00);
  EXPECT_EQ(fresh[kOwned], 0x5A);

  Chip other;
  other.nvmctrl().presetStore(std::vector<uint8_t>(512, 0xEE));
  std::vector<uint8_t> mem(kSize, 0);
  EXPECT_THROW(other.nvmctrl().attachArea(kBase, kSize, kOwned, mem.data()), std::runtime_error)
      << "a saved flash of another size";
}

}  // namespace
}  // namespace sim
