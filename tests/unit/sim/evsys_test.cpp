// The event system and the EIC's event outputs on a bare chip: what a user receives on each
// path, level hand-over when connections change, edge selection, and misuse.
#include "chip/evsys.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "chip/chip.h"
#include "chip/eic.h"
#include "chip/nvic.h"
#include "chip/port.h"
#include "chip/tcc.h"

namespace sim {
namespace {

constexpr uint32_t kApbcMask = 0x40000420;
constexpr uint32_t kClkctrl = 0x40000C02;
constexpr uint32_t kEic = 0x40001800, kEvsys = 0x42000400, kPort = 0x41004400;
constexpr unsigned kRecorder = 0x12;  // a user number the test takes over (TC3's)
const PinId kPa10 = pinId(0, 10), kPa11 = pinId(0, 11);

std::string str(EventEdge e) { return e == EventEdge::Pulse ? "P" : (e == EventEdge::Rise ? "R" : "F"); }

class EvsysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chip.write(kApbcMask, chip.read(kApbcMask, 4) | (1u << 1) | (7u << 8), 4);
    chip.write(kClkctrl, 0x4005, 2);  // EIC
    chip.evsys().attachUser(kRecorder, [this](EventEdge e) { seen += str(e); });
    // PA10/PA11 to the EIC (function A), inputs.
    for (unsigned bit : {10u, 11u}) chip.write(kPort + 0x40 + bit, 0x03, 1);
    chip.write(kPort + 0x30 + 5, 0x00, 1);
    chip.write(kEic + 0x00, 2, 1);  // enable
    chip.advanceIdle(chip.now() + 100000);
  }
  void channel(uint32_t v) { chip.write(kEvsys + 0x04, v, 4); }
  void user(unsigned u, unsigned ch) { chip.write(kEvsys + 0x08, u | ((ch + 1) << 8), 2); }
  void sense(unsigned line, unsigned s) {
    const uint32_t a = kEic + 0x1C;
    const unsigned sh = 4 * (line - 8);
    chip.write(a, (chip.read(a, 4) & ~(7u << sh)) | (s << sh), 4);
  }
  void eventOut(unsigned line) { chip.write(kEic + 0x04, chip.read(kEic + 0x04, 4) | (1u << line), 4); }
  void drive(PinId p, bool high) { chip.port().setDrive(p, high ? Drive::High : Drive::Low); }

  Chip chip;
  std::string seen;
};

TEST_F(EvsysTest, AsynchronousPathCarriesEdgePulsesAndLevelsAsTheyAre) {
  drive(kPa11, false);
  drive(kPa10, false);
  sense(11, 1);  // rising edge
  sense(10, 4);  // high level
  eventOut(11);
  eventOut(10);
  channel(0x06170000);  // channel 0: EXTINT11, async
  user(kRecorder, 0);
  drive(kPa11, true);
  drive(kPa11, false);
  drive(kPa11, true);
  EXPECT_EQ(seen, "PP");
  // Moving the user to channel 1 (EXTINT10, level): it gets the level, then its changes.
  channel(0x0E160001);
  user(kRecorder, 1);
  seen.clear();
  drive(kPa10, true);
  drive(kPa10, false);
  EXPECT_EQ(seen, "RF");
  // Turning the sense to low makes the output high at once: the same pin level, inverted.
  seen.clear();
  sense(10, 5);
  EXPECT_EQ(seen, "R");
  drive(kPa10, true);
  EXPECT_EQ(seen, "RF");
  // A user connected while the level is high is handed the level.
  drive(kPa10, false);
  user(kRecorder, 0);
  seen.clear();
  user(kRecorder, 1);
  EXPECT_EQ(seen, "R");
}

TEST_F(EvsysTest, EicSendsEventsOnlyForRoutedPinsWithTheOutputEnabled) {
  sense(11, 1);
  channel(0x06170000);
  user(kRecorder, 0);
  drive(kPa11, true);
  drive(kPa11, false);
  EXPECT_EQ(seen, "") << "EXTINTEO11 is off";
  eventOut(11);
  chip.write(kPort + 0x30 + 5, 0x22, 1);  // both pins to SERCOM (function C)
  chip.write(kPort + 0x40 + 11, 0x07, 1);
  drive(kPa11, true);
  drive(kPa11, false);
  EXPECT_EQ(seen, "") << "the pin is not routed to the EIC";
  chip.write(kPort + 0x30 + 5, 0x00, 1);
  drive(kPa11, true);
  EXPECT_EQ(seen, "P");
  chip.write(kEic + 0x00, 0, 1);  // disabled: no events
  chip.advanceIdle(chip.now() + 100000);
  drive(kPa11, false);
  drive(kPa11, true);
  EXPECT_EQ(seen, "P");
}

TEST_F(EvsysTest, SynchronousPathDetectsTheSelectedEdgesAndFlagsThem) {
  chip.write(kClkctrl, 0x4007, 2);  // channel 0's generic clock
  sense(10, 4);
  eventOut(10);
  user(kRecorder, 0);
  chip.write(kEvsys + 0x14, 1u << 8, 4);  // EVD0 interrupt
  struct Case {
    unsigned edgsel;
    const char* expect;
  } cases[] = {{0, ""}, {1, "P"}, {2, "P"}, {3, "PP"}};
  for (const Case& c : cases) {
    drive(kPa10, false);
    channel(0x00160000 | (c.edgsel << 26));  // sync path, EXTINT10
    chip.write(kEvsys + 0x18, 0xFFFFFFFF, 4);
    seen.clear();
    drive(kPa10, true);
    if (c.edgsel == 2) {
      EXPECT_EQ(seen, "") << "rising edge with EDGSEL falling";
    }
    drive(kPa10, false);
    EXPECT_EQ(seen, c.expect) << "EDGSEL " << c.edgsel;
    EXPECT_EQ((chip.read(kEvsys + 0x18, 4) >> 8) & 1u, c.edgsel != 0 ? 1u : 0u);
    EXPECT_EQ(chip.nvic().pending(16 + 8), c.edgsel != 0);
  }
}

TEST_F(EvsysTest, ConfigurationReadsBackThroughTheSelectorAndResets) {
  channel(0x06170000);
  channel(0x0E160001);
  user(0x0E, 0);
  user(0x0F, 1);
  chip.write(kEvsys + 0x04, 0, 1);  // select channel 0
  EXPECT_EQ(chip.read(kEvsys + 0x04, 4), 0x06170000u);
  chip.write(kEvsys + 0x08, 0x0F, 1);
  EXPECT_EQ(chip.read(kEvsys + 0x08, 2), 0x020Fu);
  EXPECT_EQ(chip.read(kEvsys + 0x0C, 4), 0x000F00FFu);
  chip.write(kEvsys + 0x00, 1, 1);
  EXPECT_EQ(chip.evsys().userChannel(0x0E), -1);
  EXPECT_EQ(chip.evsys().channelGenerator(1), 0u);
}

TEST_F(EvsysTest, MisuseIsRejected) {
  struct Case {
    const char* what;
    uint32_t off, value;
    unsigned bytes;
  } cases[] = {
      {"channel 12", 0x04, 0x0217000C, 4},
      {"reserved path", 0x04, 0x03170000, 4},
      {"generator beyond the table", 0x04, 0x027F0000, 4},
      {"a user nobody models (DMAC channel 0)", 0x08, 0x0100, 2},
      {"user channel 13", 0x08, 0x0D0E, 2},
  };
  for (const Case& c : cases) {
    Chip fresh;
    fresh.write(kApbcMask, 1u << 1, 4);
    try {
      fresh.write(kEvsys + c.off, c.value, c.bytes);
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("EVSYS: ", 0), 0u) << e.what();
    }
  }
  // TCC2's direction input needs a level; a synchronous channel only carries pulses.
  {
    chip.write(kClkctrl, 0x4008, 2);
    chip.write(kClkctrl, 0x401B, 2);
    chip.write(0x42002800 + 0x20, 0xC012, 4);  // TCC2: COUNTEV, DIR
    chip.write(0x42002800 + 0x00, 2, 4);
    sense(10, 4);
    eventOut(10);
    channel(0x0C160001);  // channel 1: EXTINT10, synchronous, both edges
    user(0x0F, 1);
    drive(kPa10, false);
    EXPECT_THROW(drive(kPa10, true), std::runtime_error);
    EXPECT_NE(chip.faultMessage().find("TCC2: EV1"), std::string::npos) << chip.faultMessage();
  }
  // A synchronous channel without its clock loses events: rejected when one arrives.
  sense(11, 1);
  eventOut(11);
  channel(0x04170000);  // sync, rising, EXTINT11; GCLK channel 0x07 is off
  drive(kPa11, false);
  EXPECT_THROW(drive(kPa11, true), std::runtime_error);
  EXPECT_NE(chip.faultMessage().find("generic clock"), std::string::npos) << chip.faultMessage();
}

}  // namespace
}  // namespace sim
