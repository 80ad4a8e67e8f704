// The PC at the other end of the USB cable: a full-speed host port with a CDC-ACM serial
// driver, modelled on what Linux does (USB 2.0 chapters 8 and 9; CDC 1.20 and PSTN 1.20 for
// the class requests; Linux's hub and cdc-acm drivers for order and timing).
//
// It notices the device's D+ pull-up, debounces for 100 ms, resets the bus and enumerates:
// GET_DESCRIPTOR(device, 64) at address 0, a second reset, SET_ADDRESS, the full device and
// configuration descriptors and the strings, each checked field by field, then
// SET_CONFIGURATION. A device it cannot accept is retried twice and then given up with a
// message. When a client (terminal program) holds the port open it sends SET_LINE_CODING and
// SET_CONTROL_LINE_STATE with DTR and RTS, polls the bulk IN endpoint and the notification
// endpoint, and sends what the client writes over bulk OUT; closing drains the output first
// and then drops DTR and RTS.
//
// Bus timing: 1 ms frames starting with a start-of-frame packet, transactions costed at
// 12 Mbit/s, a NAKed pipe retried at most twice more in the same frame, a STALLed bulk pipe
// cleared with CLEAR_FEATURE(ENDPOINT_HALT), a control transfer given up after 5 s.
//
// One class in four files: usb_host.cpp (cable, connection, bus resets, log),
// usb_host_enumeration.cpp (enumeration and the descriptor checks), usb_host_cdc.cpp (the
// CDC-ACM client), usb_host_frames.cpp (the frame scheduler and the pipes).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "../chip/chip.h"
#include "../chip/pinmux.h"
#include "../chip/scheduler.h"
#include "../chip/usb_device.h"
#include "received_text.h"

namespace sim {

class UsbHost {
 public:
  struct LineCoding {
    uint32_t baud = 115200;
    uint8_t stopBits = 0;  // 0: 1, 1: 1.5, 2: 2
    uint8_t parity = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
    uint8_t dataBits = 8;
    bool operator==(const LineCoding& o) const {
      return baud == o.baud && stopBits == o.stopBits && parity == o.parity && dataBits == o.dataBits;
    }
    bool operator!=(const LineCoding& o) const { return !(*this == o); }
  };

  // A control request as the setup packet carries it; `data` is the OUT data stage.
  struct Request {
    uint8_t requestType = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;
    std::vector<uint8_t> data;
  };
  struct Result {
    bool ok = false;
    bool stalled = false;       // the device refused the request
    std::vector<uint8_t> data;  // the IN data stage
    std::string error;          // why it failed, when !ok
  };
  using Done = std::function<void(const Result&)>;

  enum class State { Detached, Connecting, Enumerating, Configured, Failed };

  // What enumeration learned about the device and its serial function.
  struct DeviceInfo {
    uint16_t bcdUsb = 0, vendorId = 0, productId = 0, bcdDevice = 0;
    uint8_t deviceClass = 0, maxPacket0 = 0, numConfigurations = 0;
    std::string manufacturer, product, serialNumber;
    uint8_t configurationValue = 0;
    bool selfPowered = false, remoteWakeup = false;
    unsigned maxPowerMa = 0;
    uint8_t commInterface = 0, dataInterface = 0, acmCapabilities = 0;
    uint8_t bulkIn = 0, bulkOut = 0, notify = 0;  // endpoint addresses
    uint16_t bulkInSize = 0, bulkOutSize = 0, notifySize = 0;
    uint8_t notifyIntervalMs = 0;
  };

  struct Stats {
    uint64_t frames = 0, naks = 0, stalls = 0, noResponses = 0, toggleDrops = 0;
    uint64_t inPackets = 0, outPackets = 0, bytesIn = 0, bytesOut = 0, enumerations = 0, clearedHalts = 0;
  };

  // Timing a PC keeps (USB 2.0 7.1.7.3, 9.2.6.3; Linux hub driver).
  static constexpr Nanos kDebounce = 100 * kMs;
  static constexpr Nanos kResetTime = 10 * kMs;
  static constexpr Nanos kResetRecovery = 10 * kMs;
  static constexpr Nanos kSetAddressRecovery = 2 * kMs;
  static constexpr Nanos kControlTimeout = 5 * kSec;
  static constexpr Nanos kCloseDrainTimeout = 30 * kSec;
  static constexpr unsigned kAttempts = 3;

  UsbHost(Chip& chip, UsbBusDevice& device, PinId vbusSense);
  ~UsbHost();
  UsbHost(const UsbHost&) = delete;
  UsbHost& operator=(const UsbHost&) = delete;

  // ---- the cable ----
  void plug(bool connected);
  bool plugged() const { return plugged_; }

  // ---- the serial port as a terminal program uses it ----
  // The client holds the port open (DTR and RTS follow) or closes it.
  void setPortOpen(bool open);
  bool portWanted() const { return portWanted_; }
  // The driver has opened the port on the device (line coding and control lines sent).
  bool portOpen() const { return portOpen_; }
  void setLineCoding(const LineCoding& coding);
  const LineCoding& lineCoding() const { return lineCoding_; }
  // Bytes to the device; they wait for the port to open and for the device to take them.
  void write(const std::string& bytes);
  size_t unsent() const { return outQueue_.size(); }
  // What the device sent while the port was open, in order, as far back as it is kept: the
  // newest ReceivedText::kDefaultLimit bytes at least.
  const std::string& received() const { return received_.kept(); }
  const ReceivedText& receivedText() const { return received_; }
  void onReceive(std::function<void(const char* data, size_t size)> fn) { onReceive_ = std::move(fn); }
  // Watches what the device sends without being its reader (an observer such as a history
  // file): each bulk IN packet's data, with the virtual time its transaction ended.
  void watchReceive(std::function<void(Nanos at, const char* data, size_t size)> fn) {
    watchers_.push_back(std::move(fn));
  }
  // false: the client stops reading and the driver stops asking the device for data.
  void setReading(bool reading);
  bool reading() const { return reading_; }

  // ---- state ----
  State state() const { return state_; }
  bool configured() const { return state_ == State::Configured; }
  const DeviceInfo& device() const { return info_; }
  uint8_t address() const { return address_; }
  const std::string& lastError() const { return lastError_; }
  // One line per control request and bus event, oldest first.
  const std::vector<std::string>& log() const { return log_; }
  const Stats& stats() const { return stats_; }
  // Where a device the host gave up on is reported.
  std::function<void(const std::string&)> notice;

  // Issues a control request to the device at its current address (for tests).
  void control(const Request& request, Done done);

 private:
  enum class Stage { Setup, DataIn, DataOut, StatusIn, StatusOut };
  struct Transfer {
    Request req;
    Done done;
    Stage stage = Stage::Setup;
    size_t offset = 0;
    std::vector<uint8_t> in;
    bool toggle = false;
    unsigned errors = 0;
    Nanos deadline = 0;
  };
  struct Pipe {
    Nanos readyAt = 0;
    unsigned naks = 0;   // this frame
    unsigned errors = 0;  // in a row
    bool toggle = false;
    bool halted = false;  // STALL seen, CLEAR_FEATURE pending
  };

  void connectionChanged();
  void disconnect();
  void after(Nanos delay, std::function<void()> step);
  Done guarded(std::function<void(const Result&)> fn);
  void enumerate(unsigned attempt);
  void enumSetAddress();
  void enumDevice();
  void enumConfiguration();
  void enumStrings();
  void readNextString(uint16_t lang);
  void enumSetConfiguration();
  void enumFailed(const std::string& why);
  void busReset(std::function<void()> next);
  void startFrames();
  void stopFrames();
  void frame(Nanos t);
  void busSlot(Nanos t);
  void wakeBus();
  Nanos runControl(Nanos t);
  Nanos runBulkIn(Nanos t);
  Nanos runBulkOut(Nanos t);
  Nanos runNotify(Nanos t);
  void backOff(Pipe& p, Nanos t, Nanos used);
  Nanos unanswered(Pipe& p, const char* pipeName);
  void finishControl(Result r);
  void clearHalt(uint8_t endpointAddress, Pipe& pipe);
  void record(const std::string& line);
  void openPort();
  void closePortNow();
  void sendLineCoding();
  bool acceptDeviceDescriptor(const std::vector<uint8_t>& d, std::string& why);
  bool acceptConfiguration(const std::vector<uint8_t>& d, std::string& why);
  bool acceptString(const std::vector<uint8_t>& d, std::string& text, std::string& why);

  Chip& chip_;
  UsbBusDevice& dev_;
  PinId vbus_;
  bool plugged_ = false;
  bool connected_ = false;
  State state_ = State::Detached;
  uint64_t generation_ = 0;  // bumped on every disconnect: stale continuations see it
  unsigned attempt_ = 0;
  std::deque<std::pair<uint8_t, std::string*>> stringIndices_;  // strings still to read
  uint8_t address_ = 0;
  uint8_t nextAddress_ = 1;
  DeviceInfo info_;
  std::string lastError_;
  std::vector<std::string> log_;
  Stats stats_;

  bool running_ = false;  // frames on the bus
  uint16_t frameNumber_ = 0;
  Nanos frameStart_ = 0;
  bool notifyPolled_ = false;
  bool preferOut_ = false;
  std::deque<Transfer> control_;
  Pipe ep0_, bulkIn_, bulkOut_, notify_;

  bool portWanted_ = true;
  bool portOpen_ = false;
  bool opening_ = false;
  bool closing_ = false;
  Nanos closeDeadline_ = 0;
  LineCoding lineCoding_;
  bool reading_ = true;
  std::deque<uint8_t> outQueue_;
  ReceivedText received_;
  std::function<void(const char*, size_t)> onReceive_;
  std::vector<std::function<void(Nanos, const char*, size_t)>> watchers_;

  Timer frameTimer_;
  Timer busTimer_;
  Timer stepTimer_;
  std::function<void()> step_;
  bool inStep_ = false;  // a step is running, due at stepDue_
  Nanos stepDue_ = 0;
};

const char* usbHostStateName(UsbHost::State s);

}  // namespace sim
