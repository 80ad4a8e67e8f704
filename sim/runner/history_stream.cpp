#include "history_stream.h"

#include <algorithm>
#include <cstdio>

namespace sim {

namespace {

int32_t le32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return static_cast<int32_t>(v);
}

// Angle units (1/65536 turn) to degrees.
double degrees(int64_t units) { return static_cast<double>(units) * 360.0 / 65536.0; }

}  // namespace

void UsbStreamSplitter::feed(const std::string& bytes, Nanos now, std::string& text, std::vector<Record>& records) {
  pending_ += bytes;
  size_t from = 0;
  for (;;) {
    size_t marker = std::string::npos;
    for (size_t i = from + kPacketBytes - 2; i + 1 < pending_.size(); ++i) {
      if (static_cast<uint8_t>(pending_[i]) == 0xAA && static_cast<uint8_t>(pending_[i + 1]) == 0x14) {
        marker = i;
        break;
      }
    }
    if (marker == std::string::npos) break;
    const size_t start = marker + 2 - kPacketBytes;
    text.append(pending_, from, start - from);
    const char* p = pending_.data() + start;
    records.push_back(Record{le32(p), le32(p + 4), le32(p + 8), le32(p + 12), le32(p + 16)});
    lastPacket_ = now;
    sawPacket_ = true;
    from = marker + 2;
  }
  pending_.erase(0, from);
  // Without packets flowing, everything is text; with them, keep a possible packet's start.
  const bool flowing = sawPacket_ && now - lastPacket_ < kQuiet;
  const size_t keep = flowing ? std::min(pending_.size(), kPacketBytes - 1) : 0;
  text.append(pending_, 0, pending_.size() - keep);
  pending_.erase(0, pending_.size() - keep);
}

void UsbStreamSplitter::flushIfQuiet(Nanos now, std::string& text) {
  if (pending_.empty() || (sawPacket_ && now - lastPacket_ < kQuiet)) return;
  text += pending_;
  pending_.clear();
}

HistoryFile::HistoryFile(std::ostream& out) : out_(out) { out_ << kHeader << "\n"; }

void HistoryFile::received(Nanos at, const char* data, size_t size) {
  splitter_.feed(std::string(data, size), at, text_, records_);
  text_.clear();
  char line[192];
  for (const UsbStreamSplitter::Record& r : records_) {
    // The following error as the firmware would take it: both locations cut to 32 bits.
    const int32_t error = static_cast<int32_t>(static_cast<uint32_t>(r.desiredLoc) - static_cast<uint32_t>(r.actualLoc));
    std::snprintf(line, sizeof(line), "%.9f,%u,%d,%d,%d,%d,%.4f,%.4f,%.4f,%.4f\n", static_cast<double>(at) / 1e9,
                  static_cast<unsigned>(static_cast<uint32_t>(r.microSecs)), r.desiredLoc, r.actualLoc, r.angle, r.ma,
                  degrees(r.desiredLoc), degrees(r.actualLoc), degrees(error), degrees(r.angle));
    out_ << line;
    ++rows_;
  }
  records_.clear();
}

bool HistoryFile::finish() {
  out_.flush();
  return static_cast<bool>(out_);
}

}  // namespace sim
