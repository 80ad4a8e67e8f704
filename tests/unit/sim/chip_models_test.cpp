// The core chip models as the firmware sees them: clock generators, SysTick, the bus clock
// gates, the NVIC's level lines, and the USART's timing and flags.
#include <gtest/gtest.h>

#include <stdexcept>

#include "chip/chip.h"
#include "chip/gclk.h"
#include "chip/nvic.h"
#include "chip/pm.h"
#include "chip/port.h"
#include "chip/sercom.h"
#include "chip/sercom_usart.h"
#include "chip/sysctrl.h"
#include "world/serial_endpoint.h"

namespace sim {
namespace {

constexpr uint32_t GCLK = 0x40000C00, SYSCTRL = 0x40000800, PM = 0x40000400;
constexpr uint32_t SYST = 0xE000E010;

// Runs the chip's clocks the way the board core does: DFLL48M open loop on generator 0.
void clockTo48MHz(Chip& chip) {
  chip.write(SYSCTRL + 0x24, 0x0002, 2);  // DFLLCTRL.ENABLE
  chip.advanceIdle(chip.now() + 20 * kUs);
  chip.write(SYSCTRL + 0x28, (0x1Du << 10) | 512, 4);  // the factory coarse value, fine mid-range
  chip.advanceIdle(chip.now() + 20 * kUs);
  chip.write(GCLK + 0x08, 0x00000100, 4);  // GENDIV gen 0 / 1
  chip.write(GCLK + 0x04, 0x00030700, 4);  // GENCTRL gen 0: DFLL48M, GENEN, IDC
}

TEST(Gclk, GeneratorsFeedChannelsAndReadBackThroughTheIdWindow) {
  Chip chip;
  EXPECT_EQ(chip.cpuHz(), 1000000u) << "out of reset the processor runs on OSC8M / 8";
  clockTo48MHz(chip);
  EXPECT_EQ(chip.cpuHz(), 48000000u);
  chip.write(GCLK + 0x02, 0x4019, 2);  // CLKCTRL: SERCOM5 core from generator 0
  EXPECT_EQ(chip.gclk().channelHz(0x19), 48000000u);
  EXPECT_EQ(chip.read(GCLK + 0x01, 1) & 0x80, 0x80u) << "SYNCBUSY right after a write";
  chip.advanceIdle(chip.now() + kUs);
  EXPECT_EQ(chip.read(GCLK + 0x01, 1) & 0x80, 0u);
  // Reading a window: an 8-bit write of the ID selects it.
  chip.write(GCLK + 0x02, 0x19, 1);
  EXPECT_EQ(chip.read(GCLK + 0x02, 2), 0x4019u);
  chip.write(GCLK + 0x04, 0x00, 1);
  EXPECT_EQ(chip.read(GCLK + 0x04, 4), 0x00030700u);
  chip.write(GCLK + 0x02, 0x05, 1);
  EXPECT_EQ(chip.read(GCLK + 0x02, 2), 0x0005u) << "EIC channel: off, generator 0";
  EXPECT_EQ(chip.gclk().channelHz(0x05), 0u);
}

// A channel's rate as the clocks change: a new generator setting reaches it at once, and a
// channel on the DFLL gets the DFLL's rate the very instant the DFLL has started, even asked
// with no event fired on the way (time moved as a stalled bus moves it).
TEST(Gclk, AChannelFollowsItsGeneratorAndTheDfllTheInstantItIsUp) {
  Chip chip;
  chip.write(GCLK + 0x02, 0x4114, 2);  // CLKCTRL: SERCOM0 core from generator 1
  chip.write(GCLK + 0x04, 0x00010601, 4);  // GENCTRL gen 1: OSC8M
  EXPECT_EQ(chip.gclk().channelHz(0x14), 1000000u) << "OSC8M with its reset prescaler of 8";
  chip.write(GCLK + 0x08, 0x00000401, 4);  // GENDIV gen 1 / 4
  EXPECT_EQ(chip.gclk().channelHz(0x14), 250000u);
  chip.write(GCLK + 0x08, 0x00000001, 4);
  chip.sysctrl().write(0x24, 0x0002, 2);  // DFLLCTRL.ENABLE: up 8 us from now
  const Nanos up = chip.now() + 8 * kUs;
  chip.write(GCLK + 0x04, 0x00010701, 4);  // gen 1 from the DFLL
  EXPECT_EQ(chip.gclk().channelHz(0x14), 0u) << "the DFLL is still starting";
  chip.stallUntil(up - 1);
  EXPECT_EQ(chip.gclk().channelHz(0x14), 0u);
  chip.stallUntil(up);
  EXPECT_GT(chip.sysctrl().oscillatorHz(0x07), 0u);
  EXPECT_EQ(chip.gclk().channelHz(0x14), chip.sysctrl().oscillatorHz(0x07)) << "up at its reset tuning";
}

// GENCTRL and GENDIV stored in halves, as a 16-bit store each: the register takes effect with
// its last byte, made of both halves.
TEST(Gclk, ARegisterStoredInHalvesTakesEffectWithItsLastByte) {
  Chip chip;
  chip.write(GCLK + 0x02, 0x4114, 2);  // CLKCTRL: SERCOM0 core from generator 1
  chip.write(GCLK + 0x04, 0x0601, 2);  // GENCTRL gen 1 from OSC8M; GENEN is in the upper half
  EXPECT_EQ(chip.gclk().channelHz(0x14), 0u);
  chip.write(GCLK + 0x06, 0x0001, 2);
  EXPECT_EQ(chip.gclk().channelHz(0x14), 1000000u);
  chip.write(GCLK + 0x08, 0x0401, 2);  // GENDIV gen 1 / 4
  EXPECT_EQ(chip.gclk().channelHz(0x14), 1000000u);
  chip.write(GCLK + 0x0A, 0x0000, 2);
  EXPECT_EQ(chip.gclk().channelHz(0x14), 250000u);
  chip.write(GCLK + 0x04, 0x01, 1);  // the ID window: the generator as set
  EXPECT_EQ(chip.read(GCLK + 0x04, 4), 0x00010601u);
}

TEST(SysTick, CountsDownAtTheProcessorClockAndFlagsEachWrap) {
  Chip chip;
  clockTo48MHz(chip);
  chip.write(SYST + 0x4, 47999, 4);
  chip.write(SYST + 0x8, 0, 4);
  chip.write(SYST + 0x0, 0x7, 4);  // processor clock, interrupt, enable
  const Nanos t0 = chip.now();
  chip.advanceIdle(t0 + 500 * kUs);
  const uint32_t half = chip.read(SYST + 0x8, 4);
  EXPECT_NEAR(static_cast<double>(half), 24000.0, 5.0);
  EXPECT_EQ(chip.read(SYST + 0x0, 4) & (1u << 16), 0u) << "no wrap yet";
  EXPECT_FALSE(chip.nvic().pending(Nvic::kSysTick));
  chip.advanceIdle(t0 + 1001 * kUs);
  EXPECT_TRUE(chip.nvic().pending(Nvic::kSysTick));
  EXPECT_EQ(chip.read(SYST + 0x0, 4) & (1u << 16), 1u << 16);
  EXPECT_EQ(chip.read(SYST + 0x0, 4) & (1u << 16), 0u) << "COUNTFLAG clears when read";
  EXPECT_NEAR(static_cast<double>(chip.read(SYST + 0x8, 4)), 47999.0 - 48.0, 20.0) << "1 us past the wrap, less the reads' own cycles";
  EXPECT_EQ(chip.read(0xE000ED04, 4) & (1u << 26), 1u << 26) << "ICSR.PENDSTSET shows it";
}

TEST(Pm, AccessToAnUnclockedPeripheralIsRejected) {
  Chip chip;
  try {
    chip.read(0x42001C00, 4);  // SERCOM5 CTRLA: APBC bit 7 is off at reset
    FAIL() << "read accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("SERCOM"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("APB clock is off"), std::string::npos) << e.what();
  }
  chip.write(PM + 0x20, 0x00010080, 4);  // APBCMASK: ADC, SERCOM5
  EXPECT_NO_THROW(chip.read(0x42001C00, 4));
  EXPECT_THROW(chip.read(0x40000C01, 2), std::runtime_error) << "unaligned";
  EXPECT_THROW(chip.read(0x42006000, 4), std::runtime_error) << "unmapped";
}

// PORT seen a byte, a half-word or a word at a time: each lane is one pin's PINCFG or a pair's
// PMUX; set and clear registers act only on the bits written; the IOBUS alias is the same
// registers, reached in a third of the bus time.
TEST(Port, EveryLaneReachesItsRegisterAndTheIobusAliasIsTheSameRegisters) {
  Chip chip;
  constexpr uint32_t PB = 0x41004480, PB_IOBUS = 0x60000080;
  const PinId pb08 = pinId(1, 8), pb09 = pinId(1, 9), pb10 = pinId(1, 10), pb11 = pinId(1, 11);
  chip.write(PB + 0x40 + 8, 0x06060301, 4);  // PINCFG8..11 in one word
  EXPECT_EQ(chip.port().pincfg(pb08), 0x01);
  EXPECT_EQ(chip.port().pincfg(pb09), 0x03);
  EXPECT_EQ(chip.port().pincfg(pb10), 0x06);
  EXPECT_EQ(chip.port().pincfg(pb11), 0x06);
  chip.write(PB + 0x40 + 10, 0x0002, 2);  // PINCFG10..11 only
  EXPECT_EQ(chip.port().pincfg(pb09), 0x03);
  EXPECT_EQ(chip.port().pincfg(pb10), 0x02);
  EXPECT_EQ(chip.port().pincfg(pb11), 0x00);
  chip.write(PB + 0x30 + 4, 0x32, 1);  // PMUX4: PB08 function C, PB09 function D
  EXPECT_EQ(chip.port().function(pb08), 2);
  EXPECT_EQ(chip.port().function(pb09), 3);
  EXPECT_EQ(chip.port().function(pb10), -1) << "PB10's PMUXEN is off";
  EXPECT_EQ(chip.read(PB + 0x30 + 4, 1), 0x32u);
  EXPECT_EQ(chip.read(PB + 0x40 + 8, 4), 0x00020301u);

  chip.write(PB + 0x08, 1u << 20, 4);  // DIRSET PB20
  chip.write(PB + 0x18 + 2, 0x10, 1);  // OUTSET, third byte: PB20
  EXPECT_TRUE(chip.port().outLatch(pinId(1, 20)));
  chip.write(PB + 0x10, 0xFF, 1);  // OUT, low byte only: PB20 stays set
  EXPECT_EQ(chip.read(PB + 0x10, 4), 0x001000FFu);

  const Nanos t0 = chip.now();
  chip.write(PB_IOBUS + 0x14, 1u << 20, 4);  // OUTCLR through the IOBUS
  const Nanos iobus = chip.now() - t0;
  EXPECT_FALSE(chip.port().outLatch(pinId(1, 20)));
  EXPECT_EQ(chip.read(PB_IOBUS + 0x40 + 9, 1), 0x03u) << "the alias reads the same PINCFG";
  const Nanos t1 = chip.now();
  chip.read(PB + 0x20, 4);
  EXPECT_EQ(iobus * 6, chip.now() - t1) << "1 cycle on the single-cycle I/O port, 6 on the APB bridge";
}

// IN shows the level of every pin whose input buffer is on, and only those: it follows PINCFG,
// WRCONFIG, the world's drive and the pin's own output at once.
TEST(Port, InShowsTheLevelsOfThePinsWithTheirInputOn) {
  Chip chip;
  constexpr uint32_t PA = 0x41004400;
  const PinId pa03 = pinId(0, 3), pa04 = pinId(0, 4);
  chip.port().setDrive(pa03, Drive::High);
  chip.port().setDrive(pa04, Drive::High);
  EXPECT_EQ(chip.read(PA + 0x20, 4) & 0x18u, 0u) << "input buffers off";
  chip.write(PA + 0x40 + 3, 0x02, 1);  // PINCFG3.INEN
  EXPECT_EQ(chip.read(PA + 0x20, 4) & 0x18u, 0x08u);
  chip.write(PA + 0x28, (1u << 30) | (0x02u << 16) | (1u << 4), 4);  // WRCONFIG: PINCFG of PA04 = INEN
  EXPECT_EQ(chip.read(PA + 0x20, 4) & 0x18u, 0x18u);
  chip.port().setDrive(pa03, Drive::Low);
  EXPECT_EQ(chip.read(PA + 0x20, 4) & 0x18u, 0x10u);
  chip.write(PA + 0x08, 1u << 3, 4);  // DIRSET PA03: driven by its output latch, low
  chip.write(PA + 0x18, 1u << 3, 4);  // OUTSET PA03
  EXPECT_EQ(chip.read(PA + 0x20, 4) & 0x18u, 0x18u) << "an output reads back through its input";
  chip.write(PA + 0x40 + 4, 0x00, 1);
  EXPECT_EQ(chip.read(PA + 0x20, 4) & 0x18u, 0x08u);
}

TEST(Nvic, LevelLineStaysPendingUntilTheSourceClears) {
  Chip chip;
  Nvic& nvic = chip.nvic();
  chip.write(0xE000E100, 1u << 20, 4);  // enable TC5's line
  nvic.setLine(20, true);
  EXPECT_EQ(nvic.takeable(false), 16 + 20);
  EXPECT_EQ(nvic.takeable(true), -1) << "PRIMASK holds it off";
  nvic.enter(16 + 20);
  EXPECT_EQ(nvic.takeable(false), -1) << "active: not taken again while it runs";
  nvic.exit(16 + 20);
  EXPECT_EQ(nvic.takeable(false), 16 + 20) << "the handler left the source set";
  nvic.setLine(20, false);
  EXPECT_EQ(nvic.takeable(false), -1);
  chip.write(0xE000E200, 1u << 20, 4);  // software pending
  EXPECT_EQ(nvic.takeable(false), 16 + 20);
  chip.write(0xE000E280, 1u << 20, 4);
  EXPECT_EQ(nvic.takeable(false), -1);
}

class UsartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clockTo48MHz(chip);
    chip.write(PM + 0x20, 0x00010080, 4);  // SERCOM5 bus clock
    chip.write(GCLK + 0x02, 0x4019, 2);     // SERCOM5 core clock
    // PB22 (TX, pad 2) and PB23 (RX, pad 3) on function D.
    chip.write(0x41004400 + 0x80 + 0x30 + 11, 0x33, 1);
    chip.write(0x41004400 + 0x80 + 0x40 + 22, 0x01, 1);
    chip.write(0x41004400 + 0x80 + 0x40 + 23, 0x01, 1);
  }
  void configure(uint16_t baud) {
    chip.write(base + 0x00, (1u << 30) | (3u << 20) | (1u << 16) | (1u << 2), 4);
    chip.write(base + 0x04, (1u << 16) | (1u << 17), 4);
    chip.write(base + 0x0C, baud, 2);
    chip.write(base + 0x00, chip.read(base, 4) | 2u, 4);
    chip.advanceIdle(chip.now() + 10 * kUs);
  }
  Chip chip;
  const uint32_t base = 0x42001C00;
};

TEST_F(UsartTest, BytesLeaveAtTheFrameTimeOfTheBaudRate) {
  SerialEndpoint far(chip, chip.sercom(5).usart(), 115200);
  std::vector<Nanos> arrivals;
  far.onByte([&](uint8_t) { arrivals.push_back(chip.now()); });
  configure(63019);  // 115200 baud from 48 MHz
  EXPECT_NEAR(chip.sercom(5).usart().baud(), 115219.0, 1.0);
  EXPECT_EQ(chip.read(base + 0x18, 1) & 0x01, 0x01u) << "DRE";
  const Nanos t0 = chip.now();
  chip.write(base + 0x28, 'A', 2);
  EXPECT_EQ(chip.read(base + 0x18, 1) & 0x01, 0x01u) << "the byte moved to the shift register";
  chip.write(base + 0x28, 'B', 2);
  EXPECT_EQ(chip.read(base + 0x18, 1) & 0x01, 0x00u) << "buffer full";
  chip.write(base + 0x28, 'C', 2);  // dropped: DRE was low
  chip.advanceIdle(t0 + 200 * kUs);
  EXPECT_EQ(far.received(), "AB");
  ASSERT_EQ(arrivals.size(), 2u);
  const double frameNs = 1e9 * 10 / 115219.0;
  EXPECT_NEAR(static_cast<double>(arrivals[0] - t0), frameNs, 2.0);
  EXPECT_NEAR(static_cast<double>(arrivals[1] - t0), 2 * frameNs, 2.0);
  EXPECT_EQ(chip.read(base + 0x18, 1) & 0x02, 0x02u) << "TXC once both are empty";
}

// A byte waiting in the buffer leaves when the one before it has, not when the chip next
// looks: a processor that runs past the first frame's end without an access (the chip fires the
// event late) still sees the second byte leave one frame after the first.
TEST_F(UsartTest, ABufferedByteFollowsTheOneBeforeWhenTheChipLooksLate) {
  SerialEndpoint far(chip, chip.sercom(5).usart(), 115200);
  configure(63019);
  const double frameNs = 1e9 * 10 / 115219.0;
  const Nanos t0 = chip.now();
  chip.write(base + 0x28, 'A', 2);
  chip.write(base + 0x28, 'B', 2);
  const Nanos written = chip.now();
  chip.spendNoService(static_cast<uint32_t>(1.5 * frameNs * 48e6 / 1e9));  // 1.5 frames, no look
  (void)chip.read(base + 0x18, 1);                                         // the look: A has left
  EXPECT_EQ(far.received(), "A");
  chip.advanceIdle(written + static_cast<Nanos>(2 * frameNs) + 2);
  EXPECT_EQ(far.received(), "AB") << "B left two frames after it was written, " << (chip.now() - t0) << " ns";
}

TEST_F(UsartTest, ReceiverQueuesTwoBytesFlagsOverflowAndRateMismatch) {
  configure(63019);
  SerialEndpoint far(chip, chip.sercom(5).usart(), 115200);
  far.send("xyz");
  chip.advanceIdle(chip.now() + 400 * kUs);
  EXPECT_EQ(chip.read(base + 0x18, 1) & 0x04, 0x04u) << "RXC";
  EXPECT_EQ(chip.read(base + 0x1A, 2) & 0x04, 0x04u) << "BUFOVF: the third byte found the FIFO full";
  EXPECT_EQ(chip.read(base + 0x28, 2), static_cast<uint32_t>('x'));
  EXPECT_EQ(chip.read(base + 0x28, 2), static_cast<uint32_t>('y'));
  EXPECT_EQ(chip.read(base + 0x18, 1) & 0x04, 0x00u);
  chip.write(base + 0x1A, 0x04, 2);
  EXPECT_EQ(chip.read(base + 0x1A, 2) & 0x04, 0x00u);

  SerialEndpoint slow(chip, chip.sercom(5).usart(), 9600);  // wrong rate: frame error, not the byte
  slow.send("k");
  chip.advanceIdle(chip.now() + 2 * kMs);
  EXPECT_EQ(chip.read(base + 0x1A, 2) & 0x02, 0x02u) << "FERR";
  EXPECT_NE(chip.read(base + 0x28, 2), static_cast<uint32_t>('k'));
}

// One device a line: the last attached hears the chip, and a device that leaves takes nobody
// else off the line with it (a terminal that replaced the default endpoint, or the endpoint it
// replaced, going away).
TEST_F(UsartTest, TheLineCarriesTheChipsBytesToTheDeviceLastAttached) {
  configure(63019);
  auto replaced = std::make_unique<SerialEndpoint>(chip, chip.sercom(5).usart(), 115200);
  auto terminal = std::make_unique<SerialEndpoint>(chip, chip.sercom(5).usart(), 115200);
  auto send = [&](char c) {
    chip.write(base + 0x28, static_cast<uint8_t>(c), 2);
    chip.advanceIdle(chip.now() + 200 * kUs);
  };
  send('a');
  EXPECT_EQ(replaced->received(), "");
  EXPECT_EQ(terminal->received(), "a");
  replaced.reset();
  send('b');
  EXPECT_EQ(terminal->received(), "ab");
  terminal.reset();
  send('c');  // nobody listens: the byte leaves the pin and is gone
  EXPECT_EQ(chip.read(base + 0x18, 1) & 0x02, 0x02u) << "TXC";
}

}  // namespace
}  // namespace sim
