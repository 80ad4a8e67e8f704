// The options that choose the board's unit and its tolerances (the A4954's corner and its
// figures, the encoder's update period, the magnet's misalignment): what each puts into the
// world's models, how they combine, and the message for a bad value.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "runner/options.h"
#include "world/world.h"

namespace sim {
namespace {

WorldOptions applied(const std::vector<std::string>& args) {
  WorldOptions w;
  applyUnitOptions(parseOptions(args), w);
  return w;
}

TEST(BoardUnitOptions, TheCornerSetsEveryToleranceAndEachOptionOneFigureOfIt) {
  const A4954Params typical = applied({}).bridgeParams;
  EXPECT_EQ(typical.blankTimeS, 3e-6) << "the default board has the datasheet's blank time";
  EXPECT_EQ(typical.offTimeS, 25e-6);
  EXPECT_EQ(typical.rdsOnOhms, 0.8);
  EXPECT_EQ(typical.currentGain, (std::array<double, 2>{10.0, 10.0}));
  EXPECT_EQ(typical.senseOhms, (std::array<double, 2>{0.1, 0.1}));

  const A4954Params unkind = applied({"--corner", "unkind"}).bridgeParams;
  EXPECT_EQ(unkind.blankTimeS, 4e-6);
  EXPECT_EQ(unkind.offTimeS, 16e-6);
  EXPECT_EQ(unkind.rdsOnOhms, 1.6);
  EXPECT_EQ(unkind.currentGain, (std::array<double, 2>{8.0, 10.0}));
  EXPECT_EQ(unkind.senseOhms, (std::array<double, 2>{0.099, 0.101}));

  // One figure changed on either corner, whatever the order of the options; the rest stay.
  const A4954Params mixed = applied({"--blank-time", "0", "--corner", "unkind", "--bridge-gain", "9.5"}).bridgeParams;
  EXPECT_EQ(mixed.blankTimeS, 0.0);
  EXPECT_EQ(mixed.currentGain, (std::array<double, 2>{9.5, 9.5}));
  EXPECT_EQ(mixed.offTimeS, 16e-6);
  const A4954Params each = applied({"--sense-ohms", "0.1,0.11", "--off-time", "30", "--rds-on", "1"}).bridgeParams;
  EXPECT_EQ(each.senseOhms, (std::array<double, 2>{0.1, 0.11}));
  EXPECT_DOUBLE_EQ(each.offTimeS, 30e-6);
  EXPECT_EQ(each.rdsOnOhms, 1.0);
}

TEST(BoardUnitOptions, EncoderPeriodAndMagnetMisalignmentReachTheSensor) {
  const WorldOptions plain = applied({});
  EXPECT_FALSE(plain.encoderConfig.samplePeriodNs.has_value()) << "the sensor's own figure";
  EXPECT_EQ(plain.encoderConfig.misalignment.offsetMm, 0.0);
  const WorldOptions w = applied({"--encoder-period", "0", "--magnet-offset", "0.5", "--magnet-tilt", "10"});
  EXPECT_EQ(w.encoderConfig.samplePeriodNs.value_or(-1), 0);
  EXPECT_EQ(w.encoderConfig.misalignment.offsetMm, 0.5);
  EXPECT_NEAR(w.encoderConfig.misalignment.tiltRad, 10 * M_PI / 180, 1e-12);
  EXPECT_EQ(applied({"--encoder-period", "200"}).encoderConfig.samplePeriodNs.value_or(-1), 200000);
}

TEST(BoardUnitOptions, BadValuesAreNamed) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } bad[] = {
      {{"--corner", "worst"}, "--corner needs typical or unkind, not 'worst'"},
      {{"--blank-time", "-1"}, "--blank-time needs microseconds from 0 to 20"},
      {{"--off-time", "0"}, "--off-time needs microseconds from 1 to 100"},
      {{"--rds-on", "ohm"}, "--rds-on needs a number"},
      {{"--bridge-gain", "10,"}, "--bridge-gain needs a gain from 1 to 20"},
      {{"--bridge-gain", "0.5"}, "--bridge-gain needs a gain from 1 to 20"},
      {{"--sense-ohms", "0.1,0.1,0.1"}, "--sense-ohms needs ohms from 0.01 to 1"},
      {{"--encoder-period", "-5"}, "--encoder-period needs microseconds from 0 to 10000"},
      {{"--magnet-offset", "4"}, "--magnet-offset needs mm from 0 to 3"},
      {{"--magnet-tilt", "nan"}, "--magnet-tilt"},
  };
  for (const auto& b : bad) {
    try {
      parseOptions(b.args);
      ADD_FAILURE() << "accepted " << b.args.back();
    } catch (const UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace sim
