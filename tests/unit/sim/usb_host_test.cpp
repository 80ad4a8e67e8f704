// The PC model against a scripted CDC device (no firmware, no controller model): what it asks
// in which order and when, which devices it refuses and why, and how it treats the bulk pipes.
#include "world/usb_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "chip/chip.h"

namespace sim {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes deviceDescriptor() {
  return {18, 1, 0x00, 0x02, 0x02, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0x00, 0x01, 1, 2, 0, 1};
}

Bytes configDescriptor() {
  return {9, 2, 67, 0, 2, 1, 0, 0x80, 50,
          9, 4, 0, 0, 1, 2, 2, 0, 0,
          5, 0x24, 0, 0x10, 0x01,
          5, 0x24, 1, 0, 1,
          4, 0x24, 2, 2,
          5, 0x24, 6, 0, 1,
          7, 5, 0x83, 3, 16, 0, 16,
          9, 4, 1, 0, 2, 0x0A, 0, 0, 0,
          7, 5, 0x02, 2, 64, 0, 0,
          7, 5, 0x81, 2, 64, 0, 0};
}

Bytes stringDescriptor(const std::string& s) {
  Bytes d{static_cast<uint8_t>(2 + 2 * s.size()), 3};
  for (char c : s) {
    d.push_back(static_cast<uint8_t>(c));
    d.push_back(0);
  }
  return d;
}

// Chapter 9 and the CDC requests from tables; bulk IN from a queue of packets.
class ScriptedDevice : public UsbBusDevice {
 public:
  struct InPacket {
    Bytes data;
    bool data1;
  };

  Bytes device = deviceDescriptor();
  Bytes config = configDescriptor();
  std::map<uint8_t, Bytes> strings = {{0, {4, 3, 0x09, 0x04}}, {1, stringDescriptor("Acme")}, {2, stringDescriptor("Widget")}};
  std::vector<std::string> requests;  // in arrival order
  std::vector<Nanos> requestTimes;
  unsigned resets = 0;
  std::deque<InPacket> bulkIn;
  unsigned bulkInPolls = 0;
  bool stallBulkInOnce = false;
  bool bulkInToggle = false;
  std::string bulkOut;
  Nanos nakOutUntil = 0;
  bool nakControlData = false;
  std::vector<std::pair<Nanos, std::string>> events;  // bulk OUT data and line changes, timed

  explicit ScriptedDevice(Chip& chip) : chip_(chip) {}

  bool pullUp() const override { return attached_; }
  void onPullUpChange(std::function<void()> fn) override { listener_ = std::move(fn); }
  void busReset(bool active) override {
    if (active) return;
    ++resets;
    address_ = 0;
  }
  void startOfFrame(uint16_t) override {}

  UsbHandshake setup(uint8_t address, uint8_t endpoint, const uint8_t p[8]) override {
    if (address != address_ || endpoint != 0) return UsbHandshake::NoResponse;
    const uint8_t type = p[0], req = p[1];
    const uint16_t value = static_cast<uint16_t>(p[2] | p[3] << 8), index = static_cast<uint16_t>(p[4] | p[5] << 8);
    const uint16_t length = static_cast<uint16_t>(p[6] | p[7] << 8);
    packets_.clear();
    stalled_ = false;
    outData_.clear();
    outExpected_ = type & 0x80 ? 0 : length;
    lastRequest_ = {type, req, value, index};
    toggle_ = true;
    std::string name = std::to_string(type) + "/" + std::to_string(req) + "/" + std::to_string(value);
    if (req == 6) name = "GET_DESCRIPTOR " + std::to_string(value >> 8) + "." + std::to_string(value & 0xFF) + " " + std::to_string(length);
    if (req == 5 && type == 0) name = "SET_ADDRESS " + std::to_string(value);
    if (req == 9 && type == 0) name = "SET_CONFIGURATION " + std::to_string(value);
    if (req == 0x20 && type == 0x21) name = "SET_LINE_CODING";
    if (req == 0x22 && type == 0x21) name = "SET_CONTROL_LINE_STATE " + std::to_string(value);
    if (req == 1 && type == 2) name = "CLEAR_FEATURE " + std::to_string(value) + " " + std::to_string(index);
    requests.push_back(name);
    requestTimes.push_back(chip_.now());
    if (type == 0x80 && req == 6) {
      const Bytes* d = nullptr;
      if ((value >> 8) == 1) d = &device;
      if ((value >> 8) == 2) d = &config;
      if ((value >> 8) == 3 && strings.count(value & 0xFF)) d = &strings[value & 0xFF];
      if (d == nullptr) {
        stalled_ = true;
        return UsbHandshake::Ack;
      }
      Bytes reply(d->begin(), d->begin() + std::min<size_t>(d->size(), length));
      for (size_t at = 0; at < reply.size(); at += 64) {
        packets_.emplace_back(reply.begin() + at, reply.begin() + std::min(reply.size(), at + 64));
      }
      if (reply.empty() || (reply.size() < length && reply.size() % 64 == 0)) packets_.emplace_back();
    } else if (type & 0x80) {
      stalled_ = true;
    }
    if (type == 0x02 && req == 1 && index == 0x81) bulkInToggle = false;
    if (type == 0x21 && req == 0x22) events.emplace_back(chip_.now(), "lines " + std::to_string(value));
    return UsbHandshake::Ack;
  }

  UsbHandshake in(uint8_t address, uint8_t endpoint, Bytes& data, bool& data1) override {
    if (address != address_) return UsbHandshake::NoResponse;
    if (endpoint == 1) {
      ++bulkInPolls;
      if (stallBulkInOnce) {
        stallBulkInOnce = false;
        return UsbHandshake::Stall;
      }
      if (bulkIn.empty()) return UsbHandshake::Nak;
      data = bulkIn.front().data;
      data1 = bulkIn.front().data1;
      bulkIn.pop_front();
      return UsbHandshake::Ack;
    }
    if (endpoint != 0) return UsbHandshake::Nak;  // the notification endpoint: nothing to say
    if (stalled_) return UsbHandshake::Stall;
    if (nakControlData) return UsbHandshake::Nak;
    data1 = toggle_;
    toggle_ = !toggle_;
    if (!packets_.empty()) {
      data = packets_.front();
      packets_.pop_front();
    } else {
      data.clear();  // the status stage of a control write
      finishWrite();
    }
    return UsbHandshake::Ack;
  }

  UsbHandshake out(uint8_t address, uint8_t endpoint, bool, const uint8_t* data, size_t size) override {
    if (address != address_) return UsbHandshake::NoResponse;
    if (endpoint == 2) {
      if (chip_.now() < nakOutUntil) return UsbHandshake::Nak;
      bulkOut.append(reinterpret_cast<const char*>(data), size);
      events.emplace_back(chip_.now(), "out " + std::to_string(size));
      return UsbHandshake::Ack;
    }
    if (stalled_) return UsbHandshake::Stall;
    outData_.insert(outData_.end(), data, data + size);
    return UsbHandshake::Ack;
  }

  void setAttached(bool a) {
    attached_ = a;
    if (listener_) listener_();
  }

 private:
  void finishWrite() {
    const auto& [type, req, value, index] = lastRequest_;
    (void)index;
    if (type == 0 && req == 5) address_ = static_cast<uint8_t>(value);
  }

  Chip& chip_;
  bool attached_ = true;
  uint8_t address_ = 0;
  std::function<void()> listener_;
  std::deque<Bytes> packets_;
  bool stalled_ = false, toggle_ = true;
  Bytes outData_;
  size_t outExpected_ = 0;
  std::tuple<uint8_t, uint8_t, uint16_t, uint16_t> lastRequest_{};
};

class UsbHostModel : public ::testing::Test {
 protected:
  void run(Nanos dt) { chip.advanceIdle(chip.now() + dt); }

  Chip chip;
  ScriptedDevice dev{chip};
  UsbHost host{chip, dev, pinId(0, 13)};
};

TEST_F(UsbHostModel, EnumeratesInLinuxOrderWithItsDelaysAndOpensThePort) {
  host.plug(true);
  run(500 * kMs);
  ASSERT_TRUE(host.configured()) << host.lastError();
  const std::vector<std::string> expected = {
      "GET_DESCRIPTOR 1.0 64", "SET_ADDRESS 1",     "GET_DESCRIPTOR 1.0 18", "GET_DESCRIPTOR 2.0 9",
      "GET_DESCRIPTOR 2.0 67", "GET_DESCRIPTOR 3.0 255", "GET_DESCRIPTOR 3.1 255", "GET_DESCRIPTOR 3.2 255",
      "SET_CONFIGURATION 1",   "SET_LINE_CODING",   "SET_CONTROL_LINE_STATE 3"};
  EXPECT_EQ(dev.requests, expected);
  // Debounce and reset before the first request; a second reset before SET_ADDRESS; the
  // set-address recovery time before the device is asked anything at its new address.
  EXPECT_GE(dev.requestTimes[0], UsbHost::kDebounce + UsbHost::kResetTime + UsbHost::kResetRecovery);
  EXPECT_EQ(dev.resets, 2u);
  EXPECT_GE(dev.requestTimes[2] - dev.requestTimes[1], UsbHost::kSetAddressRecovery);
  const auto& info = host.device();
  EXPECT_EQ(info.vendorId, 0x1234);
  EXPECT_EQ(info.productId, 0x5678);
  EXPECT_EQ(info.manufacturer, "Acme");
  EXPECT_EQ(info.product, "Widget");
  EXPECT_EQ(info.bulkIn, 0x81);
  EXPECT_EQ(info.bulkOut, 0x02);
  EXPECT_EQ(info.notify, 0x83);
  EXPECT_EQ(info.maxPowerMa, 100u);
  EXPECT_TRUE(host.portOpen());
}

TEST_F(UsbHostModel, RefusesABrokenDeviceWithTheReasonAfterThreeAttempts) {
  const struct {
    const char* what;
    std::function<void(ScriptedDevice&)> breakIt;
    const char* reason;
  } cases[] = {
      {"ep0 size", [](ScriptedDevice& d) { d.device[7] = 7; }, "bMaxPacketSize0 7"},
      {"no configurations", [](ScriptedDevice& d) { d.device[17] = 0; }, "bNumConfigurations is 0"},
      {"total length", [](ScriptedDevice& d) { d.config[2] = 70; }, "wTotalLength is 70 but 67 bytes came"},
      {"interfaces", [](ScriptedDevice& d) { d.config[4] = 3; }, "bNumInterfaces is 3"},
      {"union", [](ScriptedDevice& d) { d.config[36] = 2; }, "not a CDC data interface"},
      {"bulk size", [](ScriptedDevice& d) { d.config[57] = 100; }, "wMaxPacketSize 100"},
      {"endpoint count", [](ScriptedDevice& d) { d.config[13] = 2; }, "declares 2 endpoints and has 1"},
      {"descriptor length", [](ScriptedDevice& d) { d.config[53] = 30; }, "runs past"},
      {"string length", [](ScriptedDevice& d) { d.strings[2][0] = 9; }, "string 2"},
      {"power", [](ScriptedDevice& d) { d.config[8] = 255; }, "510 mA"},
  };
  for (const auto& c : cases) {
    Chip chip;
    ScriptedDevice dev(chip);
    c.breakIt(dev);
    UsbHost host(chip, dev, pinId(0, 13));
    std::vector<std::string> notices;
    host.notice = [&](const std::string& s) { notices.push_back(s); };
    host.plug(true);
    chip.advanceIdle(2 * kSec);
    EXPECT_EQ(host.state(), UsbHost::State::Failed) << c.what;
    EXPECT_NE(host.lastError().find(c.reason), std::string::npos) << c.what << ": " << host.lastError();
    ASSERT_EQ(notices.size(), 1u) << c.what;
    EXPECT_NE(notices[0].find(c.reason), std::string::npos) << notices[0];
    EXPECT_EQ(host.stats().enumerations, UsbHost::kAttempts) << c.what;
  }
}

TEST_F(UsbHostModel, ARepeatedBulkPacketIsDroppedAndAStallIsClearedWithoutLosingData) {
  host.plug(true);
  run(500 * kMs);
  ASSERT_TRUE(host.portOpen());
  auto packet = [](const char* s, bool data1) { return ScriptedDevice::InPacket{Bytes(s, s + std::strlen(s)), data1}; };
  dev.bulkIn = {packet("abc", false), packet("abc", false), packet("def", true)};
  run(5 * kMs);
  EXPECT_EQ(host.received(), "abcdef");
  EXPECT_EQ(host.stats().toggleDrops, 1u);

  dev.stallBulkInOnce = true;
  run(5 * kMs);
  dev.bulkIn = {packet("ghi", false)};  // the halt was cleared: the toggle starts again at DATA0
  run(5 * kMs);
  EXPECT_EQ(dev.requests.back(), "CLEAR_FEATURE 0 129");
  EXPECT_EQ(host.received(), "abcdefghi");
  EXPECT_EQ(host.stats().clearedHalts, 1u);
}

TEST_F(UsbHostModel, PollsBulkInOnlyWhileThePortIsOpenAndTheClientReads) {
  host.setPortOpen(false);
  host.plug(true);
  run(500 * kMs);
  ASSERT_TRUE(host.configured());
  EXPECT_EQ(dev.bulkInPolls, 0u);
  host.setPortOpen(true);
  run(10 * kMs);
  ASSERT_TRUE(host.portOpen());
  const unsigned open = dev.bulkInPolls;
  EXPECT_GE(open, 9u) << "at least once a frame";
  EXPECT_LE(open, 10u * 3) << "a NAKed pipe is retried at most twice more in a frame";
  host.setReading(false);
  run(1 * kMs);
  const unsigned paused = dev.bulkInPolls;
  run(10 * kMs);
  EXPECT_EQ(dev.bulkInPolls, paused);
}

TEST_F(UsbHostModel, ClosingThePortDrainsTheOutputBeforeDroppingTheLines) {
  host.plug(true);
  run(500 * kMs);
  ASSERT_TRUE(host.portOpen());
  dev.nakOutUntil = chip.now() + 50 * kMs;
  host.write(std::string(500, 'x'));
  host.setPortOpen(false);
  run(100 * kMs);
  EXPECT_EQ(dev.bulkOut, std::string(500, 'x'));
  ASSERT_FALSE(dev.events.empty());
  EXPECT_EQ(dev.events.back().second, "lines 0") << "DTR and RTS drop after the last byte went out";
  EXPECT_GE(dev.events.back().first, dev.nakOutUntil);
  EXPECT_FALSE(host.portOpen());
}

TEST_F(UsbHostModel, AControlRequestTheDeviceNeverAnswersFailsAfterFiveSeconds) {
  host.plug(true);
  run(500 * kMs);
  ASSERT_TRUE(host.configured());
  dev.nakControlData = true;
  UsbHost::Result result;
  bool done = false;
  const Nanos start = chip.now();
  Nanos finished = 0;
  host.control({0x80, 6, 0x0100, 0, 18, {}}, [&](const UsbHost::Result& r) {
    result = r;
    done = true;
    finished = chip.now();
  });
  run(6 * kSec);
  ASSERT_TRUE(done);
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.error.find("5 s"), std::string::npos) << result.error;
  EXPECT_GE(finished - start, UsbHost::kControlTimeout);
  EXPECT_LT(finished - start, UsbHost::kControlTimeout + 2 * kMs);
}

TEST_F(UsbHostModel, ADeviceThatGoesAwayEndsItsRequestsAndIsEnumeratedAfreshWhenItReturns) {
  host.plug(true);
  run(500 * kMs);
  ASSERT_TRUE(host.configured());
  const uint8_t first = host.address();
  dev.nakControlData = true;
  std::string error;
  host.control({0x80, 6, 0x0100, 0, 18, {}}, [&](const UsbHost::Result& r) { error = r.error; });
  run(2 * kMs);
  dev.setAttached(false);
  EXPECT_EQ(host.state(), UsbHost::State::Detached);
  EXPECT_NE(error.find("disconnected"), std::string::npos) << error;
  dev.nakControlData = false;
  dev.setAttached(true);
  run(500 * kMs);
  EXPECT_TRUE(host.configured());
  EXPECT_TRUE(host.portOpen());
  EXPECT_NE(host.address(), first) << "a new enumeration takes the next address";
}

}  // namespace
}  // namespace sim
