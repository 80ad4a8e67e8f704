// The dashboard's view of the firmware's history stream against the world. The page used to put
// the first record it saw at the virtual time it arrived: that record is the oldest the full
// ring kept from before `data 1`, so the firmware's plot sat seconds off the world's. And it
// drew the STEP count as the commanded position, so after `move 90` typed on the command line it
// showed a following error of -88 degrees that never went away.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "web/firmware_view.h"

namespace {

using sim::kMs;
using sim::kSec;
using sim::kUs;
using sim::Nanos;
using sim::web::FirmwareFrame;
using sim::web::HistoryClock;

// A record as the dashboard sees it: the stamp micros() gave its tick, when its tick truly ran,
// and the poll at which its bytes were seen.
struct Sent {
  uint32_t stampUs;
  Nanos tick;
  Nanos arrival;
};

// The firmware's stream: a tick every 1/6 ms, micros() counting from `microsAtZero` and losing
// `slipUs` at `slipAt` (a flash erase holds the processor and SysTick's interrupts are lost);
// `data 1` at `streamFrom`, when the ring holds the 63 records it kept once it filled at
// `ringFilledAt`; each record sent within a millisecond, seen at the next 10 ms poll.
struct Stream {
  uint32_t microsAtZero = 0;
  Nanos slipAt = sim::kNever;
  uint32_t slipUs = 0;
  Nanos ringFilledAt = 2 * kSec;
  Nanos streamFrom = 30 * kSec;
  Nanos until = 33 * kSec;

  uint32_t micros(Nanos t) const {
    const uint32_t us = microsAtZero + static_cast<uint32_t>(t / kUs);
    return t >= slipAt ? us - slipUs : us;
  }
  static Nanos nextPoll(Nanos t) { return (t / (10 * kMs) + 1) * 10 * kMs; }

  std::vector<Sent> records() const {
    const Nanos tick = kSec / 6000;
    std::vector<Sent> out;
    for (int i = 0; i < 63; ++i) {
      const Nanos t = ringFilledAt - (63 - i) * tick;
      out.push_back({micros(t), t, nextPoll(streamFrom)});
    }
    for (Nanos t = streamFrom; t < until; t += tick) out.push_back({micros(t), t, nextPoll(t + 700 * kUs)});
    return out;
  }
};

TEST(HistoryClock, PutsEveryRecordAtItsTickTheRingsAndTheFreshOnesAlike) {
  struct Case {
    const char* what;
    Stream stream;
    double worstMs;  // how far from its tick the clock may put a record
  };
  Stream wraps;
  wraps.microsAtZero = 0xFFFFFFFFu - 31 * 1000000u;  // micros() wraps a second into the stream
  Stream slips;
  slips.slipAt = 31 * kSec;  // micros() falls 6 ms behind during the stream
  slips.slipUs = 6000;
  const Case cases[] = {
      {"the ring's records first", Stream{}, 1.0},
      {"micros() wraps", wraps, 1.0},
      // The records of the window's last second before the slip still lead: for up to a second
      // they are put as far early as micros() slipped, then right again.
      {"micros() slips", slips, 6.0 + 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HistoryClock clock;
    const std::vector<Sent> sent = c.stream.records();
    double worstMs = 0, worstLateMs = 0;
    size_t i = 0;
    while (i < sent.size()) {
      // A poll's batch is observed whole before any of it is placed.
      const Nanos arrival = sent[i].arrival;
      std::vector<int64_t> stamps;
      size_t j = i;
      for (; j < sent.size() && sent[j].arrival == arrival; ++j) stamps.push_back(clock.observe(sent[j].stampUs, arrival));
      for (size_t k = i; k < j; ++k) {
        const double errMs = std::fabs(static_cast<double>(clock.at(stamps[k - i]) - static_cast<int64_t>(sent[k].tick))) / 1e6;
        worstMs = std::max(worstMs, errMs);
        if (sent[k].tick > c.stream.slipAt + kSec + 20 * kMs) worstLateMs = std::max(worstLateMs, errMs);
      }
      i = j;
    }
    EXPECT_LE(worstMs, c.worstMs);
    EXPECT_LE(worstLateMs, 1.0) << "a second after the slip the clock follows micros() again";
  }
}

TEST(HistoryClock, TellsTheRingsRecordsFromFreshOnesAndSeesAStreamBegin) {
  Stream s;
  const std::vector<Sent> sent = s.records();
  HistoryClock clock;
  const Nanos firstPoll = sent.front().arrival;
  std::vector<int64_t> stamps;
  size_t n = 0;
  for (; n < sent.size() && sent[n].arrival == firstPoll; ++n) stamps.push_back(clock.observe(sent[n].stampUs, firstPoll));
  ASSERT_GT(n, 63u) << "the first poll holds the ring and fresh records";
  EXPECT_EQ(clock.streamingSince(), firstPoll);
  // The ring's records waited 28 s; the fresh ones at most a poll.
  EXPECT_GT(clock.lag(stamps[0], firstPoll), static_cast<int64_t>(27 * kSec));
  EXPECT_LT(clock.lag(stamps[n - 1], firstPoll), static_cast<int64_t>(10 * kMs));

  // The stream stops and starts again two seconds later: a new beginning.
  const Nanos later = firstPoll + 2 * kSec;
  clock.observe(s.micros(later - kMs), later);
  EXPECT_EQ(clock.streamingSince(), later);
  EXPECT_NEAR(static_cast<double>(clock.at(clock.observe(s.micros(later), later))), static_cast<double>(later), 1e6);
}

// The firmware's frame on the world's shaft scale, through what a user does at the board.
TEST(FirmwareFrame, TakesTheZeroAtRestHoldsItThroughMovesAndFollowsANewZero) {
  auto loc = [](double deg) { return static_cast<int32_t>(std::lround(deg * 65536.0 / 360.0)); };
  FirmwareFrame frame;
  // Start-up left the firmware's zero 1.8 degrees along the shaft's scale. Moving: nothing yet.
  for (int i = 0; i < 100; ++i) frame.observe(loc(i * 0.1), 1.8 + i * 0.1, 30.0);
  EXPECT_FALSE(frame.offsetDeg().has_value()) << "taken only while the shaft rests";
  for (int i = 0; i < FirmwareFrame::kRestRecords - 1; ++i) frame.observe(loc(0), 1.8, 0.0);
  EXPECT_FALSE(frame.offsetDeg().has_value());
  frame.observe(loc(0), 1.8, 0.0);
  ASSERT_TRUE(frame.offsetDeg().has_value());
  EXPECT_NEAR(*frame.offsetDeg(), 1.8, 0.003);

  // `move 90`: the shaft ends 0.05 degrees short while the encoder reads 90.00 there. The
  // frame holds, so the 0.05 degrees stay in what the dashboard shows.
  for (int i = 0; i <= 90; ++i) frame.observe(loc(i), 1.8 + i * (89.95 / 90), i < 90 ? 60.0 : 0.0);
  for (int i = 0; i < 100; ++i) frame.observe(loc(90), 1.8 + 89.95, 0.0);
  EXPECT_NEAR(*frame.offsetDeg(), 1.8, 0.003);

  // `setzero` there: the measured position steps from 90 to 0 between two ticks, the shaft
  // stays. The frame moves by the step, keeping the reading's 0.05 degrees there as before;
  // a jitter of the reading does not move it.
  frame.observe(loc(0), 1.8 + 89.95, 0.0);
  EXPECT_NEAR(*frame.offsetDeg(), 1.8 + 90, 0.003);
  frame.observe(loc(0.3), 1.8 + 89.95, 0.0);
  EXPECT_NEAR(*frame.offsetDeg(), 1.8 + 90, 0.003);
  // Also across a multi-turn value that wraps the int32 of the firmware's units.
  FirmwareFrame wrapped;
  for (int i = 0; i < FirmwareFrame::kRestRecords; ++i) wrapped.observe(INT32_MAX, 0.0, 0.0);
  wrapped.observe(INT32_MIN, 0.0, 0.0);  // one unit on: no new zero
  EXPECT_NEAR(*wrapped.offsetDeg(), -sim::web::firmwareDegrees(INT32_MAX), 1e-6);
}

}  // namespace
