// The commands that move the shaft or set where it is: steps, absolute and constant-velocity
// moves, the velocity and torque set-points, stop, homing, the zero and the position, and
// feedback on or off.
#include <math.h>

#include "board/board.h"
#include "cli/command_support.h"
#include "cli/commands.h"
#include "control/planner.h"
#include "control/stepper_controller.h"
#include "orvik/core.h"
#include "orvik/cpu.h"
#include "storage/nonvolatile.h"
#include "support/syslog.h"

using namespace cli;

namespace {

// The fastest velocity set-point [rpm]: half a turn a feedback tick, the most the tick can
// still tell from the other way round, at 6000 ticks a second.
constexpr float kMaxVelocityRpm = 180000.0f;
// A step count as the controller takes it, 16 bits.
constexpr int32_t kMaxStepCount = 65535;

// rpm to angle units per second.
int64_t rpmToVelocity(float rpm) { return floatToInt64((rpm * 65536.0f + 30.0f) / 60.0f); }

}  // namespace

int step_cmd(sCmdUart* ptrUart, int argc, char** argv) {
  if (argc == 0) {
    stepperCtrl.move(0, 1);
    return 0;
  }
  int32_t dir = 0, steps = 1;
  if (!argInt(argv[0], INT32_MIN, INT32_MAX, &dir) || (argc > 1 && !argInt(argv[1], 0, kMaxStepCount, &steps))) {
    CommandPrintf(ptrUart, "use 'step' or 'step 0' for a step forward, 'step 1' back, 'step 1 400' for 400 steps (up to %d)\n\r",
                  static_cast<int>(kMaxStepCount));
    return 1;
  }
  stepperCtrl.move(dir == 1 ? 1 : 0, static_cast<uint16_t>(steps));
  return 0;
}

int move_cmd(sCmdUart* ptrUart, int argc, char** argv) {
  float deg = 0, rpm = 0;
  if ((argc != 1 && argc != 2) || !argDegrees(argv[0], &deg) ||
      (argc == 2 && !argFloat(argv[1], -kMaxVelocityRpm, kMaxVelocityRpm, &rpm))) {
    CommandPrintf(ptrUart, "use 'move 90' to move to 90 degrees, 'move 90 10' to get there at 10 RPM (up to %d degrees either way)\n\r",
                  static_cast<int>(kMaxAngleDeg));
    return 1;
  }
  if (argc == 1) {
    const int32_t x = degreesToAngleUnits(deg);
    SysLog(LOG_DEBUG, "%s %4d: moving %d", LOG_AT, static_cast<int>(x));
    stepperCtrl.moveToAbsAngle(x);
  } else {
    planner.moveConstantVelocity(deg, rpm);
  }
  return 0;
}

int velocity_cmd(sCmdUart* ptrUart, int argc, char** argv) {
  if (argc == 1) {
    float rpm = 0;
    if (!argFloat(argv[0], -kMaxVelocityRpm, kMaxVelocityRpm, &rpm)) {
      CommandPrintf(ptrUart, "velocity must be a number of RPM from -%d to %d\n\r", static_cast<int>(kMaxVelocityRpm),
                    static_cast<int>(kMaxVelocityRpm));
      return 1;
    }
    stepperCtrl.setVelocity(rpmToVelocity(rpm));
  }
  const int64_t v = stepperCtrl.getVelocity();
  const int64_t h = scaleBy65536th(v, 6000);  // hundredths of rpm
  const int64_t whole = h / 100;
  const int64_t digits = h % 100 < 0 ? -(h % 100) : h % 100;
  CommandPrintf(ptrUart, "Velocity is %s%d.%02d - %d\n\r", signOf(h, whole), static_cast<int>(whole),
                static_cast<int>(digits), static_cast<int>(static_cast<int32_t>(static_cast<uint32_t>(v))));
  return 0;
}

void torqueSetToZeroSpecialBehaviour() {
  if (stepperCtrl.getControlMode() == CTRL_TORQUE) {
    stepperCtrl.acceptPositionAndStealthSwitchMode(storedSystemParams().controllerMode);
  }
}

int torque_cmd(sCmdUart* ptrUart, int argc, char** argv) {
  if (argc == 0) {
    CommandPrintf(ptrUart, "torque %d\n\r", static_cast<int>(stepperCtrl.getTorque()));
  } else if (argc == 1) {
    int32_t t = 0;
    if (!argInt(argv[0], INT32_MIN, INT32_MAX, &t)) {
      CommandPrintf(ptrUart, "use 'torque t' where t is an integer between -128 and 127\n\r");
      return 1;
    }
    if (t < -128 || t > 127) {
      CommandPrintf(ptrUart, "Error setting torque %d: not in valid range [-128, 127].", static_cast<int>(t));
    } else if (t == 0) {
      torqueSetToZeroSpecialBehaviour();
      stepperCtrl.setTorque(0);
      const feedbackCtrl_t mode = stepperCtrl.getControlMode();
      if (mode == CTRL_POS_PID) {
        CommandPrintf(ptrUart, "controller Current-Position-PID(3)");
      } else if (mode == CTRL_SIMPLE) {
        CommandPrintf(ptrUart, "controller Simple-Position-PID(2)");
      }
    } else {
      stepperCtrl.setTorque(static_cast<int8_t>(t));
      CommandPrintf(ptrUart, "torque set to %d", static_cast<int>(t));
      stepperCtrl.stealthSwitchMode(CTRL_TORQUE);
    }
  }
  return 0;
}

int stop_cmd(sCmdUart*, int, char**) {
  planner.stop();
  return 0;
}

void errorPinISR() { planner.stop(); }

namespace {

// Planner ticks a homing move from `start` to `target` [deg] needs at most, with its set-point
// a float advanced by `increment` [deg] a tick; -1 when it may never get there. Far from zero
// the sum rounds to the floats near it: each tick then adds the increment to within half the
// spacing of those floats, and nothing once that half is as large as the increment.
double homeTicksAtMost(float start, float target, float increment) {
  const float farthest = fmaxf(fabsf(start), fabsf(target)) + increment;
  const float spacing = nextafterf(farthest, INFINITY) - farthest;
  const double leastAdvance = static_cast<double>(increment) - static_cast<double>(spacing) / 2.0;
  if (!(leastAdvance > static_cast<double>(increment) / 2.0)) return -1.0;
  return fabs(static_cast<double>(target) - static_cast<double>(start)) / leastAdvance + 2.0;
}

}  // namespace

// The homing move holds both ports until it ends, so it must be one that ends by itself: a
// speed of 0, a number that is not finite, or a speed too small to move the set-point at that
// distance from zero is refused; the wait is bounded by the time the planner needs at that
// speed (the planner ticks a little slower than the 3000 a second its increment assumes), after
// which the move is stopped and no zero is set.
int home_cmd(sCmdUart* ptrUart, int argc, char** argv) {
  const char* const usage = "home needs a finite distance and a speed other than 0, 'home 360 0.5'\n\r";
  double distance = 360.0;
  float rpm = 1.0f;
  if ((argc >= 1 && !argDouble(argv[0], -kMaxAngleDeg, kMaxAngleDeg, &distance)) ||
      (argc >= 2 && !argFloat(argv[1], -kMaxVelocityRpm, kMaxVelocityRpm, &rpm)) || rpm == 0.0f) {
    CommandPrintf(ptrUart, "%s", usage);
    return 1;
  }
  const float start = angleUnitsToDegrees(stepperCtrl.getCurrentAngle());
  const float target = static_cast<float>(static_cast<double>(start) + distance);
  const float increment = static_cast<float>(fabs(static_cast<double>(rpm)) * 360.0 / 60.0 / 3000.0);
  if (!(fabsf(target) <= kMaxAngleDeg)) {
    CommandPrintf(ptrUart, "%s", usage);
    return 1;
  }
  // The longest wait millis() can time.
  constexpr double kLongestMs = 2147483647.0;
  const double ticks = homeTicksAtMost(start, target, increment);
  const double limitMs = ticks / 2999.0 * 1000.0 * 1.01 + 500.0;
  if (ticks < 0.0 || limitMs > kLongestMs) {
    const Degrees at(start);
    CommandPrintf(ptrUart, "home cannot end at that speed from %s deg, 'home 360 0.5'\n\r", at.text);
    return 1;
  }

  attachInterrupt(PIN_ENABLE_INPUT, errorPinISR, FALLING);
  if (!planner.moveConstantVelocity(target, rpm)) {
    detachInterrupt(PIN_ENABLE_INPUT);
    return 1;
  }
  const uint32_t started = millis();
  bool ended = true;
  // Only interrupts end the wait (the planner's tick, the ENABLE edge): sleep between looks.
  while (planner.currentMode != PLANNER_NONE) {
    if (static_cast<double>(millis() - started) > limitMs) {
      planner.stop();
      ended = false;
    } else {
      cpuWaitForInterrupt();
    }
  }
  detachInterrupt(PIN_ENABLE_INPUT);

  const Degrees at(angleUnitsToDegrees(stepperCtrl.getCurrentAngle()));
  if (!ended) {
    CommandPrintf(ptrUart, "home stopped: the move did not end in time, at %s deg\n\r", at.text);
    return 1;
  }
  CommandPrintf(ptrUart, "home is %s deg\n\r", at.text);
  stepperCtrl.setZero();
  return 0;
}

int setzero_cmd(sCmdUart*, int, char**) {
  stepperCtrl.setZero();
  return 0;
}

int setpos_cmd(sCmdUart* ptrUart, int argc, char** argv) {
  float deg = 0;
  if (argc < 1 || !argDegrees(argv[0], &deg)) {
    CommandPrintf(ptrUart, "use 'setpos 90' to make the present angle 90 degrees (up to %d)\n\r", static_cast<int>(kMaxAngleDeg));
    return 1;
  }
  stepperCtrl.setAngle(static_cast<int64_t>(degreesToAngleUnits(fabsf(deg))));
  return 0;
}

int feedback_cmd(sCmdUart* ptrUart, int argc, char** argv) {
  int32_t on = 0;
  if (argc == 0 || !argInt(argv[0], INT32_MIN, INT32_MAX, &on)) {
    CommandPrintf(ptrUart, "must pass argument, 'feedback 0' - disables, 'feedback 1' - enables");
    return 1;
  }
  stepperCtrl.feedback(on != 0);
  return 0;
}
