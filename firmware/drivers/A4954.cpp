// The coil driver: sine/cosine references on TCC1, bridge inputs on PORT, chopping on TCC0.
#include "drivers/A4954.h"

#include "board/board.h"
#include "drivers/sine.h"
#include "orvik/core.h"
#include "orvik/regs/gclk.h"
#include "orvik/regs/port.h"
#include "orvik/regs/tcc.h"
#include "support/int_math.h"
#include "support/syslog.h"

uint8_t pinState = 0;

namespace {


constexpr unsigned TCC0 = 0, TCC1 = 1;
// Every write-synchronised register of the timer: SWRST..CC3 and the buffers.
constexpr uint32_t kSyncbusyAll = 0x7F0FFF;

// GCLK CLKCTRL: enable, generator 0 (48 MHz), channel TCC0/TCC1.
constexpr uint16_t kTccClock = 0x401A;
// 512 clocks per PWM period: 93.75 kHz from 48 MHz.
constexpr uint32_t kPeriodTop = 511;
constexpr int32_t kFullScaleMa = 3300;
constexpr int32_t kFullScaleDac = 511;
constexpr uint32_t kMaxBrakeCounts = 480;
// Mixed decay: the high input drives for 448 counts of each 512 and coasts for the other 64.
// A coast (fast decay through the body diodes back to V_BB) takes off 0.125 (V_BB + 2 V_diode)
// a period where the blank time's least drive adds 0.107 x 0.875 V_BB with the typical timings,
// so the regulation can take the current down to 0 at any supply; the drive share still leaves
// 0.75 V_BB and more across the coil, amperes on a 17HS4401 at 12 V, above any current the
// board drives. With the unkind timings (4 us blank, 16 us off) a floor of about 0.15 A at
// 12 V remains, a quarter of what the bridge carries without the coast.
constexpr uint32_t kMixedDriveCounts = 448;
static_assert(kMaxBrakeCounts == 480, "intmath::brakeCounts is built on 480 counts");

// What the driver last put on the hardware. The feedback tick asks for the same chopping and,
// mostly, the same bridge states tick after tick; a request that changes nothing costs a
// comparison instead of a dozen synchronised timer writes and six port writes. kUnknown makes
// the next request program the hardware in full.
constexpr uint32_t kUnknownCounts = 0xFFFFFFFFu;
constexpr uint8_t kUnknownState = 0xFF;
uint32_t tcc0Counts = kUnknownCounts;
uint8_t bridgeStates[2] = {kUnknownState, kUnknownState};
// The pinState whose low inputs limitCurrent last routed to TCC0, while no bridge has changed.
uint8_t routedFor = kUnknownState;
// The phase, current and rotation move last drove, while the coils still carry them.
struct Drive {
  bool valid;
  uint16_t angle;
  int32_t mA;
  bool forward;
};
Drive lastDrive = {false, 0, 0, true};

void syncTCC(unsigned TCCx) {
  while ((sam::tcc::SYNCBUSY(TCCx).read() & kSyncbusyAll) != 0) {
  }
}

template <typename R>
void tccWrite(unsigned TCCx, const R& reg, uint32_t value) {
  reg.writeRaw(value);
  syncTCC(TCCx);
}

// The timers' bus clocks are open from start-up (board core); this routes their counting clock.
void tccClockSetup() {
  sam::gclk::CLKCTRL.writeRaw(kTccClock);
  while (sam::gclk::STATUS.test(sam::gclk::STATUS_SYNCBUSY)) {
  }
}

// Stops the timer and puts it in normal (single-slope) PWM, ready for new compare values.
void tccStopForPwm(unsigned TCCx) {
  using namespace sam::tcc;
  tccWrite(TCCx, CTRLA(TCCx), CTRLA(TCCx).read() & ~CTRLA_ENABLE.value);
  tccWrite(TCCx, WAVE(TCCx), WAVE(TCCx).read() | WAVE_WAVEGEN(WAVEGEN_NPWM).value);
}

void tccStartPeriod(unsigned TCCx) {
  using namespace sam::tcc;
  tccWrite(TCCx, PER(TCCx), kPeriodTop);
  tccWrite(TCCx, CTRLA(TCCx), CTRLA(TCCx).read() | CTRLA_ENABLE.value);
}

// TCC0 drives the chopping: each output is high for the first ulValue counts of a period.
inline __attribute__((always_inline)) void programTCC0(uint32_t ulValue) {
  if (ulValue == tcc0Counts) return;  // running with these compare values already
  tccClockSetup();
  tccStopForPwm(TCC0);
  tccWrite(TCC0, sam::tcc::CC(TCC0, 1), ulValue);
  tccWrite(TCC0, sam::tcc::CC(TCC0, 2), ulValue);
  tccWrite(TCC0, sam::tcc::CC(TCC0, 3), ulValue);
  tccWrite(TCC0, sam::tcc::CC(TCC0, 1), ulValue);
  tccStartPeriod(TCC0);
  tcc0Counts = ulValue;
}

void enableTCC0(uint8_t percent) {
  // Above 100 % there is nothing to brake; unclamped, 100 - percent would wrap to a huge share.
  if (percent > 100) percent = 100;
  programTCC0(intmath::brakeCounts(percent));
}

// TCC1 makes the two references: WO[1] on PA07 (bridge 1, CC1), WO[2] on PA08 (bridge 2, CC0).
void setupDAC() {
  pinPeripheral(PIN_VREF_BRIDGE2, PIO_TIMER_ALT);
  pinPeripheral(PIN_VREF_BRIDGE1, PIO_TIMER);
  tccClockSetup();
  tccStopForPwm(TCC1);
  tccWrite(TCC1, sam::tcc::CC(TCC1, 1), 0);
  tccWrite(TCC1, sam::tcc::CC(TCC1, 0), 0);
  tccStartPeriod(TCC1);
}

// Compare values out of 512: 511 stands for 3300 mA.
void setDAC(uint32_t DAC1, uint32_t DAC2) {
  tccWrite(TCC1, sam::tcc::CC(TCC1, 1), DAC1);
  tccWrite(TCC1, sam::tcc::CC(TCC1, 0), DAC2);
}

// A bridge input's port registers, on the IOBUS: the feedback tick drives the inputs, and the
// IOBUS reaches PORT in one cycle where the APB bridge takes several.
struct PortPin {
  uint32_t group;
  uint32_t mask;
  uint32_t pincfg;
};

PortPin portPin(uint32_t pin) {
  const IobusPin p = iobusPin(pin);
  return PortPin{p.port.base, p.mask(), p.port.PINCFG(p.bit).addr};
}

void clearPinCfg(const PortPin& p, uint8_t bits) {
  write8(p.pincfg, static_cast<uint8_t>(read8(p.pincfg) & ~bits));
}

// state 0: A high, B low; state 1: B high, A low; state 2: both high (brake: the low-side
// switches short the coil, which then carries nothing); state 3: both low. The input driven high
// always leaves its peripheral; the low one keeps any chopping limitCurrent gave it. A bridge
// already in state 0, 1 or 2 is left as it is: its high inputs have no routing to lose, and a
// low one keeps its chopping either way. The off state is written every time.
void setBridge(uint32_t pinA, uint32_t pinB, uint8_t state, unsigned bridge) {
  using namespace sam::port;
  const unsigned stateShift = 2 * bridge;
  if (state == bridgeStates[bridge] && state != 3) return;
  bridgeStates[bridge] = state == 3 ? kUnknownState : state;
  routedFor = kUnknownState;
  const PortPin a = portPin(pinA), b = portPin(pinB);
  switch (state) {
    case 0:
      clearPinCfg(a, PINCFG_PMUXEN | PINCFG_INEN);
      write32(a.group + DIRSET, a.mask);
      clearPinCfg(b, PINCFG_INEN);
      write32(b.group + DIRSET, b.mask);
      write32(a.group + OUTSET, a.mask);
      write32(b.group + OUTCLR, b.mask);
      pinState = static_cast<uint8_t>((pinState & ~(3u << stateShift)) | (1u << stateShift));
      break;
    case 1:
      clearPinCfg(b, PINCFG_PMUXEN | PINCFG_INEN);
      write32(b.group + DIRSET, b.mask);
      clearPinCfg(a, PINCFG_INEN);
      write32(a.group + DIRSET, a.mask);
      write32(a.group + OUTCLR, a.mask);
      write32(b.group + OUTSET, b.mask);
      pinState = static_cast<uint8_t>((pinState & ~(3u << stateShift)) | (2u << stateShift));
      break;
    case 2:
      clearPinCfg(a, PINCFG_PMUXEN | PINCFG_INEN);
      write32(a.group + DIRSET, a.mask);
      clearPinCfg(b, PINCFG_PMUXEN | PINCFG_INEN);
      write32(b.group + DIRSET, b.mask);
      write32(a.group + OUTSET, a.mask);
      write32(b.group + OUTSET, b.mask);
      pinState = static_cast<uint8_t>(pinState & ~(3u << stateShift));  // no low input to chop
      break;
    case 3:
      write32(a.group + OUTCLR, a.mask);
      write32(b.group + OUTCLR, b.mask);
      break;
    default:
      break;
  }
}

// Gives the pin to its timer function unless it already has it: the tick asks for the same
// routing every time the bridge state stays, and two reads cost less than the rewrite.
void routeToTimer(uint32_t pin, EPioType type) {
  using namespace sam::port;
  const PortPin p = portPin(pin);
  const PinDescription& d = g_APinDescription[pin];
  const uint8_t function = static_cast<uint8_t>(type - PIO_EXTINT);
  const uint8_t mux = read8(pmux(d.ulPort, d.ulPin));
  const uint8_t current = (d.ulPin & 1u) ? static_cast<uint8_t>(mux >> 4) : static_cast<uint8_t>(mux & 0x0F);
  if ((read8(p.pincfg) & PINCFG_PMUXEN) != 0 && current == function) return;
  pinPeripheral(pin, type);
}

void bridge1(uint8_t state) { setBridge(PIN_BRIDGE1_A, PIN_BRIDGE1_B, state, 0); }
void bridge2(uint8_t state) { setBridge(PIN_BRIDGE2_A, PIN_BRIDGE2_B, state, 1); }

// A bridge in mixed decay: state 4, A driven by TCC0's waveform and B low; state 5, B driven
// and A low; any other state as setBridge has it. The bridge drives for the waveform's share of
// each period and coasts for the rest.
void setMixedBridge(uint32_t pinA, uint32_t pinB, uint8_t state, unsigned bridge) {
  using namespace sam::port;
  if (state != 4 && state != 5) {
    setBridge(pinA, pinB, state, bridge);
    return;
  }
  const unsigned stateShift = 2 * bridge;
  if (state == bridgeStates[bridge]) return;
  bridgeStates[bridge] = state;
  routedFor = kUnknownState;
  const PortPin a = portPin(pinA), b = portPin(pinB);
  const PortPin& low = state == 4 ? b : a;
  const PortPin& high = state == 4 ? a : b;
  const uint32_t highPin = state == 4 ? pinA : pinB;
  clearPinCfg(low, PINCFG_PMUXEN | PINCFG_INEN);
  write32(low.group + OUTCLR, low.mask);
  write32(low.group + DIRSET, low.mask);
  clearPinCfg(high, PINCFG_INEN);
  write32(high.group + DIRSET, high.mask);
  pinPeripheral(highPin, highPin == PIN_BRIDGE1_A ? PIO_TIMER : PIO_TIMER_ALT);
  pinState = static_cast<uint8_t>(pinState & ~(3u << stateShift));  // no low input to brake
}

// The bridges in mixed decay (states 4 and 5, or 2), with TCC0 at the drive share; out of line,
// so that the usual drive's path stays as it was.
__attribute__((noinline)) void mixedBridges(uint8_t state1, uint8_t state2) {
  programTCC0(kMixedDriveCounts);
  setMixedBridge(PIN_BRIDGE1_A, PIN_BRIDGE1_B, state1, 0);
  setMixedBridge(PIN_BRIDGE2_A, PIN_BRIDGE2_B, state2, 1);
}

void bridgesOff() {
  lastDrive.valid = false;
  setDAC(0, 0);
  bridge1(3);
  bridge2(3);
}

// mA * |wave| / 32768 in 64 bits, then scaled to compare counts in 32 bits.
// A reference lies between none and full scale: a negative request drives no current (a
// negative compare value would read as full duty in the timer, 3.3 A), and a request above
// 3300 mA, or one whose product would overflow, gives full scale.
int32_t dacFor(int32_t mA, int32_t wave) {
  const int32_t magnitude = wave < 0 ? -wave : wave;
  // Below 65536 mA the product (|wave| at most 32768) stays under 2^31: 32-bit, a shift.
  const int64_t scaledMa = (mA >= 0 && mA < 65536) ? intmath::divPow2<15>(mA * magnitude)
                                                   : (static_cast<int64_t>(mA) * magnitude) / 32768;
  if (scaledMa <= 0) return 0;
  if (scaledMa >= kFullScaleMa) return kFullScaleDac;
  static_assert(kFullScaleDac == 511 && kFullScaleMa == 3300, "milliampsToDacCounts is for 511 / 3300");
  return intmath::milliampsToDacCounts(static_cast<int32_t>(scaledMa));
}

}  // namespace

void A4954::begin() {
  // Inputs low before they drive, so no bridge switches on while the pins change over.
  boardBridgePinsLow();

  enabled = true;
  lastStepMicros = 0;
  forwardRotation = true;
  bridgeStates[0] = bridgeStates[1] = kUnknownState;
  routedFor = kUnknownState;
  lastDrive.valid = false;
  tcc0Counts = kUnknownCounts;

  // The chopping timer runs from here on; no input is routed to it until limitCurrent.
  enableTCC0(90);
  setupDAC();
}

void A4954::move(int32_t stepAngle, int32_t mA) {
  if (!enabled) {
    bridgesOff();
    return;
  }
  const uint16_t angle = static_cast<uint16_t>(static_cast<uint32_t>(stepAngle) % SINE_STEPS);
  // The tick often asks for the drive the coils already have: the same references and bridge
  // states would be written again.
  if (lastDrive.valid && angle == lastDrive.angle && mA == lastDrive.mA && forwardRotation == lastDrive.forward) {
    lastStepMicros = micros();
    return;
  }
  // 32-bit: negating the table's -32768 must not overflow.
  const int32_t sin = sine(angle);
  int32_t cos = cosine(angle);
  if (!forwardRotation) cos = -cos;

  const int32_t dac1 = dacFor(mA, sin), dac2 = dacFor(mA, cos);
  setDAC(static_cast<uint32_t>(dac1), static_cast<uint32_t>(dac2));
  // No reference, no drive: a driven bridge would still carry its blank-time floor.
  if (mixedDecay) {
    const uint8_t state1 = dac1 == 0 ? 2 : (sin > 0 ? 5 : 4), state2 = dac2 == 0 ? 2 : (cos > 0 ? 5 : 4);
    if (state1 != bridgeStates[0] || state2 != bridgeStates[1] || tcc0Counts != kMixedDriveCounts) {
      mixedBridges(state1, state2);
    }
  } else {
    bridge1(dac1 == 0 ? 2 : (sin > 0 ? 1 : 0));
    bridge2(dac2 == 0 ? 2 : (cos > 0 ? 1 : 0));
  }
  lastDrive = Drive{true, angle, mA, forwardRotation};
  lastStepMicros = micros();
}

void A4954::enable(bool enable) {
  enabled = enable;
  if (!enable) {
    SysLog(LOG_WARNING, "WARNING:  %s %4d: A4954 disabled", LOG_AT);
    bridgesOff();
  }
}

void A4954::setMixedDecay(bool on) {
  if (on == mixedDecay) return;
  mixedDecay = on;
  lastDrive.valid = false;  // the next move sets the bridges up again
  if (!on) {
    // No input keeps TCC0's mixed-decay waveform: each one a plain output until the next move
    // sets its bridge (and limitCurrent routes the low ones again, at its own share).
    static const uint32_t kPins[] = {PIN_BRIDGE1_A, PIN_BRIDGE1_B, PIN_BRIDGE2_A, PIN_BRIDGE2_B};
    for (const uint32_t pin : kPins) clearPinCfg(portPin(pin), sam::port::PINCFG_PMUXEN);
    bridgeStates[0] = bridgeStates[1] = kUnknownState;
    routedFor = kUnknownState;
  }
}

void A4954::limitCurrent(uint8_t percent) {
  // In mixed decay TCC0 makes the drive share of the high inputs: there is no low one to brake.
  if (mixedDecay) return;
  // The tick asks for the same chopping every time: nothing to do while nothing changed.
  if (pinState == routedFor && intmath::brakeCounts(percent > 100 ? 100 : percent) == tcc0Counts) return;
  enableTCC0(percent);
  if (pinState == routedFor) return;  // no bridge has changed since the last routing
  // The low input of each bridge follows TCC0, so both inputs are high (brake) while it is.
  if (pinState & 0x01) routeToTimer(PIN_BRIDGE1_B, PIO_TIMER_ALT);  // TCC0 WO[7], CC3
  if (pinState & 0x02) routeToTimer(PIN_BRIDGE1_A, PIO_TIMER);      // TCC0 WO[1], CC1
  if (pinState & 0x04) routeToTimer(PIN_BRIDGE2_B, PIO_TIMER_ALT);  // TCC0 WO[6], CC2
  if (pinState & 0x08) routeToTimer(PIN_BRIDGE2_A, PIO_TIMER_ALT);  // TCC0 WO[5], CC1
  routedFor = pinState;
}

uint32_t A4954::microsSinceStep() const { return micros() - lastStepMicros; }
