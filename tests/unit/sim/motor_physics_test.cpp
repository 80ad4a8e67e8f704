// The A4954 and stepper motor models against their datasheets: current regulation, decay
// modes, undervoltage lockout, chopping, holding torque, full steps and wiring, pull-out
// speed, and a trajectory that observing it does not change.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "world/motor_rig.h"

namespace {

using sim::MotorRig;
using sim::MotorWiring;
using sim::WorldOptions;

WorldOptions motorOptions(unsigned steps = 200, MotorWiring wiring = MotorWiring::Normal, double volts = 12) {
  WorldOptions o;
  o.motorFullSteps = steps;
  o.motorWiring = wiring;
  o.motorSupplyVolts = volts;
  return o;
}

// The same motor with exactly spaced full steps, for what the ideal motor must do.
WorldOptions exactSteps(WorldOptions o) {
  o.motorUnit.stepErrorScale = 0;
  return o;
}

// Where a test is about where the motor's own torque puts the rotor on a full step, the coil
// set to zero must carry zero: without a blank time the bridge has no current floor (the
// floor's bend of a full step is the driver's, tested with the A4954 above).
WorldOptions idealComparator(WorldOptions o) {
  o.bridgeParams.blankTimeS = 0;
  return o;
}

constexpr double kCoilOhms = 1.5 + 0.8;  // winding plus the bridge's RDS(on)
constexpr double kCoilHenry = 2.8e-3;
// The least current the bridge holds at standstill with the datasheet's blank time: every cycle
// of its regulation drives for 3 µs before the 25 µs off time.
constexpr double kFloorAmps12V = 12.0 * 3 / 28 / kCoilOhms;

// A rig with the rotor held still, so the coils see no back-EMF.
struct LockedRig : MotorRig {
  explicit LockedRig(double volts = 12) : MotorRig(motorOptions(200, MotorWiring::Normal, volts)) {
    motor().setHardStops(0, 0);
  }
};

// Each bridge regulates to VREF / (A_V · R_sense) with its own gain and resistor: 10 and 0.1 Ω
// on the typical part, 8.0 / 0.099 Ω against 10.0 / 0.101 Ω at the unkind corner. The
// references here are above the blank time's floor (0.56 A at 12 V).
TEST(A4954Model, RegulatesEachBridgeToVrefOverItsGainTimesRsense) {
  for (const sim::A4954Params& params : {sim::A4954Params::typical(), sim::A4954Params::unkind()}) {
    for (unsigned bridge : {0u, 1u}) {
      for (double duty : {0.3, 0.6}) {
        for (int dir : {1, -1}) {
          WorldOptions o = motorOptions();
          o.bridgeParams = params;
          MotorRig rig(o);
          rig.motor().setHardStops(0, 0);
          rig.setVrefDuty(bridge, duty);
          rig.setInputs(bridge, dir > 0, dir < 0);
          rig.run(0.01);
          const double trip = duty * 3.3 / (params.currentGain[bridge] * params.senseOhms[bridge]);
          const double amps = bridge == 0 ? rig.motor().coilAAmps() : rig.motor().coilBAmps();
          const double other = bridge == 0 ? rig.motor().coilBAmps() : rig.motor().coilAAmps();
          // The mean sits under the trip level by half the dip of one off time in slow decay.
          const double ohms = 1.5 + params.rdsOnOhms;
          const double dip = params.offTimeS * ohms * trip / kCoilHenry;
          EXPECT_NEAR(amps, dir * (trip - dip / 2), 1e-3)
              << "gain " << params.currentGain[bridge] << " bridge " << bridge << " duty " << duty << " dir " << dir;
          EXPECT_EQ(other, 0.0) << "a bridge with both inputs low carries nothing";
        }
      }
    }
  }
}

// The blank time is the shortest on-time of the current regulation: below the current that
// t_blank of drive in every t_blank + t_off holds against the winding's resistance the bridge
// cannot regulate. The floor scales with the supply and with the share of drive the inputs
// leave (TCC0 braking); a reference of 0 V carries it too (the comparator trips at once, but
// only after the blank time); the unkind corner (4 µs in 20 µs, 1.6 Ω) raises it; and without
// a blank time (an ideal comparator, an option for isolating faults) it is gone.
TEST(A4954Model, BlankTimeSetsTheLeastCurrentItCanHoldAtStandstill) {
  const double unkindFloor12V = 12.0 * 4 / 20 / (1.5 + 1.6);
  const struct {
    double volts, vrefDuty, chopDuty, blankUs;
    bool unkind;
    double amps;
  } cases[] = {
      {12, 0.05, 0, 3, false, kFloorAmps12V},             // 165 mA asked: the floor
      {24, 0.05, 0, 3, false, 2 * kFloorAmps12V},         // twice the supply, twice the floor
      {24, 0.3, 0, 3, false, 2 * kFloorAmps12V},          // 990 mA asked, still under the 24 V floor
      {12, 0.3, 0, 3, false, 0.99 - 25e-6 * kCoilOhms * 0.99 / kCoilHenry / 2},  // above it: regulated
      {12, 0.05, 0.5, 3, false, 0.5 * kFloorAmps12V},     // half the period braked: half the floor
      {12, 0.0, 0, 3, false, kFloorAmps12V},              // nothing asked: still the floor
      {12, 0.0, 0, 4, true, unkindFloor12V},              // the unkind corner's floor
      {12, 0.05, 0, 0, false, 0.165 - 25e-6 * kCoilOhms * 0.165 / kCoilHenry / 2},  // an ideal comparator
      {12, 0.0, 0, 0, false, 0.0},
  };
  for (const auto& c : cases) {
    WorldOptions o = motorOptions(200, MotorWiring::Normal, c.volts);
    if (c.unkind) o.bridgeParams = sim::A4954Params::unkind();
    o.bridgeParams.blankTimeS = c.blankUs * 1e-6;
    MotorRig rig(o);
    rig.motor().setHardStops(0, 0);
    rig.setVrefDuty(0, c.vrefDuty);
    rig.setInputs(0, 1, 0);
    if (c.chopDuty > 0) rig.chopIn2(0, c.chopDuty);
    rig.run(0.02);
    EXPECT_NEAR(rig.motor().coilAAmps(), c.amps, 2e-3) << c.volts << " V, VREF duty " << c.vrefDuty << ", chop "
                                                       << c.chopDuty << ", blank " << c.blankUs << " us"
                                                       << (c.unkind ? ", unkind corner" : "");
  }
}

TEST(A4954Model, BrakeDecaysThroughTheCoilAndCoastStopsAtZero) {
  LockedRig rig;
  rig.setVrefDuty(0, 0.5);
  rig.setInputs(0, 1, 0);
  rig.run(0.01);
  const double i0 = rig.motor().coilAAmps();

  LockedRig coast;
  coast.setVrefDuty(0, 0.5);
  coast.setInputs(0, 1, 0);
  coast.run(0.01);

  // Brake: both low-side switches on, the current circulates and decays with L/R.
  rig.setInputs(0, 1, 1);
  const double tau = kCoilHenry / kCoilOhms;
  rig.run(tau);
  EXPECT_NEAR(rig.motor().coilAAmps() / i0, std::exp(-1.0), 0.01);
  rig.run(20 * tau);
  EXPECT_GE(rig.motor().coilAAmps(), 0.0) << "a decaying current does not reverse";

  // Coast: the current flows back to the supply against VBB and two diode drops, so it is
  // gone in L·i/(VBB + 2 V) and does not reverse.
  coast.setInputs(0, 0, 0);
  coast.run(0.2 * tau);
  EXPECT_LT(coast.motor().coilAAmps(), rig.motor().coilAAmps() + i0 * std::exp(-0.2)) << "faster than braking";
  coast.run(kCoilHenry * i0 / 14.0);
  EXPECT_EQ(coast.motor().coilAAmps(), 0.0);
  coast.run(0.01);
  EXPECT_EQ(coast.motor().coilAAmps(), 0.0);
}

TEST(A4954Model, OutputsNeedSupplyAboveTheUndervoltageLockout) {
  const struct {
    std::vector<double> volts;  // applied in turn, each for 10 ms
    bool drives;
  } cases[] = {
      {{0}, false},
      {{6.9}, false},
      {{7.4}, false},         // below the rising threshold
      {{8}, true},
      {{12, 7.2}, true},      // falling: held on by the hysteresis
      {{12, 6.9}, false},
      {{12, 6.9, 7.4}, false},
      {{12, 6.9, 7.6}, true},
  };
  for (const auto& c : cases) {
    LockedRig rig(c.volts.front());
    rig.setVrefDuty(0, 0.3);
    rig.setInputs(0, 1, 0);
    for (double v : c.volts) {
      rig.world().setMotorSupplyVolts(v);
      rig.run(0.01);
    }
    if (c.drives) {
      EXPECT_GT(rig.motor().coilAAmps(), 0.9) << "last supply " << c.volts.back();
    } else {
      EXPECT_EQ(rig.motor().coilAAmps(), 0.0) << "last supply " << c.volts.back();
    }
  }
}

TEST(A4954Model, ChoppingTheLowInputBrakesForItsShareOfEachPeriod) {
  const struct {
    double chopDuty;  // TCC0 on IN2 while IN1 is high
    double amps;
  } cases[] = {
      // 4 counts in 512 (limitCurrent 99): the bridge still reaches the 3.3 A trip.
      {4.0 / 512, 3.3 - 25e-6 * kCoilOhms * 3.3 / kCoilHenry / 2},
      // 480 in 512 (limitCurrent 0): only 1/16 of VBB drives, so 0.75 V across 2.3 Ω.
      {480.0 / 512, 12.0 * 32 / 512 / kCoilOhms},
      {256.0 / 512, std::min(3.3 - 25e-6 * kCoilOhms * 3.3 / kCoilHenry / 2, 6.0 / kCoilOhms)},
  };
  for (const auto& c : cases) {
    LockedRig rig;
    rig.setVrefDuty(0, 1.0);
    rig.setInputs(0, 1, 0);
    rig.chopIn2(0, c.chopDuty);
    rig.run(0.02);
    EXPECT_NEAR(rig.motor().coilAAmps(), c.amps, 2e-3) << "chop " << c.chopDuty;
  }
}

TEST(StepperMotorModel, HoldsItsRatedHoldingTorqueWithBothPhasesAtRatedCurrent) {
  for (unsigned steps : {200u, 400u}) {
    MotorRig rig(motorOptions(steps));
    // Both coils forward at 1.7 A: the field sits at 45° electrical, between two full steps.
    const double duty = 1.7 / 3.3;
    for (unsigned b : {0u, 1u}) {
      rig.setVrefDuty(b, duty);
      rig.setInputs(b, 1, 0);
    }
    rig.run(0.05);
    // A slowly rising load, as a torque wrench would apply it, until the rotor slips: while it
    // holds, the rotor only creeps (well under 1 rpm); past the peak it runs away.
    double load = 0;
    while (std::fabs(rig.motor().speedRpm()) < 10 && load < 1) {
      load += 0.0005;
      rig.motor().setLoadTorque(load);
      rig.run(0.001);
    }
    const double meanAmps = (rig.motor().coilAAmps() + rig.motor().coilBAmps()) / 2;
    EXPECT_NEAR(meanAmps, 1.7, 0.03);
    // The wrench feels the motor's own static friction (its iron's hysteresis and bearings) too.
    EXPECT_NEAR(load, 0.40 + rig.motor().params().coulombNm(), 0.40 * 0.03) << steps << " steps";
  }
}

TEST(StepperMotorModel, TurnsOneFullStepPerQuarterElectricalPeriodWithTheWiringsDirection) {
  const struct {
    unsigned steps;
    MotorWiring wiring;
    double degPerStep;
  } cases[] = {
      {200, MotorWiring::Normal, 1.8},
      {200, MotorWiring::Reversed, -1.8},
      {400, MotorWiring::Normal, 0.9},
      {400, MotorWiring::Reversed, -0.9},
  };
  for (const auto& c : cases) {
    MotorRig rig(idealComparator(exactSteps(motorOptions(c.steps, c.wiring))));
    // 256 phase units of 1024 are a quarter period; 128 is the half step between. (A jump of
    // more than a quarter period would be ambiguous: the rotor takes the shorter way.)
    for (int units : {0, 128, 256, 512, 768, 1024, 1280, 1536, 1792, 2048, 1792, 1536, 1280, 1024, 768, 512, 256, 0,
                      -256, -384, -512}) {
      rig.drivePhase(2 * M_PI * units / 1024, 1.0);
      rig.run(0.15);
      const double want = c.degPerStep * units / 256.0;
      // Static friction holds the rotor wherever the field's restoring torque is below it: on a
      // full step within T_c / (N_r·K_t·I); half-way, the detent works against the field.
      const sim::StepperMotorParams p = rig.motor().params();
      const double stiffness = p.rotorTeeth() * (p.torqueConstant() * 1.0 - (units % 256 ? 4 * p.detentTorqueNm : 0));
      const double tolerance = p.coulombNm() / stiffness * 180 / M_PI + 1e-3;
      EXPECT_NEAR(rig.motor().shaftDegrees(), want, tolerance) << c.steps << " steps, phase " << units;
      EXPECT_EQ(rig.motor().speedRpm(), 0.0);
    }
  }
}

// The unit's own full steps: on each the rotor rests its step error off the ideal, different per
// step and not accumulating, so a whole turn of steps comes back to where it started.
TEST(StepperMotorModel, RestsOnEachFullStepItsOwnStepErrorOffTheIdeal) {
  for (unsigned steps : {200u, 400u}) {
    MotorRig rig(idealComparator(motorOptions(steps)));
    const sim::StepperMotorParams& p = rig.motor().params();
    ASSERT_EQ(p.fullStepError.size(), steps);
    EXPECT_GT(p.largestStepError(), 0.01);
    EXPECT_LE(p.largestStepError(), 0.05);
    const double stepDeg = 360.0 / steps;
    const double band = p.coulombNm() / (p.rotorTeeth() * p.torqueConstant() * 1.0) * 180 / M_PI + 1e-3;
    double worstOffIdeal = 0;
    // Forward over a turn and a bit, a quarter period at a time, then back again.
    std::vector<int> path;
    for (int k = 0; k <= static_cast<int>(steps) + 8; ++k) path.push_back(k);
    for (int k = static_cast<int>(steps) + 7; k >= -3; --k) path.push_back(k);
    for (int k : path) {
      rig.drivePhase(M_PI / 2 * k, 1.0);
      rig.run(0.03);
      const double restDeg = rig.motor().fullStepRestRad(k) * 180 / M_PI;
      const double e = p.fullStepError[static_cast<size_t>((k % static_cast<int>(steps) + steps) % steps)];
      EXPECT_NEAR(restDeg, stepDeg * (k + e), 1e-9);
      ASSERT_NEAR(rig.motor().shaftDegrees(), restDeg, band) << steps << " steps, step " << k;
      worstOffIdeal = std::max(worstOffIdeal, std::fabs(rig.motor().shaftDegrees() - stepDeg * k));
    }
    EXPECT_GT(worstOffIdeal, 0.5 * p.largestStepError() * stepDeg) << "the errors show on the shaft";
  }
}

TEST(StepperMotorModel, StandsStillWithoutMotorSupply) {
  for (double volts : {0.0, 12.0}) {
    MotorRig rig(idealComparator(motorOptions(200, MotorWiring::Normal, volts)));
    for (int units = 0; units <= 4096; units += 64) {
      rig.drivePhase(2 * M_PI * units / 1024, 2.0);
      rig.run(0.002);
    }
    rig.run(0.1);
    if (volts == 0) {
      EXPECT_EQ(rig.motor().shaftAngleRad(), 0.0);
      EXPECT_EQ(rig.motor().coilAAmps(), 0.0);
      EXPECT_EQ(rig.motor().coilBAmps(), 0.0);
    } else {
      EXPECT_NEAR(rig.motor().shaftDegrees(), 1.8 * 16, 0.05) << "the same drive turns a supplied motor";
    }
  }
}

TEST(StepperMotorModel, ShortedCoilsResistBeingTurnedMoreThanOpenOnes) {
  // A load that turns the shaft forwards: braked coils carry the back-EMF's current and with it
  // a drag torque; coasting coils carry none until the EMF exceeds VBB and two diodes.
  double speed[2];
  for (int brake = 0; brake < 2; ++brake) {
    MotorRig rig(motorOptions());
    rig.setInputs(0, brake, brake);
    rig.setInputs(1, brake, brake);
    rig.motor().setLoadTorque(-0.05);
    rig.run(0.3);
    speed[brake] = rig.motor().speedRpm();
  }
  EXPECT_GT(speed[0], 100.0);
  EXPECT_GT(speed[1], 0.0);
  EXPECT_LT(speed[1], 0.3 * speed[0]);
}

TEST(StepperMotorModel, HardStopsHoldTheShaftAgainstTheLoad) {
  MotorRig rig(motorOptions());
  rig.motor().setHardStops(-5 * M_PI / 180, 30 * M_PI / 180);
  rig.motor().setLoadTorque(0.1);
  rig.run(0.3);
  EXPECT_DOUBLE_EQ(rig.motor().shaftDegrees(), -5.0);
  EXPECT_EQ(rig.motor().speedRpm(), 0.0);
  rig.motor().setLoadTorque(-0.1);
  rig.run(0.3);
  EXPECT_DOUBLE_EQ(rig.motor().shaftDegrees(), 30.0);
}

TEST(StepperMotorModel, TorqueFallsWithSpeedAndAHigherSupplyHoldsItLonger) {
  const sim::StepperMotorParams p = sim::StepperMotorParams::nema17(200);
  const double kt = p.torqueConstant();
  const double slow12 = sim::pullOutTorqueNm(motorOptions(200, MotorWiring::Normal, 12), 1.7, 60);
  const double fast12 = sim::pullOutTorqueNm(motorOptions(200, MotorWiring::Normal, 12), 1.7, 1000);
  const double fast24 = sim::pullOutTorqueNm(motorOptions(200, MotorWiring::Normal, 24), 1.7, 1000);
  // At low speed the currents follow their references: the torque of 1.7 A, less the detent
  // and friction (about 0.03 N·m), and less where a long full step stretches the torque curve
  // (by 1.5 times the largest difference of neighbouring step errors).
  double stretch = 0;
  for (unsigned k = 0; k < 200; ++k) {
    stretch = std::max(stretch, std::fabs(p.fullStepError[(k + 1) % 200] - p.fullStepError[k]));
  }
  EXPECT_NEAR(slow12, kt * 1.7 * (1 - 1.5 * stretch), 0.15 * kt * 1.7);
  // At 1000 rpm the back-EMF (17 V peak) is more than 12 V: the current the supply can still
  // push against it and the inductance is far from the reference.
  EXPECT_LT(fast12, 0.6 * slow12);
  EXPECT_GT(fast24, 1.5 * fast12);
}

// The torque-speed figures are the motor's, not the integrator's: halving the integration step
// changes them by under 0.1 % at every speed up to 1500 rpm, at either supply, as the README
// says (0.093 % at 24 V and 1500 rpm, the most).
TEST(StepperMotorModel, HalvingTheIntegrationStepChangesThePullOutTorqueByUnderATenthOfAPercent) {
  for (double volts : {12.0, 24.0}) {
    for (double rpm : {60.0, 300.0, 500.0, 700.0, 900.0, 1100.0, 1300.0, 1500.0}) {
      WorldOptions coarse = motorOptions(200, MotorWiring::Normal, volts), fine = coarse;
      fine.motorUnit.integrationStepNs = coarse.motorUnit.integrationStepNs / 2;
      const double a = sim::pullOutTorqueNm(coarse, 1.7, rpm), b = sim::pullOutTorqueNm(fine, 1.7, rpm);
      ASSERT_GT(b, 0.02) << volts << " V, " << rpm << " rpm: a figure worth comparing";
      EXPECT_LT(std::fabs(a - b), 0.001 * b) << volts << " V, " << rpm << " rpm: " << a << " against " << b;
    }
  }
}

TEST(StepperMotorModel, OpenLoopSteppingStallsNoLaterThanThePullOutSpeedForItsLoad) {
  const WorldOptions o = motorOptions();
  auto crossing = [&](double loadNm) {
    // Where the pull-out curve falls to the load, between 100 and 1500 rpm.
    double lo = 100, hi = 1500;
    EXPECT_GT(sim::pullOutTorqueNm(o, 1.7, lo), loadNm);
    EXPECT_LT(sim::pullOutTorqueNm(o, 1.7, hi), loadNm);
    while (hi - lo > 10) {
      const double mid = (lo + hi) / 2;
      (sim::pullOutTorqueNm(o, 1.7, mid) > loadNm ? lo : hi) = mid;
    }
    return (lo + hi) / 2;
  };
  // Stepping faster and faster under a load, the free rotor falls out of step at the latest
  // where the dynamometer's torque falls to the load, earlier where its own oscillation grows
  // first; a lighter load, or a higher supply, takes it faster.
  double last = 0;
  for (double loadNm : {0.15, 0.1, 0.05}) {
    const double stall = sim::stallSpeedRpm(o, 1.7, loadNm, 400, 2000);
    EXPECT_LT(stall, 1.05 * crossing(loadNm)) << loadNm << " N·m";
    EXPECT_GT(stall, last + 20) << loadNm << " N·m";
    last = stall;
  }
  WorldOptions o24 = o;
  o24.motorSupplyVolts = 24;
  EXPECT_GT(sim::stallSpeedRpm(o24, 1.7, 0.1, 400, 2000), 1.2 * sim::stallSpeedRpm(o, 1.7, 0.1, 400, 2000));
}

// Mid-band instability: where the back-EMF approaches the supply the currents lag the rotor's
// oscillation and feed it, and the unloaded motor, ramped up gently open loop, cannot keep in
// step although the dynamometer still measures torque there; below and above it runs.
TEST(StepperMotorModel, UnloadedOpenLoopMotionIsUnstableInTheMidBand) {
  const WorldOptions o = motorOptions();
  EXPECT_TRUE(sim::openLoopRunsSteadily(o, 1.7, 300));
  EXPECT_FALSE(sim::openLoopRunsSteadily(o, 1.7, 800));
  EXPECT_GT(sim::pullOutTorqueNm(o, 1.7, 800), 0.1);
  EXPECT_TRUE(sim::openLoopRunsSteadily(o, 1.7, 1300));
}

TEST(StepperMotorModel, ObservingTheMotorDoesNotChangeWhatItDoes) {
  MotorRig quiet(motorOptions()), watched(motorOptions());
  double phase = 0;
  for (int i = 0; i < 4000; ++i) {
    phase += 0.02;
    for (MotorRig* rig : {&quiet, &watched}) {
      rig->drivePhase(phase, 1.2);
      rig->run(37e-6);
    }
    // Readings between the grid points of the integration, as an encoder would take them.
    for (int k = 0; k < 5; ++k) {
      watched.chip().advanceIdle(watched.chip().now() + 3000);
      (void)watched.motor().shaftAngleRad();
    }
    quiet.chip().advanceIdle(quiet.chip().now() + 15000);
  }
  EXPECT_EQ(quiet.motor().shaftAngleRad(), watched.motor().shaftAngleRad());
  EXPECT_EQ(quiet.motor().coilAAmps(), watched.motor().coilAAmps());
  EXPECT_GT(quiet.motor().shaftDegrees(), 10.0);
}

// A free rotor coasting with its coils open loses its kinetic energy to the iron's hysteresis and
// the bearings (a torque independent of speed) and to eddy currents (a drag proportional to it):
// between two passes of the same detent phase, a full step apart, the detent gives back what it
// took, and the loss per radian is T_c + B·ω. A line through the losses at several speeds gives
// the model's two figures back.
TEST(StepperMotorModel, IronAndBearingLossesSlowAFreeRotor) {
  for (unsigned steps : {200u, 400u}) {
    MotorRig rig(exactSteps(motorOptions(steps)));  // coils coasting: both inputs low
    const sim::StepperMotorParams& p = rig.motor().params();
    const double stepRad = 2 * M_PI / steps;
    std::vector<double> speed, lossPerRad;
    for (double omega0 : {30.0, 45.0, 60.0}) {  // back-EMF (10 V at most) under VBB and two diodes
      rig.motor().driveShaft(0, omega0);
      rig.run(1e-3);
      rig.motor().releaseShaftDrive();
      // The speed at each full step the rotor passes, while it turns the first few.
      double lastTheta = rig.motor().shaftAngleRad(), lastOmega = rig.motor().speedRadS();
      long k = static_cast<long>(std::floor(lastTheta / stepRad)) + 1;
      std::vector<double> atStep;
      for (int i = 0; i < 20000 && atStep.size() < 4; ++i) {
        rig.run(5e-6);
        const double theta = rig.motor().shaftAngleRad(), omega = rig.motor().speedRadS();
        if (theta >= k * stepRad) {
          const double f = (k * stepRad - lastTheta) / (theta - lastTheta);
          atStep.push_back(lastOmega + f * (omega - lastOmega));
          ++k;
        }
        lastTheta = theta;
        lastOmega = omega;
      }
      ASSERT_EQ(atStep.size(), 4u) << steps << " steps from " << omega0 << " rad/s";
      for (size_t j = 0; j + 1 < atStep.size(); ++j) {
        const double lost = 0.5 * p.rotorInertiaKgM2 * (atStep[j] * atStep[j] - atStep[j + 1] * atStep[j + 1]);
        speed.push_back((atStep[j] + atStep[j + 1]) / 2);
        lossPerRad.push_back(lost / stepRad);
      }
    }
    // Least squares: loss per radian = T_c + B·ω.
    double n = static_cast<double>(speed.size()), sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = 0; i < speed.size(); ++i) {
      sx += speed[i], sy += lossPerRad[i], sxx += speed[i] * speed[i], sxy += speed[i] * lossPerRad[i];
    }
    const double b = (n * sxy - sx * sy) / (n * sxx - sx * sx), tc = (sy - b * sx) / n;
    EXPECT_NEAR(tc, p.coulombNm(), 0.15 * p.coulombNm()) << steps << " steps: hysteresis and bearings";
    EXPECT_NEAR(b, p.viscousNmPerRadS(), 0.15 * p.viscousNmPerRadS()) << steps << " steps: eddy currents";
  }
  // The iron's losses follow the electrical frequency: twice the teeth, twice the hysteresis
  // torque and four times the eddy drag at the same shaft speed.
  const sim::StepperMotorParams a = sim::StepperMotorParams::nema17(200), c = sim::StepperMotorParams::nema17(400);
  EXPECT_DOUBLE_EQ(c.hysteresisNm, 2 * a.hysteresisNm);
  EXPECT_DOUBLE_EQ(c.eddyNmPerRadS, 4 * a.eddyNmPerRadS);
  EXPECT_DOUBLE_EQ(c.bearingNm, a.bearingNm);
}

}  // namespace
