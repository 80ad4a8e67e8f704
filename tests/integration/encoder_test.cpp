// The encoder driver against the AS5047D / AS5048A models on the virtual board.
#include <gtest/gtest.h>

#include "runner/board.h"
#include "world/encoder_as5047d.h"

namespace {

using sim::kMs;
using sim::Nanos;

class Probe {
 public:
  explicit Probe(sim::EncoderKind kind, sim::EncoderConfig config = {}) : board_(options(kind, config)) {
    board_.powerOn();
    EXPECT_EQ(board_.runFor(5 * kMs), sim::RunStatus::Reached) << board_.faultMessage();
    command_ = symbol<int>("probeCommand");
    args_[0] = symbol<int>("probeArg");
    args_[1] = symbol<int>("probeArg2");
    args_[2] = symbol<int>("probeArg3");
    args_[3] = symbol<int>("probeArg4");
    result_ = symbol<int>("probeResult");
    error_ = symbol<int>("probeError");
    done_ = symbol<int>("probeDone");
    text_ = symbol<char>("probeText");
  }

  int run(int command, int arg = 0, int arg2 = 0, int arg3 = 0, int arg4 = 0, Nanos timeout = 10 * sim::kSec) {
    const int before = *done_;
    *args_[0] = arg;
    *args_[1] = arg2;
    *args_[2] = arg3;
    *args_[3] = arg4;
    *command_ = command;
    const Nanos end = board_.now() + timeout;
    while (*done_ == before) {
      if (board_.now() >= end) {
        ADD_FAILURE() << "probe command " << command << " did not finish";
        break;
      }
      if (board_.runFor(kMs / 10) == sim::RunStatus::Fault) {
        ADD_FAILURE() << board_.faultMessage();
        break;
      }
    }
    return *result_;
  }
  bool error() const { return *error_ != 0; }
  std::string text() const { return std::string(const_cast<const char*>(text_)); }
  sim::Board& board() { return board_; }
  sim::AmsEncoder& sensor() { return *board_.world().encoder(); }
  std::string log() const { return const_cast<sim::Board&>(board_).world().logPort().received(); }

 private:
  static sim::BoardOptions options(sim::EncoderKind kind, const sim::EncoderConfig& config) {
    sim::BoardOptions o;
    o.image = std::string(ORVIK_IMAGE_DIR) + "/libtest-image-encoder_probe.so";
    o.world.encoder = kind;
    o.world.encoderConfig = config;
    return o;
  }
  template <typename T>
  volatile T* symbol(const char* name) {
    auto* p = static_cast<volatile T*>(board_.cpu().symbol(name));
    EXPECT_NE(p, nullptr) << name;
    return p;
  }
  sim::Board board_;
  volatile int* command_ = nullptr;
  volatile int* args_[4] = {};
  volatile int* result_ = nullptr;
  volatile int* error_ = nullptr;
  volatile int* done_ = nullptr;
  volatile char* text_ = nullptr;
};

TEST(EncoderSmoke, Begin) {
  Probe p(sim::EncoderKind::As5047d);
  std::cout << "t=" << p.board().now() << " running=" << p.board().cpu().running() << " acc=" << p.board().chip().accessCount() << " boots=" << p.board().boots() << "\n";
  p.board().runFor(kMs);
  std::cout << "t=" << p.board().now() << " running=" << p.board().cpu().running() << " acc=" << p.board().chip().accessCount() << "\n";
  EXPECT_EQ(p.run(1), 1);
  std::cout << "t=" << p.board().now() << "\n";
  std::cout << p.log();
  p.run(4);
  std::cout << p.text();
}

}  // namespace
