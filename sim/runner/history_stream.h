// The firmware's binary history stream (the `data` command) as it arrives on the USB serial
// port: the splitter that tells its packets from terminal text (the dashboard and --history
// both use it), and the CSV file --history writes, a row per packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "../chip/sim_time.h"

namespace sim {

// Splits the USB serial port's output into terminal text and the firmware's history packets
// (22 bytes: five little-endian int32, then 0xAA 0x14). A packet is known by its trailing
// marker, so up to 21 bytes are held back while packets are flowing; when none has come for a
// while the held bytes are text after all.
class UsbStreamSplitter {
 public:
  struct Record {
    int32_t microSecs, desiredLoc, actualLoc, angle, ma;
  };
  static constexpr size_t kPacketBytes = 22;

  // Takes newly received bytes at virtual time `now`; appends terminal text to `text` and
  // decoded packets to `records`.
  void feed(const std::string& bytes, Nanos now, std::string& text, std::vector<Record>& records);
  // Hands over held-back bytes as text once packets have stopped for `quiet`.
  void flushIfQuiet(Nanos now, std::string& text);

  static constexpr Nanos kQuiet = 200 * kMs;

 private:
  std::string pending_;
  Nanos lastPacket_ = 0;
  bool sawPacket_ = false;
};

// --history FILE.csv: a header, then a row for every history packet the firmware sends on USB,
// stamped with the virtual time its USB transaction ended. The packet's fields as it holds
// them (micros() in microseconds; locations and the field angle in angle units of 1/65536
// turn, cut to 32 bits; the current in mA), then the locations in degrees.
class HistoryFile {
 public:
  static constexpr const char* kHeader =
      "time_s,micros_us,desired_loc,actual_loc,angle,current_ma,desired_deg,actual_deg,error_deg,field_deg";

  explicit HistoryFile(std::ostream& out);
  HistoryFile(const HistoryFile&) = delete;
  HistoryFile& operator=(const HistoryFile&) = delete;

  // Bytes the device sent, as they arrived at virtual time `at`.
  void received(Nanos at, const char* data, size_t size);
  // Flushes the rows; false when the file could not take all of them.
  bool finish();
  uint64_t rows() const { return rows_; }

 private:
  std::ostream& out_;
  UsbStreamSplitter splitter_;
  std::string text_;  // the terminal text between packets, not kept
  std::vector<UsbStreamSplitter::Record> records_;
  uint64_t rows_ = 0;
};

}  // namespace sim
