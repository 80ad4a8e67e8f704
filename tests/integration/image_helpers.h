// Shared helpers for tests that run a firmware or test image on the virtual board.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "runner/board.h"

namespace testing_orvik {

inline std::string imagePath(const std::string& name) {
  return std::string(ORVIK_IMAGE_DIR) + "/lib" + name + ".so";
}

inline sim::BoardOptions boardWith(const std::string& image) {
  sim::BoardOptions o;
  o.image = imagePath(image);
  return o;
}

// A variable of the running image, by its C name.
template <typename T>
T* imageVariable(sim::Board& board, const char* name) {
  return static_cast<T*>(board.cpu().symbol(name));
}

}  // namespace testing_orvik
