// The PC model's frame scheduler: 1 ms frames opened by start-of-frame, control transfers
// stage by stage, the bulk and notification pipes polled in the time left, NAK retries, STALL
// recovery, and every transaction costed at full speed.
#include <algorithm>
#include <cmath>

#include "usb_host.h"
#include "usb_host_requests.h"

namespace sim {

using namespace usb_host_detail;

namespace {

// Full-speed bus costs: 12 Mbit/s, worst-case bit stuffing on data.
constexpr double kBitNs = 1000.0 / 12.0;
constexpr double kTokenBits = 35;      // SYNC, PID, address, endpoint, CRC5, EOP
constexpr double kHandshakeBits = 19;  // SYNC, PID, EOP
constexpr double kGapBits = 8;         // inter-packet delay and turn-around
constexpr double kTimeoutBits = 18;    // the host waits this long for an answer that never comes
constexpr Nanos kEofGuard = 60 * kUs;  // no transaction is started this close to the next SOF
constexpr Nanos kNakGap = 20 * kUs;
constexpr unsigned kNakRetries = 2;  // per pipe and frame, after the first NAK
constexpr unsigned kMaxErrors = 3;   // transaction errors in a row before a transfer fails
constexpr size_t kLogLimit = 4000;

Nanos bitsNs(double bits) { return static_cast<Nanos>(std::llround(bits * kBitNs)); }
Nanos dataNs(size_t bytes) { return bitsNs(8 + 8 + static_cast<double>(bytes) * 8 * 7 / 6 + 16 + 3); }
Nanos transactionNs(size_t bytes) {
  return bitsNs(kTokenBits + kGapBits) + dataNs(bytes) + bitsNs(kGapBits + kHandshakeBits + kGapBits);
}
Nanos nakNs() { return bitsNs(kTokenBits + kGapBits + kHandshakeBits + kGapBits); }
Nanos silentNs() { return bitsNs(kTokenBits + kTimeoutBits + kGapBits); }

}  // namespace

void UsbHost::control(const Request& request, Done done) {
  if (!connected_ || (state_ != State::Enumerating && state_ != State::Configured)) {
    const Result r{false, false, {}, std::string("no device to talk to (host ") + usbHostStateName(state_) + ")"};
    record(describe(request) + " -> " + outcome(r));
    if (done) done(r);
    return;
  }
  if (!(request.requestType & 0x80) && request.data.size() != request.length) {
    const Result r{false, false, {}, "the OUT data does not match wLength"};
    if (done) done(r);
    return;
  }
  Transfer t;
  t.req = request;
  t.done = std::move(done);
  t.deadline = chip_.now() + kControlTimeout;
  control_.push_back(std::move(t));
  wakeBus();
}

// ---- the bus schedule ----------------------------------------------------------------------

void UsbHost::startFrames() {
  running_ = true;
  frame(chip_.now());
}

void UsbHost::stopFrames() {
  running_ = false;
  chip_.scheduler().cancel(frameTimer_);
  chip_.scheduler().cancel(busTimer_);
}

void UsbHost::wakeBus() {
  if (!running_) return;
  const Nanos now = chip_.now();
  if (now >= frameStart_ + kMs - kEofGuard) return;  // the next SOF looks at the work
  if (!busTimer_.armed() || busTimer_.when() > now) chip_.scheduler().arm(busTimer_, now);
}

void UsbHost::frame(Nanos t) {
  if (!running_) return;
  frameStart_ = t;
  frameNumber_ = static_cast<uint16_t>((frameNumber_ + 1) & 0x7FF);
  ++stats_.frames;
  chip_.scheduler().arm(frameTimer_, t + kMs);
  dev_.startOfFrame(frameNumber_);
  ep0_.naks = bulkIn_.naks = bulkOut_.naks = notify_.naks = 0;
  notifyPolled_ = false;
  if (!control_.empty() && t >= control_.front().deadline) {
    finishControl(Result{false, false, {}, "no answer within 5 s"});
  }
  if (closing_ && (outQueue_.empty() || t >= closeDeadline_)) closePortNow();
  if (running_) chip_.scheduler().arm(busTimer_, t + bitsNs(kTokenBits + kGapBits));
}

void UsbHost::backOff(Pipe& p, Nanos t, Nanos used) {
  ++stats_.naks;
  ++p.naks;
  p.readyAt = p.naks <= kNakRetries ? t + used + kNakGap : frameStart_ + kMs;
}

// A bulk transaction the device let time out: the pipe tries again next frame, and a run of
// them is recorded once.
Nanos UsbHost::unanswered(Pipe& p, const char* pipeName) {
  ++stats_.noResponses;
  if (++p.errors == kMaxErrors) record(std::string(pipeName) + ": the device does not answer");
  p.readyAt = frameStart_ + kMs;
  return silentNs();
}

void UsbHost::busSlot(Nanos t) {
  if (!running_) return;
  const Nanos frameEnd = frameStart_ + kMs - kEofGuard;
  if (t >= frameEnd) return;
  const bool bulkAllowed = portOpen_ && state_ == State::Configured;
  Nanos used = 0;
  if (bulkAllowed && info_.notify != 0 && !notifyPolled_ && !notify_.halted &&
      frameNumber_ % std::max<unsigned>(1, info_.notifyIntervalMs) == 0) {
    notifyPolled_ = true;
    used = runNotify(t);
  }
  if (used == 0 && !control_.empty() && ep0_.readyAt <= t) used = runControl(t);
  if (used == 0 && bulkAllowed) {
    const bool outReady = !outQueue_.empty() && !bulkOut_.halted && bulkOut_.readyAt <= t;
    const bool inReady = reading_ && !bulkIn_.halted && bulkIn_.readyAt <= t;
    if (outReady && (preferOut_ || !inReady)) {
      used = runBulkOut(t);
      preferOut_ = false;
    } else if (inReady) {
      used = runBulkIn(t);
      preferOut_ = true;
    }
  }
  if (!running_) return;  // the transaction's outcome detached the device
  if (used != 0) {
    chip_.scheduler().arm(busTimer_, t + used);
    return;
  }
  // Nothing is ready now: come back when the first pipe is, if that is still in this frame.
  Nanos next = kNever;
  if (!control_.empty()) next = std::min(next, ep0_.readyAt);
  if (bulkAllowed && !outQueue_.empty() && !bulkOut_.halted) next = std::min(next, bulkOut_.readyAt);
  if (bulkAllowed && reading_ && !bulkIn_.halted) next = std::min(next, bulkIn_.readyAt);
  if (next < frameEnd) chip_.scheduler().arm(busTimer_, std::max(next, t + 1));
}

void UsbHost::finishControl(Result r) {
  Transfer t = std::move(control_.front());
  control_.pop_front();
  record(describe(t.req) + " -> " + outcome(r));
  ep0_.naks = 0;
  ep0_.errors = 0;
  ep0_.readyAt = 0;
  if (t.done) t.done(r);
  wakeBus();
}

Nanos UsbHost::runControl(Nanos t) {
  Transfer& x = control_.front();
  const bool dirIn = (x.req.requestType & 0x80) != 0;
  const unsigned mp0 = info_.maxPacket0 ? info_.maxPacket0 : 8;
  auto transactionError = [&](const std::string& what) -> Nanos {
    ++stats_.noResponses;
    if (++x.errors >= kMaxErrors) {
      finishControl(Result{false, false, {}, what});
    } else {
      ep0_.readyAt = t + silentNs() + kNakGap;
    }
    return silentNs();
  };
  // No answer, NAK or STALL in a data or status stage: what the stage costs, or kNever when the
  // device acknowledged and the stage goes on. `cost` is the time a NAK or STALL took.
  auto refused = [&](UsbHandshake h, const char* noAnswer, Nanos cost) -> Nanos {
    if (h == UsbHandshake::NoResponse) return transactionError(noAnswer);
    if (h == UsbHandshake::Nak) {
      backOff(ep0_, t, cost);
      return cost;
    }
    if (h == UsbHandshake::Stall) {
      ++stats_.stalls;
      finishControl(Result{false, true, {}, "STALL"});
      return cost;
    }
    return kNever;
  };
  switch (x.stage) {
    case Stage::Setup: {
      const uint8_t pkt[8] = {x.req.requestType, x.req.request, static_cast<uint8_t>(x.req.value),
                              static_cast<uint8_t>(x.req.value >> 8), static_cast<uint8_t>(x.req.index),
                              static_cast<uint8_t>(x.req.index >> 8), static_cast<uint8_t>(x.req.length),
                              static_cast<uint8_t>(x.req.length >> 8)};
      const UsbHandshake h = dev_.setup(address_, 0, pkt);
      if (h == UsbHandshake::NoResponse) return transactionError("no answer to the SETUP packet");
      if (h != UsbHandshake::Ack) {
        finishControl(Result{false, false, {}, "the device answered a SETUP with NAK or STALL (it must ACK)"});
        return transactionNs(8);
      }
      x.errors = 0;
      x.toggle = true;
      x.stage = x.req.length == 0 ? Stage::StatusIn : (dirIn ? Stage::DataIn : Stage::DataOut);
      ep0_.readyAt = t + transactionNs(8);
      return transactionNs(8);
    }
    case Stage::DataIn: {
      std::vector<uint8_t> data;
      bool pid = false;
      const UsbHandshake h = dev_.in(address_, 0, data, pid);
      if (const Nanos cost = refused(h, "no answer in the IN data stage", nakNs()); cost != kNever) return cost;
      x.errors = 0;
      if (pid != x.toggle) {
        ++stats_.toggleDrops;
        record("control IN: DATA" + std::to_string(pid) + " where DATA" + std::to_string(x.toggle) +
               " was due; packet taken as a repeat");
        return transactionNs(data.size());
      }
      x.toggle = !x.toggle;
      if (data.size() > mp0 || x.in.size() + data.size() > x.req.length) {
        finishControl(Result{false, false, {}, "babble: the device sent more than it may in the data stage"});
        return transactionNs(data.size());
      }
      x.in.insert(x.in.end(), data.begin(), data.end());
      if (data.size() < mp0 || x.in.size() == x.req.length) x.stage = Stage::StatusOut;
      return transactionNs(data.size());
    }
    case Stage::DataOut: {
      const size_t n = std::min<size_t>(mp0, x.req.data.size() - x.offset);
      const UsbHandshake h = dev_.out(address_, 0, x.toggle, x.req.data.data() + x.offset, n);
      if (const Nanos cost = refused(h, "no answer in the OUT data stage", transactionNs(n)); cost != kNever) return cost;
      x.errors = 0;
      x.toggle = !x.toggle;
      x.offset += n;
      if (x.offset >= x.req.data.size()) x.stage = Stage::StatusIn;
      return transactionNs(n);
    }
    case Stage::StatusIn: {
      std::vector<uint8_t> data;
      bool pid = false;
      const UsbHandshake h = dev_.in(address_, 0, data, pid);
      if (const Nanos cost = refused(h, "no answer in the status stage", nakNs()); cost != kNever) return cost;
      if (!data.empty() || !pid) {
        finishControl(Result{false, false, {}, "the status stage was not a zero-length DATA1 packet"});
      } else {
        finishControl(Result{true, false, {}, ""});
      }
      return transactionNs(data.size());
    }
    case Stage::StatusOut: {
      const UsbHandshake h = dev_.out(address_, 0, true, nullptr, 0);
      if (const Nanos cost = refused(h, "no answer in the status stage", transactionNs(0)); cost != kNever) return cost;
      Result r{true, false, std::move(x.in), ""};
      finishControl(std::move(r));
      return transactionNs(0);
    }
  }
  return nakNs();
}

void UsbHost::clearHalt(uint8_t endpointAddress, Pipe& pipe) {
  ++stats_.stalls;
  pipe.halted = true;
  record("endpoint " + hex8(endpointAddress) + " stalled");
  control({0x02, CLEAR_FEATURE, 0, endpointAddress, 0, {}}, guarded([this, &pipe](const Result& r) {
            if (!r.ok) {
              lastError_ = failure("CLEAR_FEATURE(ENDPOINT_HALT)", r);
              return;  // the pipe stays halted, as a driver would leave it
            }
            ++stats_.clearedHalts;
            pipe.halted = false;
            pipe.toggle = false;
            pipe.readyAt = 0;
          }));
}

Nanos UsbHost::runBulkIn(Nanos t) {
  std::vector<uint8_t> data;
  bool pid = false;
  const UsbHandshake h = dev_.in(address_, info_.bulkIn & 0x0F, data, pid);
  switch (h) {
    case UsbHandshake::Nak:
      backOff(bulkIn_, t, nakNs());
      return nakNs();
    case UsbHandshake::Stall:
      clearHalt(info_.bulkIn, bulkIn_);
      return nakNs();
    case UsbHandshake::NoResponse: return unanswered(bulkIn_, "bulk IN");
    case UsbHandshake::Ack: break;
  }
  bulkIn_.errors = 0;
  ++stats_.inPackets;
  const Nanos used = transactionNs(data.size());
  bulkIn_.readyAt = t + used;
  if (pid != bulkIn_.toggle) {
    ++stats_.toggleDrops;  // a repeat of a packet already delivered
    return used;
  }
  bulkIn_.toggle = !bulkIn_.toggle;
  if (data.size() > info_.bulkInSize) {
    record("bulk IN: babble, " + std::to_string(data.size()) + " bytes dropped");
    return used;
  }
  if (!data.empty()) {
    stats_.bytesIn += data.size();
    received_.append(reinterpret_cast<const char*>(data.data()), data.size());
    if (onReceive_) onReceive_(reinterpret_cast<const char*>(data.data()), data.size());
    for (const auto& watch : watchers_) watch(t + used, reinterpret_cast<const char*>(data.data()), data.size());
  }
  return used;
}

Nanos UsbHost::runBulkOut(Nanos t) {
  const size_t n = std::min<size_t>(info_.bulkOutSize, outQueue_.size());
  std::vector<uint8_t> packet(outQueue_.begin(), outQueue_.begin() + static_cast<std::ptrdiff_t>(n));
  const UsbHandshake h = dev_.out(address_, info_.bulkOut & 0x0F, bulkOut_.toggle, packet.data(), n);
  const Nanos used = transactionNs(n);
  switch (h) {
    case UsbHandshake::Nak: backOff(bulkOut_, t, used); return used;
    case UsbHandshake::Stall: clearHalt(info_.bulkOut, bulkOut_); return used;
    case UsbHandshake::NoResponse: return unanswered(bulkOut_, "bulk OUT");
    case UsbHandshake::Ack: break;
  }
  bulkOut_.errors = 0;
  bulkOut_.toggle = !bulkOut_.toggle;
  outQueue_.erase(outQueue_.begin(), outQueue_.begin() + static_cast<std::ptrdiff_t>(n));
  ++stats_.outPackets;
  stats_.bytesOut += n;
  bulkOut_.readyAt = t + used;
  return used;
}

Nanos UsbHost::runNotify(Nanos) {
  std::vector<uint8_t> data;
  bool pid = false;
  const UsbHandshake h = dev_.in(address_, info_.notify & 0x0F, data, pid);
  if (h == UsbHandshake::Stall) {
    clearHalt(info_.notify, notify_);
    return nakNs();
  }
  if (h != UsbHandshake::Ack) return h == UsbHandshake::Nak ? nakNs() : silentNs();
  if (pid == notify_.toggle) {
    notify_.toggle = !notify_.toggle;
    if (data.size() >= 10 && data[0] == 0xA1 && data[1] == SERIAL_STATE) {
      record("SERIAL_STATE " + hex16(static_cast<unsigned>(data[8] | (data[9] << 8))));
    } else {
      record("notification of " + std::to_string(data.size()) + " bytes");
    }
  }
  return transactionNs(data.size());
}

}  // namespace sim
