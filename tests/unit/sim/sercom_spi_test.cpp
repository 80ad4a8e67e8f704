// The SERCOM SPI master model: clock from BAUD, character time, mode and bit order on the wire,
// the flags firmware polls, pad routing, and what it rejects.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "sercom_spi_rig.h"

namespace {

using namespace spirig;
using sim::Nanos;

struct Recorder : sim::SpiTarget {
  std::vector<sim::SpiCharacter> seen;
  std::optional<uint32_t> answer = 0xA5;
  std::optional<uint32_t> exchange(const sim::SpiCharacter& c) override {
    seen.push_back(c);
    return answer;
  }
};

TEST(SercomSpi, CharacterTimeAndClockFollowBaud) {
  for (unsigned baud : {0u, 1u, 4u, 255u}) {
    sim::Chip chip;
    SpiRig rig(chip);
    Recorder rec;
    rig.engine().attach(rec);
    rig.configure(kMode1, RXEN, static_cast<uint8_t>(baud));
    const double expectHz = static_cast<double>(rig.refHz()) / (2.0 * (baud + 1));
    EXPECT_DOUBLE_EQ(rig.engine().sckHz(), expectHz) << "BAUD " << baud;

    const Nanos t0 = chip.now();
    chip.write(DATA, 0x3C, 4);
    const Nanos characterNs = sim::cyclesToNanos(8ull * 2 * (baud + 1), rig.refHz());
    chip.advanceIdle(t0 + characterNs - 1);
    EXPECT_FALSE(rig.intflag() & RXC) << "BAUD " << baud << ": received before its eighth clock";
    rig.waitFlag(RXC);
    ASSERT_EQ(rec.seen.size(), 1u);
    EXPECT_EQ(rec.seen[0].end - rec.seen[0].start, characterNs) << "BAUD " << baud;
    EXPECT_DOUBLE_EQ(rec.seen[0].sckHz, expectHz);
    EXPECT_EQ(chip.read(DATA, 4), 0xA5u);
  }
}

// A character waiting in the buffer starts as the one before it ends, not when the chip next
// looks (the processor ran on past that end without an access, so the chip fires it late).
TEST(SercomSpi, ABufferedCharacterFollowsTheOneBeforeWhenTheChipLooksLate) {
  sim::Chip chip;
  SpiRig rig(chip);
  Recorder rec;
  rig.engine().attach(rec);
  rig.configure(kMode1, RXEN, 0);
  const Nanos characterNs = sim::cyclesToNanos(16, rig.refHz());
  chip.write(DATA, 0x11, 4);
  chip.write(DATA, 0x22, 4);  // into the buffer: the first moved to the shift register at once
  chip.spendNoService(24);    // 24 processor cycles at 1 MHz, a character and a half, no look
  (void)rig.intflag();
  rig.wait(2 * characterNs);
  ASSERT_EQ(rec.seen.size(), 2u);
  EXPECT_EQ(rec.seen[1].start, rec.seen[0].end);
  EXPECT_EQ(rec.seen[1].end - rec.seen[1].start, characterNs);
}

TEST(SercomSpi, ModeAndBitOrderAsTheSlaveSeesThem) {
  struct Case {
    uint32_t ctrla;
    bool cpol, cpha;
    uint32_t wireOut;  // 0x35 sent: the bits in the order they left on MOSI
    uint32_t dataIn;   // the slave put 0x83 on the wire
    bool lastBit;      // the level MOSI holds afterwards
  } cases[] = {
      {MODE_MASTER | DOPO_PAD2_SCK3, false, false, 0x35, 0x83, true},
      {kMode1, false, true, 0x35, 0x83, true},
      {MODE_MASTER | DOPO_PAD2_SCK3 | CPOL | CPHA, true, true, 0x35, 0x83, true},
      {kMode1 | DORD_LSB, false, true, 0xAC, 0xC1, false},  // LSB first: both directions reversed
  };
  for (const Case& c : cases) {
    sim::Chip chip;
    SpiRig rig(chip);
    Recorder rec;
    rec.answer = 0x83;
    rig.engine().attach(rec);
    rig.configure(c.ctrla, RXEN, 0);
    EXPECT_EQ(chip.port().level(sim::wiring::ENCODER_SCK), c.cpol) << std::hex << c.ctrla << ": SCK idle level";
    EXPECT_EQ(rig.transfer(0x35), c.dataIn) << std::hex << c.ctrla;
    ASSERT_EQ(rec.seen.size(), 1u);
    EXPECT_EQ(rec.seen[0].cpol, c.cpol);
    EXPECT_EQ(rec.seen[0].cpha, c.cpha);
    EXPECT_EQ(rec.seen[0].mosi, c.wireOut) << std::hex << c.ctrla;
    EXPECT_EQ(chip.port().level(sim::wiring::ENCODER_MOSI), c.lastBit) << std::hex << c.ctrla;
    EXPECT_EQ(chip.port().level(sim::wiring::ENCODER_SCK), c.cpol) << std::hex << c.ctrla;
  }
}

TEST(SercomSpi, NineBitCharacters) {
  sim::Chip chip;
  SpiRig rig(chip);
  Recorder rec;
  rec.answer = 0x1FE;
  rig.engine().attach(rec);
  rig.configure(kMode1, RXEN | 1u, 0);
  chip.write(DATA, 0x155, 4);
  rig.waitFlag(RXC);
  ASSERT_EQ(rec.seen.size(), 1u);
  EXPECT_EQ(rec.seen[0].bits, 9u);
  EXPECT_EQ(rec.seen[0].mosi, 0x155u);
  EXPECT_EQ(chip.read(DATA, 4), 0x1FEu);
}

TEST(SercomSpi, BufferFlagsAndOverflow) {
  sim::Chip chip;
  SpiRig rig(chip);
  Recorder rec;
  rig.engine().attach(rec);
  rig.configure(kMode1, RXEN, 3);
  EXPECT_EQ(rig.intflag() & (DRE | TXC | RXC), DRE);

  // The first character goes straight into the shift register: the buffer is free again.
  chip.write(DATA, 1, 4);
  EXPECT_TRUE(rig.intflag() & DRE);
  chip.write(DATA, 2, 4);  // waits in the buffer
  EXPECT_FALSE(rig.intflag() & DRE);
  rig.waitFlag(RXC);
  EXPECT_FALSE(rig.intflag() & TXC) << "the second character is still being shifted";
  rig.waitFlag(TXC);
  chip.write(DATA, 3, 4);
  rig.waitFlag(TXC);
  chip.write(INTFLAG, TXC, 1);
  EXPECT_FALSE(rig.intflag() & TXC);

  // Two characters fit the receive buffer; the third is lost and flags the overflow.
  EXPECT_EQ(chip.read(STATUS, 2) & 4u, 4u);
  EXPECT_TRUE(rig.intflag() & ERROR);
  EXPECT_EQ(chip.read(DATA, 4), 0xA5u);
  EXPECT_TRUE(rig.intflag() & RXC);
  chip.read(DATA, 4);
  EXPECT_FALSE(rig.intflag() & RXC);
  chip.write(STATUS, 4, 2);
  chip.write(INTFLAG, ERROR, 1);
  EXPECT_EQ(chip.read(STATUS, 2) & 4u, 0u);
  EXPECT_FALSE(rig.intflag() & ERROR);
  EXPECT_EQ(rec.seen.size(), 3u);

  // Without RXEN the master only transmits.
  rig.configure(kMode1, 0, 3);
  chip.write(DATA, 4, 4);
  rig.waitFlag(TXC);
  EXPECT_FALSE(rig.intflag() & RXC);
  EXPECT_EQ(rec.seen.size(), 4u);
}

TEST(SercomSpi, OnlyRoutedPadsReachTheWorld) {
  sim::Chip chip;
  SpiRig rig(chip);
  Recorder rec;
  rig.engine().attach(rec);
  rig.configure(kMode1, RXEN, 0);

  // No SCK on a pin: nobody is clocked; the master samples the idle MISO line.
  rig.routeSck(false);
  chip.port().setDrive(sim::wiring::ENCODER_MISO, sim::Drive::High);
  EXPECT_EQ(rig.transfer(0x12), 0xFF);
  chip.port().setDrive(sim::wiring::ENCODER_MISO, sim::Drive::Low);
  EXPECT_EQ(rig.transfer(0x12), 0x00);
  EXPECT_TRUE(rec.seen.empty());

  // Clocked, but MOSI not on its pin: the slave is told so.
  rig.routeSck(true);
  rig.routeMosi(false);
  rig.transfer(0x12);
  ASSERT_EQ(rec.seen.size(), 1u);
  EXPECT_FALSE(rec.seen[0].mosiOnPin);

  // A slave that does not drive MISO leaves the line's level.
  rig.routeMosi(true);
  rec.answer.reset();
  chip.port().setDrive(sim::wiring::ENCODER_MISO, sim::Drive::High);
  EXPECT_EQ(rig.transfer(0x12), 0xFF);
  EXPECT_TRUE(rec.seen.back().mosiOnPin);
}

TEST(SercomSpi, HardwareSlaveSelectFramesTheCharacters) {
  sim::Chip chip;
  SpiRig rig(chip);
  // DOPO 1 puts hardware SS on pad 1: PB09 on function D.
  chip.write(kPort + 0x80 + 0x30 + 4, 0x30, 1);  // PMUX4: PB09 = D
  chip.write(kPort + 0x80 + 0x40 + 9, 0x01, 1);
  std::vector<bool> ssDuring;
  sim::SpiFunctionTarget probe(rig.engine(), [&](const sim::SpiCharacter&) -> std::optional<uint32_t> {
    ssDuring.push_back(chip.port().level(sim::wiring::ENCODER_CS));
    return 0;
  });
  rig.configure(kMode1, RXEN | MSSEN, 0);
  EXPECT_TRUE(chip.port().level(sim::wiring::ENCODER_CS));
  chip.write(DATA, 1, 4);
  chip.write(DATA, 2, 4);
  rig.waitFlag(TXC);
  EXPECT_EQ(ssDuring, (std::vector<bool>{false, false}));
  EXPECT_TRUE(chip.port().level(sim::wiring::ENCODER_CS));
}

// Devices on one bus each decide from their own chip select whether they answer; the master
// hears the selected one, and two answering at once is a wiring fault named as such.
TEST(SercomSpi, SeveralDevicesShareTheBusEachAnsweringWhenSelected) {
  sim::Chip chip;
  SpiRig rig(chip);
  int selected = 0;  // which device's chip select is low; -1: both
  auto device = [&](int id, uint32_t answer) {
    return [&, id, answer](const sim::SpiCharacter&) -> std::optional<uint32_t> {
      if (selected == id || selected == -1) return answer;
      return std::nullopt;
    };
  };
  sim::SpiFunctionTarget first(rig.engine(), device(1, 0x11));
  sim::SpiFunctionTarget second(rig.engine(), device(2, 0x22));
  rig.configure(kMode1, RXEN, 0);
  struct {
    int selected;
    uint8_t heard;
  } cases[] = {{1, 0x11}, {2, 0x22}, {0, 0x00}};  // nobody selected: the idle, unpulled MISO line
  for (const auto& c : cases) {
    selected = c.selected;
    EXPECT_EQ(rig.transfer(0x5A), c.heard) << "device " << c.selected;
  }
  selected = -1;
  try {
    rig.transfer(0x5A);
    ADD_FAILURE() << "two devices on MISO accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("two devices drive MISO"), std::string::npos) << e.what();
  }
  // A device that leaves the bus is no longer offered characters.
  sim::Chip chip2;
  SpiRig rig2(chip2);
  int offered = 0;
  {
    sim::SpiFunctionTarget gone(rig2.engine(), [&](const sim::SpiCharacter&) -> std::optional<uint32_t> {
      ++offered;
      return 0x33;
    });
    rig2.configure(kMode1, RXEN, 0);
    EXPECT_EQ(rig2.transfer(1), 0x33);
  }
  rig2.transfer(2);
  EXPECT_EQ(offered, 1);
}

TEST(SercomSpi, RejectsWhatTheChipWouldSilentlyGetWrong) {
  struct Case {
    const char* what;
    std::function<void(sim::Chip&, SpiRig&)> act;
    const char* message;
  } cases[] = {
      {"DATA while disabled",
       [](sim::Chip& chip, SpiRig& rig) {
         rig.disable();
         chip.write(DATA, 1, 4);
       },
       "DATA written while the SPI is disabled"},
      {"DATA while DRE is low",
       [](sim::Chip& chip, SpiRig&) {
         chip.write(DATA, 1, 4);
         chip.write(DATA, 2, 4);
         chip.write(DATA, 3, 4);
       },
       "DRE is 0"},
      {"BAUD while enabled", [](sim::Chip& chip, SpiRig&) { chip.write(BAUD, 9, 1); }, "BAUD written while the SPI is enabled"},
      {"CTRLB CHSIZE while enabled", [](sim::Chip& chip, SpiRig&) { chip.write(CTRLB, RXEN | 1u, 4); },
       "only RXEN may change"},
      {"DIPO on the SCK pad",
       [](sim::Chip&, SpiRig& rig) { rig.configure(kMode1 | (3u << 20), RXEN, 0); }, "DIPO pad 3"},
  };
  for (const Case& c : cases) {
    sim::Chip chip;
    SpiRig rig(chip);
    rig.configure(kMode1, RXEN, 4);
    try {
      c.act(chip, rig);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    }
  }
  // RXEN may change while enabled.
  sim::Chip chip;
  SpiRig rig(chip);
  rig.configure(kMode1, RXEN, 4);
  EXPECT_NO_THROW(chip.write(CTRLB, 0, 4));
}

}  // namespace
