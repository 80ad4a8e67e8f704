// What the command bodies share: their arguments read as numbers (cli/arguments.h), the ranges
// a setting may take, values printed with their sign, angles in degrees as text, and the stored
// settings.
//
// Units: controller positions in angle units of 1/65536 turn (signed 64-bit, multi-turn);
// single-turn shaft angles as Angle; velocities in angle units per second; currents in mA.
#pragma once

#include <stdint.h>

#include "board/board.h"
#include "cli/arguments.h"
#include "cli/command.h"
#include "storage/nonvolatile.h"
#include "support/float_convert.h"
#include "support/ftoa.h"

namespace cli {

inline constexpr unsigned kDegreesText = 24;  // ftoa of a float with two decimals fits

// The documented range of each gain of the three control laws, as stored (the float the user
// types; the controller runs on it x 1024), from 0: a negative gain turns a law's correction
// around and runs the shaft away. The maximum is where one angle unit of error (one unit of
// speed error a tick, for the velocity law) already drives the law's output to its limit, so a
// larger gain can change nothing more; P, I and D add into that one output, so they share it.
// Gains well inside these ranges already make the shaft hunt a couple of degrees about its
// set-point: the ranges bound what the arithmetic means, tuning finds what the machine holds.
struct GainRange {
  const char* command;  // spid, ppid, vpid
  float maxKp, maxKi, maxKd;
};
inline constexpr GainRange kGainRanges[] = {
    // Simple law: the field leads the shaft by the gains x the error [angle units], held to a
    // full step, 327 units on a 200-step motor.
    {"spid", 327.0f, 327.0f, 327.0f},
    // Position law: the gains x the error are the coil current [mA], held to the run current,
    // at most the board's 2000 mA.
    {"ppid", 2000.0f, 2000.0f, 2000.0f},
    // Velocity law: the gains x the speed error [angle units/s] / 1024 are the current [mA]; the
    // speed is measured in steps of one unit a tick, 6000 units/s, and 341 x 6000 / 1024 is the
    // board's 2000 mA.
    {"vpid", 341.0f, 341.0f, 341.0f},
};
const GainRange& gainRangeOf(const char* command);

// A calibration error in angle units as testcal prints it, in thousandths of a degree: over
// 65535, not 65536 (so a full-scale error would read 360.000 degrees).
inline int64_t calErrorThousandths(uint16_t a) { return static_cast<int64_t>(a) * 360000 / 65535; }

// value x mul / 65536, truncated toward zero, without the overflow of the plain product.
int64_t scaleBy65536th(int64_t value, int64_t mul);

// A fixed-point value printed as whole part, point and fraction digits: the whole part with
// its own sign, so a negative value under 1 needs the '-' put in front.
const char* signOf(int64_t value, int64_t whole);

struct Degrees {
  char text[kDegreesText];
  explicit Degrees(float deg) { ftoa(deg, text, 2, 'f'); }
};

// The stored records, as the parameter image holds them now.
const SystemParams_t& storedSystemParams();
const MotorParams_t& storedMotorParams();
const PIDparams_t& storedGains(const PIDparams_t nvmSettings_t::*which);

}  // namespace cli
