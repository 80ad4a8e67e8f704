#include "usb_host.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "../chip/port.h"

namespace sim {

namespace {

// Standard requests and descriptor types (USB 2.0 tables 9-4, 9-5).
constexpr uint8_t GET_STATUS = 0x00, CLEAR_FEATURE = 0x01, SET_FEATURE = 0x03, SET_ADDRESS = 0x05,
                  GET_DESCRIPTOR = 0x06, GET_CONFIGURATION = 0x08, SET_CONFIGURATION = 0x09;
constexpr uint8_t DESC_DEVICE = 1, DESC_CONFIGURATION = 2, DESC_STRING = 3, DESC_INTERFACE = 4, DESC_ENDPOINT = 5,
                  DESC_CS_INTERFACE = 0x24;
// CDC (PSTN 1.20 table 13).
constexpr uint8_t SET_LINE_CODING = 0x20, GET_LINE_CODING = 0x21, SET_CONTROL_LINE_STATE = 0x22;
constexpr uint8_t SERIAL_STATE = 0x20;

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

uint16_t le16(const std::vector<uint8_t>& d, size_t at) {
  return static_cast<uint16_t>(d[at] | (d[at + 1] << 8));
}

std::string hex8(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%02X", v & 0xFF);
  return b;
}
std::string hex16(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%04X", v & 0xFFFF);
  return b;
}

std::string descriptorName(uint8_t type) {
  switch (type) {
    case DESC_DEVICE: return "DEVICE";
    case DESC_CONFIGURATION: return "CONFIGURATION";
    case DESC_STRING: return "STRING";
    case 6: return "DEVICE_QUALIFIER";
    case 7: return "OTHER_SPEED_CONFIGURATION";
    default: return hex8(type);
  }
}

std::string lineCodingText(uint32_t baud, uint8_t stop, uint8_t parity, uint8_t bits) {
  static const char parities[] = "NOEMS";
  static const char* const stops[] = {"1", "1.5", "2"};
  return std::to_string(baud) + " " + std::to_string(bits) + (parity < 5 ? parities[parity] : '?') +
         (stop < 3 ? stops[stop] : "?");
}

std::string describe(const UsbHost::Request& r) {
  const uint8_t kind = r.requestType & 0x60;
  if (kind == 0x00) {
    switch (r.request) {
      case GET_DESCRIPTOR:
        return "GET_DESCRIPTOR(" + descriptorName(static_cast<uint8_t>(r.value >> 8)) + " " +
               std::to_string(r.value & 0xFF) + (r.index ? ", lang " + hex16(r.index) : "") + ", " +
               std::to_string(r.length) + ")";
      case SET_ADDRESS: return "SET_ADDRESS(" + std::to_string(r.value) + ")";
      case SET_CONFIGURATION: return "SET_CONFIGURATION(" + std::to_string(r.value) + ")";
      case GET_CONFIGURATION: return "GET_CONFIGURATION";
      case GET_STATUS: return "GET_STATUS(" + hex8(r.requestType) + ", " + std::to_string(r.index) + ")";
      case CLEAR_FEATURE: return "CLEAR_FEATURE(" + std::to_string(r.value) + ", " + hex8(r.index) + ")";
      case SET_FEATURE: return "SET_FEATURE(" + std::to_string(r.value) + ", " + hex8(r.index) + ")";
      default: break;
    }
  } else if (kind == 0x20) {
    switch (r.request) {
      case SET_LINE_CODING:
        if (r.data.size() == 7) {
          return "SET_LINE_CODING(" +
                 lineCodingText(static_cast<uint32_t>(r.data[0] | (r.data[1] << 8) | (r.data[2] << 16)) |
                                    (static_cast<uint32_t>(r.data[3]) << 24),
                                r.data[4], r.data[5], r.data[6]) +
                 ")";
        }
        return "SET_LINE_CODING";
      case GET_LINE_CODING: return "GET_LINE_CODING";
      case SET_CONTROL_LINE_STATE: {
        std::string s = "SET_CONTROL_LINE_STATE(";
        s += (r.value & 1) ? "DTR" : "-";
        s += (r.value & 2) ? " RTS" : " -";
        return s + ")";
      }
      default: break;
    }
  }
  return "request " + hex8(r.requestType) + " " + hex8(r.request) + " value " + hex16(r.value) + " index " +
         hex16(r.index) + " length " + std::to_string(r.length);
}

std::string outcome(const UsbHost::Result& r) {
  if (r.stalled) return "STALL";
  if (!r.ok) return "failed: " + r.error;
  return r.data.empty() ? "ok" : std::to_string(r.data.size()) + " bytes";
}

std::string failure(const std::string& what, const UsbHost::Result& r) {
  return what + (r.stalled ? " was refused (STALL)" : " failed: " + r.error);
}

bool validBulkSize(unsigned n) { return n == 8 || n == 16 || n == 32 || n == 64; }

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
      stepTimer_([this](Nanos) {
        auto step = std::move(step_);
        step_ = nullptr;
        if (step) step();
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
  chip_.scheduler().arm(stepTimer_, chip_.now() + delay);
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

// ---- enumeration ---------------------------------------------------------------------------

void UsbHost::enumFailed(const std::string& why) {
  lastError_ = why;
  record("enumeration failed: " + why);
  std::deque<Transfer> pending;
  pending.swap(control_);
  for (Transfer& t : pending) {
    if (t.done) t.done(Result{false, false, {}, "enumeration failed: " + why});
  }
  if (attempt_ < kAttempts) {
    const unsigned next = attempt_ + 1;
    after(kDebounce, [this, next] { enumerate(next); });
    return;
  }
  state_ = State::Failed;
  stopFrames();
  if (notice) notice("USB host: device not accepted after " + std::to_string(kAttempts) + " attempts: " + why);
}

UsbHost::Done UsbHost::guarded(std::function<void(const Result&)> fn) {
  const uint64_t gen = generation_;
  return [this, gen, fn = std::move(fn)](const Result& r) {
    if (gen == generation_) fn(r);
  };
}

void UsbHost::enumerate(unsigned attempt) {
  attempt_ = attempt;
  state_ = State::Enumerating;
  ++stats_.enumerations;
  address_ = 0;
  info_ = DeviceInfo{};
  info_.maxPacket0 = 64;  // until the device says otherwise
  record("enumeration, attempt " + std::to_string(attempt));
  busReset([this] {
    // The first read at address 0 only needs bMaxPacketSize0; then reset again (Linux's scheme).
    control({0x80, GET_DESCRIPTOR, DESC_DEVICE << 8, 0, 64, {}}, guarded([this](const Result& r) {
              if (!r.ok) return enumFailed(failure("GET_DESCRIPTOR(DEVICE) at address 0", r));
              if (r.data.size() < 8 || r.data[1] != DESC_DEVICE) {
                return enumFailed("the first device descriptor read gave " + std::to_string(r.data.size()) +
                                  " bytes that are not a device descriptor");
              }
              const uint8_t mp0 = r.data[7];
              if (!validBulkSize(mp0)) {
                return enumFailed("bMaxPacketSize0 " + std::to_string(mp0) + " is not 8, 16, 32 or 64");
              }
              info_.maxPacket0 = mp0;
              busReset([this] { enumSetAddress(); });
            }));
  });
}

void UsbHost::enumSetAddress() {
  const uint8_t a = nextAddress_;
  nextAddress_ = static_cast<uint8_t>(nextAddress_ % 127 + 1);
  control({0x00, SET_ADDRESS, a, 0, 0, {}}, guarded([this, a](const Result& r) {
            if (!r.ok) return enumFailed(failure("SET_ADDRESS(" + std::to_string(a) + ")", r));
            address_ = a;
            after(kSetAddressRecovery, [this] { enumDevice(); });
          }));
}

void UsbHost::enumDevice() {
  control({0x80, GET_DESCRIPTOR, DESC_DEVICE << 8, 0, 18, {}}, guarded([this](const Result& r) {
            if (!r.ok) return enumFailed(failure("GET_DESCRIPTOR(DEVICE)", r));
            std::string why;
            if (!acceptDeviceDescriptor(r.data, why)) return enumFailed("device descriptor: " + why);
            enumConfiguration();
          }));
}

void UsbHost::enumConfiguration() {
  control({0x80, GET_DESCRIPTOR, DESC_CONFIGURATION << 8, 0, 9, {}}, guarded([this](const Result& r) {
            if (!r.ok) return enumFailed(failure("GET_DESCRIPTOR(CONFIGURATION, 9)", r));
            if (r.data.size() != 9 || r.data[0] != 9 || r.data[1] != DESC_CONFIGURATION) {
              return enumFailed("configuration descriptor: the first 9 bytes are not a configuration header");
            }
            const uint16_t total = le16(r.data, 2);
            if (total < 9) return enumFailed("configuration descriptor: wTotalLength " + std::to_string(total));
            control({0x80, GET_DESCRIPTOR, DESC_CONFIGURATION << 8, 0, total, {}},
                    guarded([this, total](const Result& all) {
                      if (!all.ok) return enumFailed(failure("GET_DESCRIPTOR(CONFIGURATION, wTotalLength)", all));
                      std::string why;
                      if (all.data.size() != total) {
                        return enumFailed("configuration descriptor: wTotalLength is " + std::to_string(total) +
                                          " but " + std::to_string(all.data.size()) + " bytes came");
                      }
                      if (!acceptConfiguration(all.data, why)) return enumFailed("configuration: " + why);
                      enumStrings();
                    }));
          }));
}

void UsbHost::enumStrings() {
  if (stringIndices_.empty()) return enumSetConfiguration();
  control({0x80, GET_DESCRIPTOR, DESC_STRING << 8, 0, 255, {}}, guarded([this](const Result& r) {
            if (!r.ok) return enumFailed(failure("GET_DESCRIPTOR(STRING 0)", r));
            if (r.data.size() < 4 || r.data[1] != DESC_STRING || r.data[0] != r.data.size() || (r.data[0] & 1)) {
              return enumFailed("string descriptor 0 is not a list of language IDs");
            }
            readNextString(le16(r.data, 2));
          }));
}

void UsbHost::readNextString(uint16_t lang) {
  if (stringIndices_.empty()) return enumSetConfiguration();
  const uint8_t index = stringIndices_.front().first;
  control({0x80, GET_DESCRIPTOR, static_cast<uint16_t>(DESC_STRING << 8 | index), lang, 255, {}},
          guarded([this, lang, index](const Result& r) {
            if (!r.ok) return enumFailed(failure("GET_DESCRIPTOR(STRING " + std::to_string(index) + ")", r));
            std::string text, why;
            if (!acceptString(r.data, text, why)) return enumFailed("string " + std::to_string(index) + ": " + why);
            *stringIndices_.front().second = text;
            stringIndices_.pop_front();
            readNextString(lang);
          }));
}

void UsbHost::enumSetConfiguration() {
  const uint8_t value = info_.configurationValue;
  control({0x00, SET_CONFIGURATION, value, 0, 0, {}}, guarded([this, value](const Result& r) {
            if (!r.ok) return enumFailed(failure("SET_CONFIGURATION(" + std::to_string(value) + ")", r));
            state_ = State::Configured;
            lastError_.clear();
            ep0_ = Pipe{};
            bulkIn_ = bulkOut_ = notify_ = Pipe{};
            record("configured: " + hex16(info_.vendorId) + ":" + hex16(info_.productId) + " \"" + info_.product +
                   "\" at address " + std::to_string(address_) + ", serial port bound");
            if (portWanted_) openPort();
          }));
}

bool UsbHost::acceptDeviceDescriptor(const std::vector<uint8_t>& d, std::string& why) {
  if (d.size() != 18) {
    why = std::to_string(d.size()) + " bytes instead of 18";
    return false;
  }
  if (d[0] != 18 || d[1] != DESC_DEVICE) {
    why = "bLength " + std::to_string(d[0]) + ", bDescriptorType " + std::to_string(d[1]);
    return false;
  }
  info_.bcdUsb = le16(d, 2);
  if (info_.bcdUsb < 0x0110 || info_.bcdUsb > 0x0210) {
    why = "bcdUSB " + hex16(info_.bcdUsb) + " is not a USB 1.1 or 2.0 release";
    return false;
  }
  if (d[7] != info_.maxPacket0) {
    why = "bMaxPacketSize0 changed from " + std::to_string(info_.maxPacket0) + " to " + std::to_string(d[7]);
    return false;
  }
  info_.deviceClass = d[4];
  info_.vendorId = le16(d, 8);
  info_.productId = le16(d, 10);
  info_.bcdDevice = le16(d, 12);
  info_.numConfigurations = d[17];
  if (info_.numConfigurations == 0) {
    why = "bNumConfigurations is 0";
    return false;
  }
  stringIndices_.clear();
  if (d[14]) stringIndices_.emplace_back(d[14], &info_.manufacturer);
  if (d[15]) stringIndices_.emplace_back(d[15], &info_.product);
  if (d[16]) stringIndices_.emplace_back(d[16], &info_.serialNumber);
  return true;
}

bool UsbHost::acceptConfiguration(const std::vector<uint8_t>& d, std::string& why) {
  struct Endpoint {
    uint8_t address, type;
    uint16_t size;
    uint8_t interval;
  };
  struct Interface {
    uint8_t number = 0, alt = 0, cls = 0, sub = 0, numEndpoints = 0;
    std::vector<Endpoint> endpoints;
    bool header = false, acm = false, unionFd = false;
    uint8_t acmCaps = 0, master = 0xFF, slave = 0xFF;
  };
  if (d[0] != 9 || d[1] != DESC_CONFIGURATION) {
    why = "bad configuration header";
    return false;
  }
  if (!(d[7] & 0x80)) {
    why = "bmAttributes bit 7 must be 1";
    return false;
  }
  info_.configurationValue = d[5];
  info_.selfPowered = (d[7] & 0x40) != 0;
  info_.remoteWakeup = (d[7] & 0x20) != 0;
  info_.maxPowerMa = 2u * d[8];
  if (info_.maxPowerMa > 500) {
    why = "bMaxPower " + std::to_string(info_.maxPowerMa) + " mA is above what a port supplies";
    return false;
  }
  std::vector<Interface> interfaces;
  std::set<uint8_t> endpointAddresses;
  for (size_t at = 9; at < d.size();) {
    const size_t len = d[at];
    if (len < 2 || at + len > d.size()) {
      why = "the descriptor at offset " + std::to_string(at) + " has bLength " + std::to_string(len) +
            " and runs past the " + std::to_string(d.size()) + " bytes";
      return false;
    }
    const uint8_t type = d[at + 1];
    if (type == DESC_INTERFACE) {
      if (len < 9) {
        why = "interface descriptor of " + std::to_string(len) + " bytes";
        return false;
      }
      Interface i;
      i.number = d[at + 2];
      i.alt = d[at + 3];
      i.numEndpoints = d[at + 4];
      i.cls = d[at + 5];
      i.sub = d[at + 6];
      interfaces.push_back(i);
    } else if (type == DESC_ENDPOINT) {
      if (len < 7 || interfaces.empty()) {
        why = "an endpoint descriptor outside an interface, or shorter than 7 bytes";
        return false;
      }
      Endpoint e{d[at + 2], static_cast<uint8_t>(d[at + 3] & 3), static_cast<uint16_t>(le16(d, at + 4) & 0x7FF),
                 d[at + 6]};
      if ((e.address & 0x0F) == 0 || (e.address & 0x70) != 0 || !endpointAddresses.insert(e.address).second) {
        why = "endpoint address " + hex8(e.address) + " is invalid or used twice";
        return false;
      }
      interfaces.back().endpoints.push_back(e);
    } else if (type == DESC_CS_INTERFACE && !interfaces.empty() && len >= 3) {
      Interface& i = interfaces.back();
      switch (d[at + 2]) {
        case 0x00: i.header = len >= 5; break;
        case 0x02:
          i.acm = len >= 4;
          if (i.acm) i.acmCaps = d[at + 3];
          break;
        case 0x06:
          i.unionFd = len >= 5;
          if (i.unionFd) {
            i.master = d[at + 3];
            i.slave = d[at + 4];
          }
          break;
        default: break;
      }
    }
    at += len;
  }
  std::set<uint8_t> numbers;
  for (const Interface& i : interfaces) {
    numbers.insert(i.number);
    if (i.endpoints.size() != i.numEndpoints) {
      why = "interface " + std::to_string(i.number) + " declares " + std::to_string(i.numEndpoints) +
            " endpoints and has " + std::to_string(i.endpoints.size());
      return false;
    }
  }
  if (numbers.size() != d[4]) {
    why = "bNumInterfaces is " + std::to_string(d[4]) + " but " + std::to_string(numbers.size()) + " are described";
    return false;
  }
  const Interface* comm = nullptr;
  for (const Interface& i : interfaces) {
    if (i.cls == 0x02 && i.sub == 0x02 && i.alt == 0) comm = &i;
  }
  if (comm == nullptr) {
    why = "no CDC abstract control model interface (class 0x02, subclass 0x02)";
    return false;
  }
  if (!comm->header || !comm->unionFd) {
    why = "the communication interface lacks its header or union functional descriptor";
    return false;
  }
  if (comm->master != comm->number) {
    why = "the union names interface " + std::to_string(comm->master) + " as master, not " +
          std::to_string(comm->number);
    return false;
  }
  const Interface* data = nullptr;
  for (const Interface& i : interfaces) {
    if (i.number == comm->slave && i.alt == 0) data = &i;
  }
  if (data == nullptr || data->cls != 0x0A) {
    why = "the union's data interface " + std::to_string(comm->slave) + " is not a CDC data interface (class 0x0A)";
    return false;
  }
  if (comm->endpoints.size() != 1 || comm->endpoints[0].type != 3 || !(comm->endpoints[0].address & 0x80)) {
    why = "the communication interface needs exactly one interrupt IN endpoint";
    return false;
  }
  const Endpoint& n = comm->endpoints[0];
  if (n.size == 0 || n.size > 64 || n.interval == 0) {
    why = "notification endpoint wMaxPacketSize " + std::to_string(n.size) + ", bInterval " +
          std::to_string(n.interval);
    return false;
  }
  const Endpoint* in = nullptr;
  const Endpoint* out = nullptr;
  for (const Endpoint& e : data->endpoints) {
    if (e.type != 2) continue;
    if (e.address & 0x80) in = &e;
    else out = &e;
  }
  if (in == nullptr || out == nullptr) {
    why = "the data interface needs a bulk IN and a bulk OUT endpoint";
    return false;
  }
  for (const Endpoint* e : {in, out}) {
    if (!validBulkSize(e->size)) {
      why = "bulk endpoint " + hex8(e->address) + " wMaxPacketSize " + std::to_string(e->size) +
            " is not 8, 16, 32 or 64 (full speed)";
      return false;
    }
  }
  info_.commInterface = comm->number;
  info_.dataInterface = data->number;
  info_.acmCapabilities = comm->acmCaps;
  info_.notify = n.address;
  info_.notifySize = n.size;
  info_.notifyIntervalMs = n.interval;
  info_.bulkIn = in->address;
  info_.bulkInSize = in->size;
  info_.bulkOut = out->address;
  info_.bulkOutSize = out->size;
  return true;
}

bool UsbHost::acceptString(const std::vector<uint8_t>& d, std::string& text, std::string& why) {
  if (d.size() < 2 || d[1] != DESC_STRING || (d[0] & 1) || d[0] < 2) {
    why = "not a string descriptor";
    return false;
  }
  if (d[0] != d.size()) {
    why = "bLength " + std::to_string(d[0]) + " but " + std::to_string(d.size()) + " bytes came";
    return false;
  }
  text.clear();
  for (size_t i = 2; i + 1 < d.size(); i += 2) {
    const unsigned c = d[i] | (d[i + 1] << 8);
    text.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
  }
  return true;
}

// ---- the serial port -----------------------------------------------------------------------

void UsbHost::setPortOpen(bool open) {
  portWanted_ = open;
  if (open) {
    closing_ = false;
    if (configured() && !portOpen_) openPort();
  } else if (portOpen_ && !closing_) {
    // A closing terminal waits for its output to drain before it drops the lines.
    closing_ = true;
    closeDeadline_ = chip_.now() + kCloseDrainTimeout;
    if (outQueue_.empty()) closePortNow();
  }
}

void UsbHost::openPort() {
  if (!configured() || portOpen_ || opening_) return;
  opening_ = true;
  sendLineCoding();
  control({0x21, SET_CONTROL_LINE_STATE, 0x03, info_.commInterface, 0, {}}, guarded([this](const Result& r) {
            opening_ = false;
            if (!r.ok) {
              lastError_ = failure("opening the port: SET_CONTROL_LINE_STATE", r);
              return;
            }
            portOpen_ = true;
            bulkIn_.readyAt = bulkOut_.readyAt = 0;
            wakeBus();
            if (!portWanted_) setPortOpen(false);
          }));
}

void UsbHost::closePortNow() {
  closing_ = false;
  portOpen_ = false;
  control({0x21, SET_CONTROL_LINE_STATE, 0x00, info_.commInterface, 0, {}}, guarded([](const Result&) {}));
  if (portWanted_) openPort();
}

void UsbHost::sendLineCoding() {
  const LineCoding& c = lineCoding_;
  Request r{0x21, SET_LINE_CODING, 0, info_.commInterface, 7,
            {static_cast<uint8_t>(c.baud), static_cast<uint8_t>(c.baud >> 8), static_cast<uint8_t>(c.baud >> 16),
             static_cast<uint8_t>(c.baud >> 24), c.stopBits, c.parity, c.dataBits}};
  control(r, guarded([this](const Result& res) {
            if (!res.ok) lastError_ = failure("SET_LINE_CODING", res);
          }));
}

void UsbHost::setLineCoding(const LineCoding& coding) {
  if (coding == lineCoding_) return;
  lineCoding_ = coding;
  if (portOpen_ || opening_) sendLineCoding();
}

void UsbHost::write(const std::string& bytes) {
  outQueue_.insert(outQueue_.end(), bytes.begin(), bytes.end());
  wakeBus();
}

void UsbHost::setReading(bool reading) {
  reading_ = reading;
  if (reading) wakeBus();
}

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
    case UsbHandshake::NoResponse:
      ++stats_.noResponses;
      if (++bulkIn_.errors == kMaxErrors) record("bulk IN: the device does not answer");
      bulkIn_.readyAt = frameStart_ + kMs;
      return silentNs();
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
    received_.append(data.begin(), data.end());
    if (onReceive_) onReceive_(reinterpret_cast<const char*>(data.data()), data.size());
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
    case UsbHandshake::NoResponse:
      ++stats_.noResponses;
      if (++bulkOut_.errors == kMaxErrors) record("bulk OUT: the device does not answer");
      bulkOut_.readyAt = frameStart_ + kMs;
      return silentNs();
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
