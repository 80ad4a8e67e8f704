#include "ssd1306.h"

#include <png.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace sim {

namespace {
std::string hex2(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%02X", v & 0xFFu);
  return b;
}

// Arguments that follow each multi-byte command (datasheet table 9-1).
unsigned argumentsOf(uint8_t c) {
  switch (c) {
    case 0x81: case 0x8D: case 0x20: case 0xA8: case 0xD3: case 0xD5: case 0xD9: case 0xDA: case 0xDB: return 1;
    case 0x21: case 0x22: case 0xA3: return 2;
    case 0x29: case 0x2A: return 5;
    case 0x26: case 0x27: return 6;
    default: return 0;
  }
}

// The address pointer of horizontal and vertical addressing: one on along its axis of the
// window; past the axis's end, back to its start and one on along the other axis (which wraps
// the same way).
void stepInWindow(unsigned& along, unsigned alongStart, unsigned alongEnd, unsigned& across, unsigned acrossStart,
                  unsigned acrossEnd) {
  if (along < alongEnd) {
    ++along;
    return;
  }
  along = alongStart;
  across = across >= acrossEnd ? acrossStart : across + 1;
}
}  // namespace

Ssd1306::Ssd1306(uint8_t address) : address_(address) { powerOnReset(); }

Ssd1306::~Ssd1306() {
  if (bus_) bus_->detach(*this);
}

void Ssd1306::attachTo(I2cBus& bus) {
  bus_ = &bus;
  bus.attach(*this);
}

void Ssd1306::setPowered(bool powered) {
  if (powered == powered_) return;
  powered_ = powered;
  if (powered) powerOnReset();
  selected_ = false;
  holdingSda_ = false;
  if (bus_) bus_->linesChanged();
}

// The reset values of chapter 9 (PowerOnState); the RAM comes up holding whatever its cells
// settled to.
void Ssd1306::powerOnReset() {
  uint32_t x = 0x2545F491u;
  for (auto& b : ram_) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  st_ = PowerOnState{};
}

// ---- faults ---------------------------------------------------------------------------------

void Ssd1306::nackAfter(uint64_t bytes) {
  nackArmed_ = true;
  nackIn_ = bytes;
  if (bytes == 0) nacking_ = true;
}

void Ssd1306::holdSdaAfter(uint64_t bytes) {
  holdArmed_ = true;
  holdIn_ = bytes;
  if (bytes == 0 && !holdingSda_) {
    holdingSda_ = true;
    if (bus_) bus_->linesChanged();
  }
}

void Ssd1306::clearFaults() {
  nackArmed_ = holdArmed_ = nacking_ = false;
  if (holdingSda_) {
    holdingSda_ = false;
    if (bus_) bus_->linesChanged();
  }
}

// Counts a byte against the armed faults; true when this byte is to be refused.
bool Ssd1306::faultCountdown() {
  if (nackArmed_ && !nacking_) {
    if (nackIn_ == 0) nacking_ = true;
    else --nackIn_;
  }
  if (holdArmed_ && !holdingSda_) {
    if (holdIn_ <= 1) {
      holdingSda_ = true;
      if (bus_) bus_->linesChanged();
    } else {
      --holdIn_;
    }
  }
  return nacking_;
}

// ---- I2C ------------------------------------------------------------------------------------

bool Ssd1306::addressed(uint8_t address, bool read) {
  selected_ = powered_ && address == address_ && !nacking_;
  reading_ = read;
  st_.expectControl = selected_ && !read;
  st_.continuation = false;
  return selected_;
}

bool Ssd1306::written(uint8_t byte) {
  if (!selected_ || reading_) return false;
  if (faultCountdown()) return false;
  if (st_.expectControl) {
    // Co D/C# 0 0 0 0 0 0
    if (byte & 0x3Fu) protocolError("control byte " + hex2(byte) + " with its six low bits not 0");
    st_.continuation = (byte & 0x80u) != 0;
    st_.dataMode = (byte & 0x40u) != 0;
    st_.expectControl = false;
    return true;
  }
  if (st_.dataMode) data(byte);
  else command(byte);
  // With Co set one byte follows each control byte, then another control byte.
  if (st_.continuation) st_.expectControl = true;
  return true;
}

// In I2C mode a read returns the status byte: D6 is 1 while the display is off.
uint8_t Ssd1306::sendByte() {
  if (!selected_ || !reading_) return 0xFF;
  return st_.displayOn ? 0x00 : 0x40;
}

void Ssd1306::stopped() {
  selected_ = false;
  st_.expectControl = false;
}

void Ssd1306::protocolError(const std::string& what) {
  ++protocolErrors_;
  lastError_ = what;
}

// ---- commands -------------------------------------------------------------------------------

void Ssd1306::command(uint8_t byte) {
  if (st_.cmdNeeded > 0) {
    cmd_[st_.cmdLen++] = byte;
    if (--st_.cmdNeeded == 0) runCommand();
    return;
  }
  cmd_[0] = byte;
  st_.cmdLen = 1;
  st_.cmdNeeded = argumentsOf(byte);
  if (st_.cmdNeeded == 0) runCommand();
}

void Ssd1306::runCommand() {
  const uint8_t c = cmd_[0];
  ++commands_;
  if (c <= 0x0F) {  // page mode: lower nibble of the column start
    st_.col = st_.pageModeColStart = (st_.col & 0x70u) | (c & 0x0Fu);
    return;
  }
  if (c <= 0x1F) {  // page mode: upper three bits of the column start
    st_.col = st_.pageModeColStart = (st_.col & 0x0Fu) | ((c & 0x07u) << 4);
    return;
  }
  if (c >= 0x40 && c <= 0x7F) {
    st_.startLine = c & 0x3Fu;
    return;
  }
  if (c >= 0xB0 && c <= 0xB7) {
    st_.page = c & 0x07u;
    return;
  }
  switch (c) {
    case 0x20:
      if ((cmd_[1] & 3u) == 3) protocolError("addressing mode 3 is invalid");
      else st_.mode = cmd_[1] & 3u;
      return;
    case 0x21:
      st_.colStart = cmd_[1] & 0x7Fu;
      st_.colEnd = cmd_[2] & 0x7Fu;
      st_.col = st_.colStart;
      return;
    case 0x22:
      st_.pageStart = cmd_[1] & 0x07u;
      st_.pageEnd = cmd_[2] & 0x07u;
      st_.page = st_.pageStart;
      return;
    case 0x81: st_.contrast = cmd_[1]; return;
    case 0x8D:
      if ((cmd_[1] & ~0x04u) != 0x10u) protocolError("charge pump setting " + hex2(cmd_[1]) + " (0x10 off, 0x14 on)");
      st_.chargePump = (cmd_[1] & 0x04u) != 0;
      return;
    case 0xA0: case 0xA1: st_.segRemap = c & 1u; return;
    case 0xA4: case 0xA5: st_.entireOn = c & 1u; return;
    case 0xA6: case 0xA7: st_.inverse = c & 1u; return;
    case 0xA8:
      if ((cmd_[1] & 0x3Fu) < 15) protocolError("multiplex ratio " + hex2(cmd_[1]) + " below 16");
      else st_.mux = cmd_[1] & 0x3Fu;
      return;
    case 0xAE: case 0xAF: st_.displayOn = c & 1u; return;
    case 0xC0: case 0xC8: st_.comRemap = (c & 0x08u) != 0; return;
    case 0xD3: st_.offset = cmd_[1] & 0x3Fu; return;
    case 0xD5: st_.clockDiv = cmd_[1]; return;
    case 0xD9: st_.precharge = cmd_[1]; return;
    case 0xDA: st_.comPins = cmd_[1] & 0x32u; return;
    case 0xDB: st_.vcomh = cmd_[1]; return;
    case 0xE3: return;  // NOP
    case 0x26: case 0x27: case 0x29: case 0x2A: case 0xA3: return;  // scroll set-up: kept still
    case 0x2E: st_.scrolling = false; return;
    case 0x2F: st_.scrolling = true; return;
    default:
      --commands_;
      protocolError("unknown command " + hex2(c));
      return;
  }
}

void Ssd1306::data(uint8_t byte) {
  ++dataBytes_;
  ram_[st_.page * kWidth + st_.col] = byte;
  switch (st_.mode) {
    case 0:  // horizontal: along the page, then on to the next page of the window
      stepInWindow(st_.col, st_.colStart, st_.colEnd, st_.page, st_.pageStart, st_.pageEnd);
      break;
    case 1:  // vertical: down the column, then on to the next column of the window
      stepInWindow(st_.page, st_.pageStart, st_.pageEnd, st_.col, st_.colStart, st_.colEnd);
      break;
    default:  // page: along the page, back to the page's column start at its end
      st_.col = st_.col >= 127 ? st_.pageModeColStart : st_.col + 1;
      break;
  }
}

// ---- the glass ------------------------------------------------------------------------------

bool Ssd1306::lit(unsigned x, unsigned y) const {
  if (x >= kWidth || y >= kHeight) return false;
  if (!powered_ || !st_.displayOn || !st_.chargePump) return false;
  if (st_.entireOn) return true;
  // The glass row at the top is wired to COM output 63 and its left column to SEG127.
  const unsigned out = kHeight - 1 - y;
  unsigned com;
  if (st_.comPins & 0x10u) {
    com = out;  // alternative configuration: outputs in order, as this glass is wired
  } else {
    // Sequential configuration on glass wired for the alternative one: rows interleave.
    com = (out % 2 == 0) ? out / 2 : 32 + out / 2;
  }
  if (st_.comPins & 0x20u) com = (com + 32) % 64;  // COM left/right remap
  const unsigned scanned = st_.comRemap ? 63 - com : com;
  const unsigned row = (scanned + 64 - st_.offset) % 64;
  if (row > st_.mux) return false;
  const unsigned ramRow = (st_.startLine + row) % 64;
  const unsigned seg = kWidth - 1 - x;
  const unsigned column = st_.segRemap ? kWidth - 1 - seg : seg;
  const bool on = (ram_[(ramRow / 8) * kWidth + column] >> (ramRow % 8)) & 1u;
  return on != st_.inverse;
}

std::string Ssd1306::pixelText() const {
  std::string s;
  s.reserve((kWidth + 1) * kHeight);
  for (unsigned y = 0; y < kHeight; ++y) {
    for (unsigned x = 0; x < kWidth; ++x) s += lit(x, y) ? '#' : '.';
    s += '\n';
  }
  return s;
}

bool Ssd1306::writePng(const std::string& path, unsigned scale, std::string& error) const {
  if (scale == 0) scale = 1;
  const unsigned border = 2 * scale;
  const unsigned w = kWidth * scale + 2 * border, h = kHeight * scale + 2 * border;
  // A lit OLED pixel, dimmer at low contrast; a gap between pixels as on the glass.
  const double level = 0.45 + 0.55 * st_.contrast / 255.0;
  const uint8_t on[3] = {static_cast<uint8_t>(200 * level), static_cast<uint8_t>(235 * level),
                         static_cast<uint8_t>(255 * level)};
  const uint8_t off[3] = {14, 16, 22};
  const uint8_t bezel[3] = {4, 4, 6};
  std::vector<uint8_t> image(static_cast<size_t>(w) * h * 3);
  for (unsigned py = 0; py < h; ++py) {
    for (unsigned px = 0; px < w; ++px) {
      const uint8_t* c = bezel;
      if (px >= border && py >= border && px < w - border && py < h - border) {
        const unsigned x = (px - border) / scale, y = (py - border) / scale;
        const bool gap = scale >= 3 && ((px - border) % scale == scale - 1 || (py - border) % scale == scale - 1);
        c = gap ? bezel : (lit(x, y) ? on : off);
      }
      uint8_t* d = &image[(static_cast<size_t>(py) * w + px) * 3];
      d[0] = c[0];
      d[1] = c[1];
      d[2] = c[2];
    }
  }
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!f) {
    error = "cannot write " + path;
    return false;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (png == nullptr || info == nullptr) {
    png_destroy_write_struct(&png, &info);
    error = "libpng could not start";
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    error = "libpng failed writing " + path;
    return false;
  }
  png_init_io(png, f.get());
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (unsigned y = 0; y < h; ++y) png_write_row(png, &image[static_cast<size_t>(y) * w * 3]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  if (std::fflush(f.get()) != 0) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace sim
