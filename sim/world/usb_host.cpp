// The PC model: the cable, the device's connection and disconnection, bus resets, and the
// host's log.
#include "usb_host.h"

#include <cstdio>

#include "../chip/port.h"

namespace sim {

namespace {
constexpr size_t kLogLimit = 4000;
}  // namespace

const char* usbHostStateName(UsbHost::State s) {
  switch (s) {
    case UsbHost::State::Detached: return "detached";
    case UsbHost::State::Connecting: return "connecting";
    case UsbHost::State::Enumerating: return "enumerating";
    case UsbHost::State::Configured: return "configured";
    case UsbHost::State::Failed: return "failed";
  }
  return "?";
}

UsbHost::UsbHost(Chip& chip, UsbBusDevice& device, PinId vbusSense)
    : chip_(chip),
      dev_(device),
      vbus_(vbusSense),
      frameTimer_([this](Nanos t) { frame(t); }),
      busTimer_([this](Nanos t) { busSlot(t); }),
      stepTimer_([this](Nanos when) {
        auto step = std::move(step_);
        step_ = nullptr;
        inStep_ = true;
        stepDue_ = when;
        if (step) step();
        inStep_ = false;
      }) {
  dev_.onPullUpChange([this] { connectionChanged(); });
}

UsbHost::~UsbHost() {
  dev_.onPullUpChange(nullptr);
  chip_.scheduler().cancel(frameTimer_);
  chip_.scheduler().cancel(busTimer_);
  chip_.scheduler().cancel(stepTimer_);
}

void UsbHost::record(const std::string& line) {
  if (log_.size() >= kLogLimit) log_.erase(log_.begin(), log_.begin() + kLogLimit / 2);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%10.6f s  ", static_cast<double>(chip_.now()) / 1e9);
  log_.push_back(stamp + line);
}

void UsbHost::after(Nanos delay, std::function<void()> step) {
  step_ = std::move(step);
  // From a step, the delay counts from when that step was due, not from when the chip looked.
  chip_.scheduler().arm(stepTimer_, (inStep_ ? stepDue_ : chip_.now()) + delay);
}

// ---- cable and connection ------------------------------------------------------------------

void UsbHost::plug(bool connected) {
  plugged_ = connected;
  chip_.port().setDrive(vbus_, connected ? Drive::High : Drive::Low);
  record(connected ? "cable plugged in" : "cable pulled");
  connectionChanged();
}

void UsbHost::connectionChanged() {
  const bool now = plugged_ && dev_.pullUp();
  if (now == connected_) return;
  connected_ = now;
  if (now) {
    record("device pull-up seen");
    state_ = State::Connecting;
    after(kDebounce, [this] { enumerate(1); });
  } else {
    record("device gone");
    disconnect();
  }
}

void UsbHost::disconnect() {
  ++generation_;
  stopFrames();
  chip_.scheduler().cancel(stepTimer_);
  step_ = nullptr;
  state_ = State::Detached;
  address_ = 0;
  portOpen_ = opening_ = closing_ = false;
  ep0_ = bulkIn_ = bulkOut_ = notify_ = Pipe{};
  std::deque<Transfer> pending;
  pending.swap(control_);
  for (Transfer& t : pending) {
    if (t.done) t.done(Result{false, false, {}, "the device was disconnected"});
  }
}

void UsbHost::busReset(std::function<void()> next) {
  stopFrames();
  record("bus reset");
  dev_.busReset(true);
  after(kResetTime, [this, next = std::move(next)] {
    dev_.busReset(false);
    startFrames();
    after(kResetRecovery, next);
  });
}

}  // namespace sim
