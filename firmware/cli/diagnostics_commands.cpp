// The commands that look at the running drive or restart it: the shaft angle, the error, the
// step count, the tick's duration, the encoder's diagnostics, the input pins, the binary
// history stream, the log on USB, a reboot and the boot loader.
#include <math.h>

#include "board/board.h"
#include "cli/application.h"
#include "cli/command_support.h"
#include "cli/commands.h"
#include "control/planner.h"
#include "control/stepper_controller.h"
#include "drivers/steppin.h"
#include "orvik/core.h"
#include "orvik/cpu.h"
#include "support/syslog.h"

using namespace cli;

int readpos_cmd(sCmdUart* ptrUart, int, char**) {
  const float pos = angleUnitsToDegrees(stepperCtrl.getCurrentAngle());
  const int32_t whole = floatToInt32(pos);
  const double hundredths = fabsf(pos - static_cast<float>(whole)) * 100.0;  // 0 to under 100
  const char* sign = (pos < 0.0f && whole == 0) ? "-" : "";
  CommandPrintf(ptrUart, "encoder %s%d.%02d", sign, static_cast<int>(whole), static_cast<int>(doubleToInt32(hundredths)));
  return 0;
}

int geterror_cmd(sCmdUart* ptrUart, int, char**) {
  const Degrees e(angleUnitsToDegrees(stepperCtrl.getLoopError()));
  CommandPrintf(ptrUart, "error %s deg", e.text);
  return 0;
}

int getsteps_cmd(sCmdUart* ptrUart, int, char**) {
  // The tick advances the same total from the same counter read: interleaved, both would add
  // the pulses since the tick's last read, and the tick would take them twice.
  const bool tick = enterCriticalSection();
  const int64_t steps = getSteps();
  exitCriticalSection(tick);
  CommandPrintf(ptrUart, "steps %li\n\r", static_cast<long>(static_cast<int32_t>(static_cast<uint64_t>(steps))));
  return 0;
}

int looptime_cmd(sCmdUart* ptrUart, int, char**) {
  CommandPrintf(ptrUart, "%dus", static_cast<int>(stepperCtrl.getLoopTime()));
  return 0;
}

int encoderdiag_cmd(sCmdUart* ptrUart, int, char**) {
  char text[512];
  text[0] = '\0';
  stepperCtrl.encoderDiagnostics(text);
  text[sizeof text - 1] = '\0';
  CommandPrintf(ptrUart, "%s", text);
  return 0;
}

int pinread_cmd(sCmdUart* ptrUart, int, char**) {
  static const uint32_t pins[7] = {PIN_STEP_INPUT, PIN_DIR_INPUT, PIN_ENABLE_INPUT, PIN_ERROR, PIN_A3, PIN_LOG_TX,
                                   PIN_LOG_RX};
  unsigned bits = 0;
  for (unsigned i = 0; i < 7; ++i) {
    if (digitalRead(pins[i]) == HIGH) bits |= 1u << i;
  }
  CommandPrintf(ptrUart, "0x%02X\n\r", bits);
  return 0;
}

int data_cmd(sCmdUart* ptrUart, int argc, char** argv) {
  int32_t on = 0;
  if (argc != 1 || !argInt(argv[0], INT32_MIN, INT32_MAX, &on)) {
    CommandPrintf(ptrUart, "use 'data 1' to start the binary data output, 'data 0' to stop it\n\r");
    return 1;
  }
  setHistoryStream(on);
  return 0;
}

int debug_cmd(sCmdUart* ptrUart, int argc, char** argv) {
  int32_t on = 0;
  if (argc == 0 || !argInt(argv[0], INT32_MIN, INT32_MAX, &on)) {
    CommandPrintf(ptrUart, "use 'debug 1' to copy the log to USB, 'debug 0' to stop\n\r");
    return 1;
  }
  SysLogDebug(on != 0);
  return 0;
}
// ---- restarts ----------------------------------------------------------------------------

int reboot_cmd(sCmdUart*, int, char**) { NVIC_SystemReset(); }

int boot_cmd(sCmdUart*, int, char**) {
  initiateReset(250);
  return 0;
}

