// The coil driver on the virtual board: the real A4954 driver programs TCC0, TCC1 and PORT, and
// the world's power stage and motor answer with coil currents and shaft motion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "faithful_board.h"
#include "image_helpers.h"

namespace {

using namespace testing_orvik;
using sim::kMs;
using sim::kUs;

class MotorDriver : public ImageTest {
 protected:
  void start(sim::MotorWiring wiring = sim::MotorWiring::Normal, unsigned steps = 200, double volts = 12) {
    sim::VirtualBoardOptions o = boardWith("test-image-motor_driver");
    o.world.motorWiring = wiring;
    o.world.motorFullSteps = steps;
    o.world.motorSupplyVolts = volts;
    boot(o, 5 * kMs);
    command(1);
  }
  void command(int c, int arg = 0) {
    var<int>("g_arg") = arg;
    ImageTest::command(c, 20 * kMs, 20 * kUs);
  }
  void move(int32_t angle, int32_t mA) {
    var<int32_t>("g_angle") = angle;
    var<int32_t>("g_ma") = mA;
    command(2);
  }
  double q(const char* name) { return quantity(name); }
};

// A coil follows its share of the current where that share is above the A4954's floor (the
// current its blank time drives into a coil whatever the reference: 0.56 A at 12 V); below it
// the coil carries the floor in the sign the driver gives it, and a coil whose reference comes
// to no counts is braked and carries nothing.
TEST_F(MotorDriver, CoilCurrentsFollowTheSineAndCosineOfTheAngle) {
  start();
  const double floorMa = 1000 * floorAmps(12);
  const auto expected = [&](double share, int32_t mA) {
    const double want = mA * share;
    // The driver's reference: mA * |share| in counts of 3300 / 511, truncated.
    const int counts = static_cast<int>(std::fabs(want) * 511 / 3300);
    if (counts == 0) return 0.0;
    const double sign = share > 0 ? 1.0 : -1.0;
    return sign * std::max(std::fabs(want), floorMa);
  };
  for (int32_t angle : {0, 20, 100, 256, 300, 512, 640, 768, 900, 1000, -1}) {
    move(angle, 1000);
    run(20 * kMs);
    const double a = 2 * M_PI * angle / 1024;
    // The references are in 1/512 steps of 3300 mA, and the mean current sits below the trip
    // by half an off-time's dip: a few percent.
    EXPECT_NEAR(q("coil_a_ma"), expected(std::sin(a), 1000), 15 + 0.03 * 1000 * std::fabs(std::sin(a))) << angle;
    EXPECT_NEAR(q("coil_b_ma"), expected(std::cos(a), 1000), 15 + 0.03 * 1000 * std::fabs(std::cos(a))) << angle;
  }
  command(5, 0);  // reversed rotation: coil B gets minus the cosine
  move(100, 2000);
  run(20 * kMs);
  EXPECT_NEAR(q("coil_b_ma"), -2000 * std::cos(2 * M_PI * 100 / 1024), 15 + 0.03 * 2000);
}

TEST_F(MotorDriver, EachFullStepOfPhaseTurnsTheShaftOneStepInTheWiringsDirection) {
  const struct {
    sim::MotorWiring wiring;
    unsigned steps;
    bool forward;  // setRotationDirection
    double degPerStep;
  } cases[] = {
      {sim::MotorWiring::Normal, 200, true, 1.8},
      {sim::MotorWiring::Reversed, 200, true, -1.8},
      {sim::MotorWiring::Normal, 200, false, -1.8},
      {sim::MotorWiring::Normal, 400, true, 0.9},
  };
  for (const auto& c : cases) {
    start(c.wiring, c.steps);
    command(5, c.forward);
    // Phase 0 holds the rotor where it powered up; with the rotation reversed phase 0 is half an
    // electrical period away instead, where the field balances the rotor on its unstable side.
    // Phase 256 is a quarter period from the rotor either way, so it is where counting starts.
    move(0, 1000);
    run(150 * kMs);
    if (c.forward) {
      EXPECT_NEAR(q("shaft_deg"), 0, 0.03);
    }
    move(256, 1000);
    run(150 * kMs);
    const double start = q("shaft_deg");
    EXPECT_NEAR(std::fabs(start), std::fabs(c.degPerStep), 0.05 * std::fabs(c.degPerStep));
    // The motor's own full steps are a few percent of a step off the ideal ones: phase 256·k
    // puts the rotor k − 1 steps on from the one it started on, where that step rests.
    const sim::StepperMotor& motor = board().world().motor();
    const long dir = c.degPerStep > 0 ? 1 : -1;
    const long first = std::lround(start / std::fabs(c.degPerStep));
    auto restDeg = [&](long k) { return motor.fullStepRestRad(first + dir * (k - 1)) * 180 / M_PI; };
    EXPECT_NEAR(start, restDeg(1), 0.03);
    for (int k : {2, 3, 4, 5, 6, 7, 8, 7, 6, 5, 4, 3, 2, 1, 0, -1, -2}) {
      move(256 * k, 1000);
      run(150 * kMs);
      // Static friction holds each rest within T_c / (N_r·K_t·I) of the step, so a difference of
      // two rests within twice that.
      const sim::StepperMotorParams& p = motor.params();
      const double band = p.coulombNm() / (p.rotorTeeth() * p.torqueConstant() * 1.0) * 180 / M_PI;
      EXPECT_NEAR(q("shaft_deg") - start, restDeg(k) - restDeg(1), 2 * band + 1e-3) << c.steps << " steps, step " << k;
      EXPECT_NEAR(q("shaft_deg") - start, c.degPerStep * (k - 1), 2 * band + 0.1 * std::fabs(c.degPerStep));
    }
  }
}

TEST_F(MotorDriver, DisabledDriverLetsTheCoilsGoAndNeverStampsAMove) {
  start();
  move(128, 1500);
  run(10 * kMs);
  const uint32_t stamp = var<uint32_t>("g_lastStepMicros");
  EXPECT_GT(stamp, 0u);
  EXPECT_GT(std::fabs(q("coil_a_ma")), 900);

  command(3, 0);
  run(10 * kMs);
  EXPECT_EQ(q("coil_a_ma"), 0);
  EXPECT_EQ(q("coil_b_ma"), 0);
  EXPECT_NE(board().world().logPort().received().find("A4954 disabled"), std::string::npos);
  move(256, 1500);
  run(10 * kMs);
  EXPECT_EQ(q("coil_a_ma"), 0);
  EXPECT_EQ(var<uint32_t>("g_lastStepMicros"), stamp);

  command(3, 1);
  run(10 * kMs);
  EXPECT_EQ(q("coil_a_ma"), 0) << "enabling drives nothing until the next move";
  move(256, 1500);
  run(10 * kMs);
  EXPECT_GT(q("coil_a_ma"), 1400);
  EXPECT_GT(var<uint32_t>("g_lastStepMicros"), stamp);
}

TEST_F(MotorDriver, LimitCurrentBrakesTheBridgesForItsShareOfEveryPeriod) {
  start();
  move(128, 3300);  // both coils 2333 mA
  run(20 * kMs);
  EXPECT_NEAR(q("coil_a_ma"), 2333, 80);
  const struct {
    int percent;
    double maxMa;  // what the drive share of 12 V can push through 2.3 Ω, or the reference
  } cases[] = {{0, 1000.0 * 12 * 32 / 512 / 2.3}, {50, 2333}, {99, 2333}, {100, 2333}};
  for (const auto& c : cases) {
    command(4, c.percent);
    run(30 * kMs);
    for (const char* coil : {"coil_a_ma", "coil_b_ma"}) {
      EXPECT_NEAR(q(coil), c.maxMa, 0.04 * c.maxMa) << c.percent << "% " << coil;
    }
  }
  EXPECT_EQ(var<uint8_t>("g_pinState"), 0x0A) << "both bridges in state 1: input B high";
}

// Mixed decay takes the floor away: each coil follows its share down to nothing, at either
// supply, and still reaches the board's largest current; limitCurrent leaves it alone, and
// back in the usual drive the floor returns.
TEST_F(MotorDriver, InMixedDecayACoilFollowsItsShareBelowTheFloor) {
  for (const double volts : {12.0, 24.0}) {
    SCOPED_TRACE(testing::Message() << volts << " V");
    start(sim::MotorWiring::Normal, 200, volts);
    const double floorMa = 1000 * floorAmps(volts);
    command(8, 1);
    for (const int32_t mA : {500, 2000}) {
      for (int32_t angle : {3, 20, 100, 256, 600, 1010}) {
        move(angle, mA);
        run(20 * kMs);
        const double a = 2 * M_PI * angle / 1024;
        for (const auto& coil : {std::make_pair("coil_a_ma", std::sin(a)), std::make_pair("coil_b_ma", std::cos(a))}) {
          const double want = static_cast<int>(std::fabs(mA * coil.second) * 511 / 3300) == 0 ? 0 : mA * coil.second;
          EXPECT_NEAR(q(coil.first), want, 15 + 0.03 * std::fabs(want)) << coil.first << " at " << angle << ", " << mA << " mA";
        }
      }
    }
    move(20, 500);  // coil A: 61 mA
    run(20 * kMs);
    const double small = q("coil_a_ma");
    ASSERT_LT(small, floorMa / 4);
    command(4, 50);
    run(20 * kMs);
    EXPECT_NEAR(q("coil_a_ma"), small, 5) << "limitCurrent leaves mixed decay alone";
    command(8, 0);
    move(20, 500);
    run(20 * kMs);
    EXPECT_NEAR(q("coil_a_ma"), floorMa, 0.05 * floorMa) << "the usual drive carries the floor again";
  }
}

TEST_F(MotorDriver, WithTheChipUnpoweredTheBridgesLetTheCoilsGo) {
  start();
  move(128, 1500);
  run(10 * kMs);
  EXPECT_GT(q("coil_a_ma"), 1000);
  board().powerOff();
  run(10 * kMs);
  EXPECT_EQ(q("coil_a_ma"), 0);
  EXPECT_EQ(q("coil_b_ma"), 0);
  board().powerOn();  // the firmware starts again; nothing drives until it moves
  run(10 * kMs);
  EXPECT_EQ(q("coil_a_ma"), 0);
  command(1);
  move(128, 1500);
  run(10 * kMs);
  EXPECT_GT(q("coil_a_ma"), 1000);
}

TEST_F(MotorDriver, MotorSupplyIsReadThroughTheBoardsDivider) {
  for (double volts : {0.0, 5.0, 12.0, 24.0, 48.0}) {
    start(sim::MotorWiring::Normal, 200, volts);
    command(6);
    const double read = var<int>("g_supplyCounts") * 0.32548828125;
    EXPECT_LE(read, volts + 1e-9) << volts;
    EXPECT_GT(read, volts - 0.3255 - 0.02) << volts;
  }
}

TEST_F(MotorDriver, WithoutSupplyTheShaftDoesNotMove) {
  start(sim::MotorWiring::Normal, 200, 0);
  for (int k = 0; k <= 16; ++k) {
    move(64 * k, 2000);
    run(5 * kMs);
  }
  EXPECT_EQ(q("shaft_deg"), 0);
  // Powered, the same drive takes the rotor to the phase, a quarter step past a full step.
  board().world().setMotorSupplyVolts(12);
  move(64 * 17, 2000);
  run(100 * kMs);
  EXPECT_NEAR(q("shaft_deg"), 1.8 * 64 / 256, 0.1);
}

}  // namespace
