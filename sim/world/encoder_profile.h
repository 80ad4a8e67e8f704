// What a magnetic angle sensor on the motor shaft reads for a shaft angle: the magnet's offset
// and the integral non-linearity of the reading (an off-centre or tilted magnet bends the field
// the Hall array sees, which shows as harmonics of the shaft angle, of the order of degrees;
// ams application notes on magnet misalignment), then noise of about one count and the 14-bit
// quantisation the sensors apply.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace sim {

inline constexpr double kEncoderRawPerTurn = 65536.0;  // the profile's unit: 1/65536 turn

struct EncoderHarmonic {
  unsigned order = 1;       // multiple of the shaft angle
  double amplitudeRad = 0;  // peak angle error
  double phaseRad = 0;
};

struct EncoderProfile {
  // The reading, in 1/65536 turn, before noise and quantisation, for a shaft angle in radians
  // (multi-turn; the result need not lie in one turn, it is wrapped).
  std::function<double(double shaftRad)> rawCounts;
  double noiseCounts = 1.0;  // standard deviation of the noise on the 14-bit reading

  // magnet offset plus harmonics of the shaft angle
  static EncoderProfile harmonic(double magnetOffsetRad, std::vector<EncoderHarmonic> harmonics, double noiseCounts);
  // the reading is the shaft angle itself
  static EncoderProfile ideal(double noiseCounts = 0.0);
  // the profile the board's sensor has unless a test or an option chooses another
  static EncoderProfile standard();
};

// Noise from the world's seed: the same seed gives the same sequence on every run.
class EncoderNoise {
 public:
  explicit EncoderNoise(uint64_t seed) : state_(seed ^ 0x6A09E667F3BCC909ull) {}
  double gaussian();  // mean 0, standard deviation 1

 private:
  uint64_t next();
  double uniform();  // (0, 1)
  uint64_t state_;
  bool haveSpare_ = false;
  double spare_ = 0;
};

}  // namespace sim
