// The firmware's history records placed against the world, for the dashboard: each record's
// micros() stamp on the virtual time axis, and the positions it carries (the firmware's frame,
// whose zero is where start-up, `setzero` or `home` left it) on the world's shaft scale, so
// that the firmware's set-point can be drawn over the true shaft and subtracted from it.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "../chip/sim_time.h"

namespace sim::web {

// The firmware's position units: 65536 a turn.
inline double firmwareDegrees(int32_t loc) { return static_cast<double>(loc) * 360.0 / 65536.0; }

// From micros() to virtual time. A record leaves the board some time after the tick that made
// it: a millisecond or two when the stream keeps up, seconds or minutes later for the records
// that waited in the full ring before `data 1`. And micros() itself falls behind virtual time
// while a flash erase holds the processor (SysTick's interrupts are lost). So the offset is
// the smallest (arrival - stamp) over the last second of arrivals: that of the freshest
// records, which follows micros() when it slips.
class HistoryClock {
 public:
  static constexpr Nanos kWindow = kSec;
  // A stream that has been silent this long starts again (its first records are the ring's).
  static constexpr Nanos kBreak = kSec;

  // Takes one record's stamp and the virtual time its bytes were seen; returns the stamp
  // unwrapped to 64 bits (micros() wraps every 71.6 minutes) for at() and lag().
  int64_t observe(uint32_t stampUs, Nanos arrival);
  bool known() const { return !window_.empty(); }
  // When the tick that stamped `unwrappedUs` ran, as far as the records show (known() only).
  int64_t at(int64_t unwrappedUs) const { return unwrappedUs * 1000 + window_.front().offset; }
  // How much later than the freshest record of the window this one arrived: about 0 for a
  // record sent as it was made, the time it waited for one that came from the ring.
  int64_t lag(int64_t unwrappedUs, Nanos arrival) const {
    return static_cast<int64_t>(arrival) - unwrappedUs * 1000 - window_.front().offset;
  }
  // Virtual time of the first record of the current unbroken stream.
  Nanos streamingSince() const { return since_; }
  // The board restarted: micros() begins again.
  void reset();

 private:
  struct Entry {
    Nanos arrival;
    int64_t offset;  // arrival - stamp, ns
  };
  std::deque<Entry> window_;  // arrivals increasing, offsets increasing: the smallest in front
  bool started_ = false;
  uint32_t lastStamp_ = 0;
  int64_t lastUnwrapped_ = 0;
  Nanos lastArrival_ = 0;
  Nanos since_ = 0;
};

// Where the firmware's zero lies on the world's shaft scale: world degrees = firmware degrees
// + offset. Taken as the mean of (shaft - measured position) over records made while the shaft
// rests, then held, so that the encoder's error at a later position stays in what the plots
// show, as it stays in where the shaft is. Moved when the measured position steps while the
// shaft stays still (a new zero: `setzero`, the end of `home`); taken again after a break in
// the stream, when nobody saw what happened meanwhile.
class FirmwareFrame {
 public:
  // Consecutive records at rest the offset is the mean of.
  static constexpr int kRestRecords = 32;
  // The shaft rests below this speed (0.06 degrees in the 10 ms between two polls).
  static constexpr double kRestRpm = 1.0;
  // A step of the measured position this much larger than the shaft's is a new zero.
  static constexpr double kNewZeroDeg = 1.0;

  // One fresh record (see HistoryClock::lag): its measured position, the world's shaft when it
  // arrived and the fastest the shaft turned about then (this poll and the one before).
  void observe(int32_t actualLoc, double shaftDeg, double shaftRpm);
  std::optional<double> offsetDeg() const { return have_ ? std::optional<double>(offset_) : std::nullopt; }
  void reset() { *this = FirmwareFrame(); }

 private:
  int resting_ = 0;
  double restSum_ = 0;
  bool have_ = false;
  double offset_ = 0;
  bool havePrevious_ = false;
  int32_t previousActual_ = 0;
  double previousShaft_ = 0;
};

}  // namespace sim::web
