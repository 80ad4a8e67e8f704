// A fixture for command-line tests on the virtual board running the firmware itself: boot,
// type a line on USB and take its reply, read the stored parameter image and the shaft.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image_helpers.h"
#include "storage/eeprom.h"
#include "storage/nonvolatile.h"
#include "virtual_board/virtual_board.h"
#include "world/board_wiring.h"

namespace testing_orvik {

// A line, its exact reply, and what the parameter image must hold afterwards.
struct SettingCase {
  const char* line;
  std::string reply;
  // Null: the image must be unchanged byte for byte.
  std::function<bool(const nvmSettings_t&)> stored;
};

class CliBoard : public ::testing::Test {
 public:
  static constexpr const char* kImage = "orvik-fw";
  static constexpr double kPi = 3.14159265358979323846;

  void SetUp() override { boot(boardWith(kImage)); }

  void boot(const sim::VirtualBoardOptions& options) {
    board = std::make_unique<sim::VirtualBoard>(options);
    board->powerOn();
    ASSERT_TRUE(waitForSetup()) << log() << "\nUSB: " << host().received();
  }

  // Start-up is done when the log says so and the USB port shows its prompt; the first pass of
  // the main loop then enables the drive, which resets the motor and takes the position from
  // the encoder again ("start angle after rounding" in the log).
  bool waitForSetup(sim::Nanos timeout = 20 * sim::kSec) {
    const size_t logFrom = log().size();
    const bool up = runUntil(
        [&] {
          const size_t done = log().find("SETUP DONE!", logFrom);
          return done != std::string::npos && log().find("start angle after rounding", done) != std::string::npos &&
                 host().received().find(":>") != std::string::npos;
        },
        timeout);
    return up && board->runFor(100 * sim::kMs) == sim::RunStatus::Reached;
  }

  sim::UsbHost& host() { return board->world().usbHost(); }
  std::string log() { return board->world().logPort().received(); }

  bool runUntil(const std::function<bool()>& done, sim::Nanos timeout) {
    const sim::Nanos end = board->now() + timeout;
    while (!done()) {
      if (board->now() >= end) return false;
      if (board->runFor(sim::kMs) == sim::RunStatus::Fault) {
        ADD_FAILURE() << "firmware fault: " << board->faultMessage();
        return false;
      }
    }
    return true;
  }
  void runFor(sim::Nanos dt) { ASSERT_EQ(board->runFor(dt), sim::RunStatus::Reached) << board->faultMessage(); }

  // Types `line` and a CR on USB and returns what came back between the echo and the prompt.
  std::string command(const std::string& line, sim::Nanos timeout = 5 * sim::kSec) {
    const size_t from = host().received().size();
    host().write(line + "\r");
    const std::string echo = line + "\r\n";
    const std::string prompt = "\n\r:>";
    size_t end = std::string::npos;
    const bool ok = runUntil(
        [&] {
          end = host().received().find(prompt, from + echo.size());
          return end != std::string::npos;
        },
        timeout);
    const std::string seen = host().received().substr(from);
    if (!ok) {
      ADD_FAILURE() << "no prompt after '" << line << "'; seen: " << seen;
      return seen;
    }
    EXPECT_EQ(seen.substr(0, echo.size()), echo);
    return host().received().substr(from + echo.size(), end - from - echo.size());
  }

  // The parameter image as the flash holds it now, and the records in use in it.
  const nvm_t& nvm() { return *imageData<const nvm_t>(*board, "NVM_flash"); }
  nvmSettings_t records() { return nvmSettingsOf(nvm()); }
  std::string nvmBytes() {
    const nvm_t& n = nvm();
    return std::string(reinterpret_cast<const char*>(&n), sizeof n);
  }

  double shaftDeg() { return board->world().shaftAngleRad() * 180.0 / kPi; }

  void expectRepliesAndImage(const std::vector<SettingCase>& cases) {
    for (const SettingCase& c : cases) {
      const std::string before = nvmBytes();
      EXPECT_EQ(command(c.line), c.reply) << c.line;
      if (c.stored) {
        EXPECT_TRUE(c.stored(records())) << c.line;
      } else {
        EXPECT_TRUE(nvmBytes() == before) << c.line << ": the image changed";
      }
    }
  }

  std::unique_ptr<sim::VirtualBoard> board;
};

}  // namespace testing_orvik
