// orvik-sim's flash file: what is saved comes back, and anything that is not a flash file of
// the right size is refused whole with a message that says why.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "runner/flash_file.h"

namespace sim {
namespace {

std::string tempPath(const std::string& name) {
  return (testing::TempDir().empty() ? std::string("/tmp/") : testing::TempDir()) + name + "-" +
         std::to_string(getpid());
}

std::vector<uint8_t> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeAll(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

SavedFlash sample() {
  SavedFlash f;
  f.content.resize(512);
  for (size_t i = 0; i < f.content.size(); ++i) f.content[i] = static_cast<uint8_t>(i * 13);
  f.applicationErased = true;
  return f;
}

TEST(FlashFile, WhatIsSavedComesBackAndAMissingFileIsNoFlash) {
  const std::string path = tempPath("flash-roundtrip");
  std::remove(path.c_str());
  EXPECT_FALSE(readFlashFile(path, 512).has_value());
  writeFlashFile(path, sample());
  const auto back = readFlashFile(path, 512);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->content, sample().content);
  EXPECT_TRUE(back->applicationErased);
  std::remove(path.c_str());
}

TEST(FlashFile, AnythingElseIsRefusedWithTheReason) {
  const std::string path = tempPath("flash-bad");
  writeFlashFile(path, sample());
  const std::vector<uint8_t> good = readAll(path);
  struct Case {
    const char* reason;
    std::function<void(std::vector<uint8_t>&)> spoil;
    uint32_t expected = 512;
  };
  const std::vector<Case> cases = {
      {"not an orvik-sim flash file", [](std::vector<uint8_t>& b) { b[0] = 'X'; }},
      {"not an orvik-sim flash file", [](std::vector<uint8_t>& b) { b.resize(10); }},
      {"format version 2", [](std::vector<uint8_t>& b) { b[8] = 2; }},
      {"this firmware image's flash areas are 768 bytes", [](std::vector<uint8_t>&) {}, 768},
      {"truncated or padded", [](std::vector<uint8_t>& b) { b.pop_back(); }},
      {"truncated or padded", [](std::vector<uint8_t>& b) { b.push_back(0); }},
      {"fails its checksum", [](std::vector<uint8_t>& b) { b[100] ^= 0x10; }},
      {"unknown flags", [](std::vector<uint8_t>& b) { b[16] |= 0x80; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    std::vector<uint8_t> bytes = good;
    c.spoil(bytes);
    writeAll(path, bytes);
    try {
      readFlashFile(path, c.expected);
      ADD_FAILURE() << "accepted";
    } catch (const FlashFileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
  std::remove(path.c_str());
  EXPECT_THROW(readFlashFile(testing::TempDir().empty() ? "/tmp" : testing::TempDir(), 512), FlashFileError)
      << "a directory";
}

}  // namespace
}  // namespace sim
