// The coil driver on a fake register bus: reference compare values, bridge inputs, pinState,
// the off state, current-limit chopping and the timers' set-up with its sync waits.
#include "drivers/A4954.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "board/board.h"
#include "fake_bus.h"
#include "fake_time.h"
#include "recording_stream.h"
#include "support/syslog.h"

namespace {

constexpr uint32_t kTcc0 = 0x42002000, kTcc1 = 0x42002400;
constexpr uint32_t kSyncbusy = 0x08, kCtrla = 0x00, kWave = 0x3C, kPer = 0x40;
constexpr uint32_t cc(unsigned n) { return 0x44 + 4 * n; }
constexpr uint32_t kPortBase = 0x41004400;
constexpr uint8_t kFuncE = 4, kFuncF = 5;

struct PortBit {
  uint32_t group;
  unsigned bit;
};
PortBit portBit(uint32_t pin) {
  return {kPortBase + 0x80u * g_APinDescription[pin].ulPort, static_cast<unsigned>(g_APinDescription[pin].ulPin)};
}
uint8_t pincfg(uint32_t pin) { return static_cast<uint8_t>(g_bus.peek(portBit(pin).group + 0x40 + portBit(pin).bit, 1)); }
bool routed(uint32_t pin) { return (pincfg(pin) & 1u) != 0; }
uint8_t function(uint32_t pin) {
  const PortBit p = portBit(pin);
  const uint8_t mux = static_cast<uint8_t>(g_bus.peek(p.group + 0x30 + p.bit / 2, 1));
  return (p.bit & 1u) ? mux >> 4 : mux & 0xF;
}
bool outputHigh(uint32_t pin) { return (g_bus.peek(portBit(pin).group + 0x10, 4) >> portBit(pin).bit) & 1u; }
bool isOutput(uint32_t pin) { return (g_bus.peek(portBit(pin).group + 0x00, 4) >> portBit(pin).bit) & 1u; }

// What a bridge input does: a driven port level, or the output of the peripheral it is routed to.
std::string drive(uint32_t pin) {
  if (routed(pin)) return std::string("fn") + static_cast<char>('A' + function(pin));
  if (!isOutput(pin)) return "input";
  return outputHigh(pin) ? "high" : "low";
}

uint32_t reg(uint32_t tcc, uint32_t offset) { return g_bus.peek(tcc + offset, 4); }

class A4954Test : public ::testing::Test {
 protected:
  void SetUp() override {
    g_bus.reset();
    pinState = 0;
    setFakeMicros(1000);
    SysLogInit(&log, LOG_DEBUG);
    driver.begin();
    log.text.clear();
    g_bus.clearLog();
  }
  A4954 driver;
  RecordingStream log;
};

TEST_F(A4954Test, MoveSetsReferencesBridgeInputsAndPinState) {
  struct Case {
    int32_t angle, mA;
    bool forward;
    uint32_t dac1, dac2;  // TCC1 CC1 (bridge 1), CC0 (bridge 2)
    const char *a1, *b1, *a2, *b2;
    uint8_t pins;
  } cases[] = {
      // the quadrant edges: a coil with no reference is braked (both inputs high), since a
      // driven bridge carries the A4954's blank-time floor even at VREF 0
      {0, 1000, true, 0, 154, "high", "high", "low", "high", 0x08},
      {256, 1000, true, 154, 0, "low", "high", "high", "high", 0x02},
      {512, 1000, true, 0, 154, "high", "high", "high", "low", 0x04},
      {768, 1000, true, 154, 0, "high", "low", "high", "high", 0x01},
      {256, 3300, true, 510, 0, "low", "high", "high", "high", 0x02},
      {768, 3300, true, 511, 0, "high", "low", "high", "high", 0x01},
      {128, 1000, true, 109, 109, "low", "high", "low", "high", 0x0A},
      {896, 1000, true, 109, 109, "high", "low", "low", "high", 0x09},
      // a reference that rounds to no counts brakes too: sin(1) = 201, 6 mA of 1000
      {1, 1000, true, 0, 154, "high", "high", "low", "high", 0x08},
      // reversed: coil 2 gets -cosine
      {0, 1000, false, 0, 154, "high", "high", "high", "low", 0x04},
      {512, 1000, false, 0, 154, "high", "high", "low", "high", 0x08},
      {128, 1000, false, 109, 109, "low", "high", "high", "low", 0x06},
      // no current: both braked
      {256, 0, true, 0, 0, "high", "high", "high", "high", 0x00},
      {0, 0, false, 0, 0, "high", "high", "high", "high", 0x00},
      // any angle is reduced modulo 1024
      {-1, 1000, true, 0, 154, "high", "high", "low", "high", 0x08},
      {-256, 1000, true, 154, 0, "high", "low", "high", "high", 0x01},
      {1024 + 256, 1000, true, 154, 0, "low", "high", "high", "high", 0x02},
      {(1 << 30) + 512, 1000, true, 0, 154, "high", "high", "high", "low", 0x04},
      {INT32_MIN, 1000, true, 0, 154, "high", "high", "low", "high", 0x08},
  };
  for (const Case& c : cases) {
    driver.setRotationDirection(c.forward);
    driver.move(c.angle, c.mA);
    const std::string what = "move(" + std::to_string(c.angle) + ", " + std::to_string(c.mA) + ")" +
                             (c.forward ? "" : " reversed");
    EXPECT_EQ(reg(kTcc1, cc(1)), c.dac1) << what;
    EXPECT_EQ(reg(kTcc1, cc(0)), c.dac2) << what;
    EXPECT_EQ(drive(PIN_BRIDGE1_A), c.a1) << what;
    EXPECT_EQ(drive(PIN_BRIDGE1_B), c.b1) << what;
    EXPECT_EQ(drive(PIN_BRIDGE2_A), c.a2) << what;
    EXPECT_EQ(drive(PIN_BRIDGE2_B), c.b2) << what;
    EXPECT_EQ(pinState, c.pins) << what;
  }
}

// A reference can only be between none and full scale: a negative current must not read as a
// full duty in the timer, nor a huge one overflow.
TEST_F(A4954Test, OutOfRangeCurrentsClampToNoneOrFullScale) {
  const struct {
    int32_t mA;
    uint32_t dac;
  } cases[] = {{-1, 0}, {-1000, 0}, {INT32_MIN, 0}, {3300, 510}, {3400, 511}, {100000, 511}, {INT32_MAX, 511}};
  for (const auto& c : cases) {
    driver.move(256, c.mA);
    EXPECT_EQ(reg(kTcc1, cc(1)), c.dac) << c.mA << " mA";
    EXPECT_EQ(reg(kTcc1, cc(0)), 0u) << c.mA << " mA: cos is 0 at 256";
  }
}

TEST_F(A4954Test, AnglesAPeriodApartDriveIdentically) {
  for (int32_t k : {1, 77, 300, 700, 1023}) {
    driver.move(k, 900);
    const uint32_t d1 = reg(kTcc1, cc(1)), d2 = reg(kTcc1, cc(0));
    const uint8_t pins = pinState;
    for (int32_t turns : {1, -1, 1000, -3000}) {
      driver.move(k + 1024 * turns, 900);
      EXPECT_EQ(reg(kTcc1, cc(1)), d1) << k << " + 1024*" << turns;
      EXPECT_EQ(reg(kTcc1, cc(0)), d2) << k << " + 1024*" << turns;
      EXPECT_EQ(pinState, pins) << k << " + 1024*" << turns;
    }
  }
}

TEST_F(A4954Test, ReferenceOfBridge1IsWrittenBeforeBridge2AndEachWriteIsSynchronised) {
  driver.move(100, 2000);
  const auto& log = g_bus.log();
  std::vector<uint32_t> ccWrites;
  for (size_t i = 0; i < log.size(); ++i) {
    const BusAccess& a = log[i];
    if (!a.write || a.addr < kTcc1 || a.addr >= kTcc1 + 0x400) continue;
    ccWrites.push_back(a.addr - kTcc1);
    ASSERT_LT(i + 1, log.size());
    EXPECT_FALSE(log[i + 1].write) << "a TCC1 write must be followed by its sync wait";
    EXPECT_EQ(log[i + 1].addr, kTcc1 + kSyncbusy);
  }
  EXPECT_EQ(ccWrites, (std::vector<uint32_t>{cc(1), cc(0)}));
}

TEST_F(A4954Test, TimestampFollowsDrivingMovesOnly) {
  setFakeMicros(5000);
  driver.move(10, 500);
  EXPECT_EQ(driver.lastStepMicros, 5000u);

  driver.enable(false);
  for (uint32_t t : {6000u, 7000u}) {
    setFakeMicros(t);
    driver.move(300, 500);
    EXPECT_EQ(driver.lastStepMicros, 5000u) << "a move while disabled drives nothing";
  }
  driver.enable(true);
  setFakeMicros(8000);
  EXPECT_EQ(driver.microsSinceStep(), 3000u);
  driver.move(300, 500);
  EXPECT_EQ(driver.lastStepMicros, 8000u);
}

TEST_F(A4954Test, DisablingLogsAndSwitchesBothBridgesOff) {
  driver.move(128, 2000);
  driver.enable(false);
  EXPECT_TRUE(std::regex_match(log.text, std::regex("\x1b\\[34mWARNING:  A4954\\.cpp [ 0-9]{3}[0-9]: "
                                                    "A4954 disabled\x1b\\[0m\n\r")))
      << log.text;
  EXPECT_EQ(reg(kTcc1, cc(1)), 0u);
  EXPECT_EQ(reg(kTcc1, cc(0)), 0u);
  for (uint32_t pin : {PIN_BRIDGE1_A, PIN_BRIDGE1_B, PIN_BRIDGE2_A, PIN_BRIDGE2_B}) EXPECT_EQ(drive(pin), "low") << pin;
  EXPECT_FALSE(driver.enabled);
}

TEST_F(A4954Test, WhileDisabledEveryMoveRewritesTheOffState) {
  driver.enable(false);
  // Something drove an input and a reference meanwhile; the next move puts the off state back.
  const PortBit a = portBit(PIN_BRIDGE2_B);
  g_bus.poke(a.group + 0x10, g_bus.peek(a.group + 0x10, 4) | (1u << a.bit), 4);
  g_bus.poke(kTcc1 + cc(0), 300, 4);
  const uint8_t pinsBefore = pinState;
  driver.move(256, 1000);
  EXPECT_EQ(drive(PIN_BRIDGE2_B), "low");
  EXPECT_EQ(reg(kTcc1, cc(0)), 0u);
  EXPECT_EQ(reg(kTcc1, cc(1)), 0u);
  EXPECT_EQ(pinState, pinsBefore) << "the off state leaves pinState as it was";
}

TEST_F(A4954Test, EnablingChangesNoOutputUntilTheNextMove) {
  driver.enable(false);
  g_bus.clearLog();
  log.text.clear();
  driver.enable(true);
  EXPECT_TRUE(g_bus.log().empty());
  EXPECT_TRUE(log.text.empty());
  driver.move(256, 1000);
  EXPECT_EQ(reg(kTcc1, cc(1)), 154u);
}

TEST_F(A4954Test, LimitCurrentSetsTheBrakeShareOnEveryChoppingChannel) {
  const struct {
    uint8_t percent;
    uint32_t counts;
  } cases[] = {{100, 0}, {99, 4}, {90, 48}, {50, 240}, {1, 475}, {0, 480}, {101, 0}, {255, 0}};
  for (const auto& c : cases) {
    driver.limitCurrent(c.percent);
    for (unsigned n : {1u, 2u, 3u}) EXPECT_EQ(reg(kTcc0, cc(n)), c.counts) << int(c.percent) << "% CC" << n;
    EXPECT_EQ(reg(kTcc0, kPer), 511u);
    EXPECT_EQ(reg(kTcc0, kCtrla) & 2u, 2u) << "TCC0 runs again";
  }
}

TEST_F(A4954Test, LimitCurrentRoutesTheLowInputOfEachBridgeToTcc0) {
  const struct {
    int32_t angle;
    bool forward;
    uint32_t low1, low2;  // the inputs that chop
    uint8_t fn1, fn2;
    uint32_t high1, high2;
  } cases[] = {
      // bit 0: PA21 F (WO[7]); bit 3: PA15 F (WO[5])
      {896, true, PIN_BRIDGE1_B, PIN_BRIDGE2_A, kFuncF, kFuncF, PIN_BRIDGE1_A, PIN_BRIDGE2_B},
      // bit 1: PA05 E (WO[1]); bit 2: PA20 F (WO[6])
      {384, true, PIN_BRIDGE1_A, PIN_BRIDGE2_B, kFuncE, kFuncF, PIN_BRIDGE1_B, PIN_BRIDGE2_A},
      {128, false, PIN_BRIDGE1_A, PIN_BRIDGE2_B, kFuncE, kFuncF, PIN_BRIDGE1_B, PIN_BRIDGE2_A},
  };
  for (const auto& c : cases) {
    SetUp();
    driver.setRotationDirection(c.forward);
    driver.move(c.angle, 1000);
    driver.limitCurrent(99);
    EXPECT_TRUE(routed(c.low1)) << c.angle;
    EXPECT_EQ(function(c.low1), c.fn1) << c.angle;
    EXPECT_TRUE(routed(c.low2)) << c.angle;
    EXPECT_EQ(function(c.low2), c.fn2) << c.angle;
    EXPECT_EQ(drive(c.high1), "high") << c.angle;
    EXPECT_EQ(drive(c.high2), "high") << c.angle;
  }
  // A braked bridge has no low input: nothing of it is routed, both its inputs stay high.
  SetUp();
  driver.move(0, 1000);
  driver.limitCurrent(99);
  EXPECT_EQ(drive(PIN_BRIDGE1_A), "high");
  EXPECT_EQ(drive(PIN_BRIDGE1_B), "high");
  EXPECT_TRUE(routed(PIN_BRIDGE2_A)) << "bridge 2 drives and chops as before";
}

TEST_F(A4954Test, ChoppingLastsUntilTheBridgeChangesState) {
  driver.move(896, 1000);  // bridge 1 state 0 (B low), bridge 2 state 1 (A low)
  driver.limitCurrent(99);
  driver.move(1000, 1000);  // bridge 1 stays in state 0, bridge 2 stays in state 1
  EXPECT_EQ(drive(PIN_BRIDGE1_B), "fnF");
  EXPECT_EQ(drive(PIN_BRIDGE2_A), "fnF");
  driver.move(384, 1000);  // bridge 1 to state 1 (B high), bridge 2 to state 0 (A high)
  EXPECT_EQ(drive(PIN_BRIDGE1_B), "high");
  EXPECT_EQ(drive(PIN_BRIDGE2_A), "high");
  EXPECT_EQ(drive(PIN_BRIDGE1_A), "low") << "the new low input is not routed until limitCurrent runs again";
  EXPECT_EQ(drive(PIN_BRIDGE2_B), "low");
  driver.enable(false);
  driver.limitCurrent(99);  // pinState still names the last driven state
  EXPECT_EQ(drive(PIN_BRIDGE1_A), "fnE");
}

TEST_F(A4954Test, BeginBringsUpPinsFieldsAndBothTimers) {
  g_bus.reset();
  // Whatever the latches held, no bridge input may be an output while high.
  for (uint32_t pin : {PIN_BRIDGE1_A, PIN_BRIDGE1_B, PIN_BRIDGE2_A, PIN_BRIDGE2_B, PIN_VREF_BRIDGE1, PIN_VREF_BRIDGE2}) {
    const PortBit p = portBit(pin);
    g_bus.poke(p.group + 0x10, g_bus.peek(p.group + 0x10, 4) | (1u << p.bit), 4);
  }
  driver.lastStepMicros = 77;
  driver.forwardRotation = false;
  driver.enabled = false;
  driver.begin();

  // Replay the log: at each DIRSET of a bridge pin its OUT bit is already low.
  uint32_t out = 0xFFFFFFFFu;
  for (const BusAccess& a : g_bus.log()) {
    if (!a.write) continue;
    if (a.addr == kPortBase + 0x14) out &= ~a.value;
    if (a.addr == kPortBase + 0x18) out |= a.value;
    if (a.addr == kPortBase + 0x10) out = a.value;
    if (a.addr == kPortBase + 0x08) {
      EXPECT_EQ(a.value & out, 0u) << "a pin became an output while high";
    }
  }
  for (uint32_t pin : {PIN_BRIDGE1_A, PIN_BRIDGE1_B, PIN_BRIDGE2_A, PIN_BRIDGE2_B}) EXPECT_EQ(drive(pin), "low") << pin;
  EXPECT_EQ(drive(PIN_VREF_BRIDGE1), "fnE");  // TCC1 WO[1]
  EXPECT_EQ(drive(PIN_VREF_BRIDGE2), "fnF");  // TCC1 WO[2]
  EXPECT_EQ(driver.lastStepMicros, 0u);
  EXPECT_TRUE(driver.forwardRotation);
  EXPECT_TRUE(driver.enabled);

  EXPECT_EQ(g_bus.writesTo(0x40000C02), (std::vector<uint32_t>{0x401A, 0x401A}));
  for (uint32_t tcc : {kTcc0, kTcc1}) {
    EXPECT_EQ(reg(tcc, kWave) & 7u, 2u) << "normal PWM";
    EXPECT_EQ(reg(tcc, kPer), 511u);
    EXPECT_EQ(reg(tcc, kCtrla) & 2u, 2u);
  }
  EXPECT_EQ(reg(kTcc0, cc(1)), 48u);
  EXPECT_EQ(reg(kTcc1, cc(0)), 0u);
  EXPECT_EQ(reg(kTcc1, cc(1)), 0u);
  EXPECT_EQ(pinState, 0u) << "no bridge has been set yet, so nothing is routed to TCC0";
  for (uint32_t pin : {PIN_BRIDGE1_A, PIN_BRIDGE1_B, PIN_BRIDGE2_A, PIN_BRIDGE2_B}) EXPECT_FALSE(routed(pin)) << pin;
}

TEST_F(A4954Test, TimerWritesWaitForTheTimersSynchronisation) {
  // Each timer stays busy for three SYNCBUSY polls after every write, as a slow clock would.
  g_bus.reset();
  const uint32_t bases[2] = {kTcc0, kTcc1};
  int busyPolls[2] = {0, 0};
  int early = 0;
  g_bus.afterWrite([&](const BusAccess& a) {
    for (int t = 0; t < 2; ++t) {
      if (a.addr < bases[t] || a.addr >= bases[t] + 0x400) continue;
      if (busyPolls[t] > 0) ++early;
      busyPolls[t] = 3;
    }
  });
  for (int t = 0; t < 2; ++t) {
    g_bus.onRead(bases[t] + kSyncbusy, [&busyPolls, t]() -> uint32_t {
      if (busyPolls[t] == 0) return 0;
      --busyPolls[t];
      return 1u << 8;  // CC0 still synchronising
    });
  }
  driver.begin();
  driver.limitCurrent(99);
  driver.move(256, 3300);
  EXPECT_EQ(early, 0) << "a timer register was written while that timer was still synchronising";
  EXPECT_EQ(reg(kTcc0, cc(3)), 4u);
  EXPECT_EQ(reg(kTcc1, cc(1)), 510u);
}

}  // namespace
