#include "flash_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace sim {

namespace {

constexpr char kMagic[8] = {'O', 'R', 'V', 'K', 'F', 'L', 'S', 'H'};
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderBytes = 24;
constexpr uint32_t kFlagApplicationErased = 1u << 0;

uint32_t crc32(uint32_t crc, const uint8_t* p, size_t n) {
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::optional<SavedFlash> readFlashFile(const std::string& path, uint32_t expectedBytes) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw FlashFileError("cannot read the flash file '" + path + "': " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) throw FlashFileError("the flash file '" + path + "' is not a regular file");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FlashFileError("cannot read the flash file '" + path + "': " + std::strerror(errno));
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw FlashFileError("cannot read the flash file '" + path + "'");
  const std::string what = "the flash file '" + path + "' ";
  if (bytes.size() < kHeaderBytes || std::memcmp(bytes.data(), kMagic, sizeof(kMagic)) != 0) {
    throw FlashFileError(what + "is not an orvik-sim flash file (it does not start with ORVKFLSH)");
  }
  const uint32_t version = get32(&bytes[8]);
  if (version != kVersion) {
    throw FlashFileError(what + "has format version " + std::to_string(version) + "; this orvik-sim reads version " +
                         std::to_string(kVersion));
  }
  const uint32_t size = get32(&bytes[12]);
  if (size != expectedBytes) {
    throw FlashFileError(what + "holds " + std::to_string(size) + " bytes of flash, but this firmware image's flash areas are " +
                         std::to_string(expectedBytes) + " bytes");
  }
  if (bytes.size() != kHeaderBytes + size) {
    throw FlashFileError(what + "is " + std::to_string(bytes.size()) + " bytes long, not the " +
                         std::to_string(kHeaderBytes + size) + " its header gives (truncated or padded)");
  }
  const uint32_t flags = get32(&bytes[16]);
  if ((flags & ~kFlagApplicationErased) != 0) throw FlashFileError(what + "has unknown flags " + std::to_string(flags));
  const uint32_t crc = crc32(crc32(0, bytes.data(), 20), bytes.data() + kHeaderBytes, size);
  if (crc != get32(&bytes[20])) throw FlashFileError(what + "fails its checksum (it is damaged)");
  SavedFlash f;
  f.content.assign(bytes.begin() + kHeaderBytes, bytes.end());
  f.applicationErased = (flags & kFlagApplicationErased) != 0;
  return f;
}

void writeFlashFile(const std::string& path, const SavedFlash& flash) {
  std::vector<uint8_t> bytes(kHeaderBytes + flash.content.size());
  std::memcpy(bytes.data(), kMagic, sizeof(kMagic));
  put32(&bytes[8], kVersion);
  put32(&bytes[12], static_cast<uint32_t>(flash.content.size()));
  put32(&bytes[16], flash.applicationErased ? kFlagApplicationErased : 0);
  std::copy(flash.content.begin(), flash.content.end(), bytes.begin() + kHeaderBytes);
  put32(&bytes[20], crc32(crc32(0, bytes.data(), 20), bytes.data() + kHeaderBytes, flash.content.size()));
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw FlashFileError("cannot write the flash file '" + tmp + "': " + std::strerror(errno));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      std::remove(tmp.c_str());
      throw FlashFileError("cannot write the flash file '" + tmp + "'");
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    std::remove(tmp.c_str());
    throw FlashFileError("cannot replace the flash file '" + path + "': " + why);
  }
}

}  // namespace sim
