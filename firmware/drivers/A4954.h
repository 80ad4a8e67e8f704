// The coil driver: an Allegro A4954 dual full-bridge, one bridge per motor coil. TCC1 makes
// each bridge's current reference (PWM, RC-filtered on the board to VREF; full scale 3300 mA),
// the bridge inputs set the current's sign, and TCC0 can chop a bridge's low input so that
// the bridge brakes for a fixed share of every PWM period (the current limit).
//
// Electrical angle: 1024 units per electrical period, 256 per full step. Coil 1 carries the
// sine of the angle, coil 2 its cosine (negated when the rotation is reversed).
//
// A coil whose reference comes to 0 counts has its bridge braked (both inputs high) rather
// than driven: the A4954 drives every cycle of its current regulation for at least its blank
// time, whatever VREF is, so a driven bridge at VREF 0 still carries V_BB · t_blank /
// (t_blank + t_off) over the coil's resistance (about 0.56 A at 12 V, 1.1 A at 24 V on a
// 17HS4401). A braked bridge carries none, and a full step is where the other coil alone puts it.
#pragma once

#include <stdint.h>

// Which input of each bridge is high, for limitCurrent: bit 0 bridge 1 A, bit 1 bridge 1 B,
// bit 2 bridge 2 A, bit 3 bridge 2 B. Only the driver writes it.
extern uint8_t pinState;

class A4954 {
 public:
  // Pins and both timers; once at start-up, before anything else.
  void begin();
  // Drives both coils at electrical angle stepAngle (any value, taken modulo 1024) with a
  // peak current of mA milliamps (3300 is full scale). While disabled, keeps both bridges off.
  void move(int32_t stepAngle, int32_t mA);
  // Off: both references 0 and the bridges off now. On: the next move drives again.
  void enable(bool enable);
  // Chops the low input of each bridge so it brakes (100 - percent) * 480 / 100 counts of
  // every 512; percent is at most 100. Lasts until that bridge next changes state.
  void limitCurrent(uint8_t percent);
  // Mixed decay (off at start-up): each driven bridge's high input follows TCC0 so the bridge
  // coasts for a quarter of every PWM period, which removes the blank-time floor (see above):
  // a coil's current follows its reference down to zero. limitCurrent then does nothing.
  void setMixedDecay(bool on);
  bool mixedDecayOn() const { return mixedDecay; }
  // false: coil 2 gets -cosine, which turns the motor the other way for the same angles.
  void setRotationDirection(bool forward) { forwardRotation = forward; }
  // Microseconds since move last drove the coils.
  uint32_t microsSinceStep() const;

  uint32_t lastStepMicros = 0;  // micros() when move last drove the coils; 0 after begin
  bool forwardRotation = true;
  volatile bool enabled = true;

 private:
  bool mixedDecay = false;
};
