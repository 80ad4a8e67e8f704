#include "firmware_view.h"

#include <cmath>

namespace sim::web {

int64_t HistoryClock::observe(uint32_t stampUs, Nanos arrival) {
  if (!started_) {
    started_ = true;
    lastUnwrapped_ = stampUs;
    since_ = arrival;
  } else if (arrival - lastArrival_ > kBreak) {
    // Nothing came for a while: the new records were all made after the last ones, however
    // long ago that was.
    lastUnwrapped_ += static_cast<uint32_t>(stampUs - lastStamp_);
    since_ = arrival;
  } else {
    // Within a stream the ring's records come before the fresh ones; a step back is theirs.
    lastUnwrapped_ += static_cast<int32_t>(stampUs - lastStamp_);
  }
  lastStamp_ = stampUs;
  lastArrival_ = arrival;
  const int64_t offset = static_cast<int64_t>(arrival) - lastUnwrapped_ * 1000;
  while (!window_.empty() && window_.back().offset >= offset) window_.pop_back();
  window_.push_back(Entry{arrival, offset});
  while (window_.front().arrival + kWindow < arrival) window_.pop_front();
  return lastUnwrapped_;
}

void HistoryClock::reset() { *this = HistoryClock(); }

void FirmwareFrame::observe(int32_t actualLoc, double shaftDeg, double shaftRpm) {
  const bool rest = std::fabs(shaftRpm) < kRestRpm;
  if (have_ && havePrevious_ && rest) {
    const int32_t measured = static_cast<int32_t>(static_cast<uint32_t>(actualLoc) - static_cast<uint32_t>(previousActual_));
    const double mismatch = firmwareDegrees(measured) - (shaftDeg - previousShaft_);
    if (std::fabs(mismatch) > kNewZeroDeg) offset_ -= mismatch;
  }
  if (!have_) {
    if (rest) {
      restSum_ += shaftDeg - firmwareDegrees(actualLoc);
      if (++resting_ == kRestRecords) {
        have_ = true;
        offset_ = restSum_ / kRestRecords;
      }
    } else {
      resting_ = 0;
      restSum_ = 0;
    }
  }
  havePrevious_ = true;
  previousActual_ = actualLoc;
  previousShaft_ = shaftDeg;
}

}  // namespace sim::web
