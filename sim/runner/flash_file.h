// orvik-sim's flash file (--flash FILE): the flash areas of the program image, kept across runs.
//
// Layout, little-endian: "ORVKFLSH" (8 bytes), version (u32, 1), content bytes (u32), flags
// (u32; bit 0: the image's first row was erased, so the boot loader keeps control), CRC-32 of
// the 20 header bytes before it and the content (u32), then the content: the flash areas from
// their first row on, as whole rows.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

struct SavedFlash {
  std::vector<uint8_t> content;
  bool applicationErased = false;
};

class FlashFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// nullopt when the file does not exist. Anything else that is not a flash file of exactly
// `expectedBytes` of content is refused whole, with a message naming what is wrong.
std::optional<SavedFlash> readFlashFile(const std::string& path, uint32_t expectedBytes);
// Writes the file whole or not at all (a temporary file renamed over it).
void writeFlashFile(const std::string& path, const SavedFlash& flash);

}  // namespace sim
