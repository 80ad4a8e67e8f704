// The control laws' one entry: the table from the active mode to its law, and where a law puts
// the field. A new law is a file of its own beside law_simple.cpp, a member of StepperCtrl, and
// a case here.
#include <stdint.h>

#include "control/stepper_controller.h"

void StepperCtrl::moveToAngle(int32_t a, uint32_t ma) {
  // The product may wrap: that drops whole multiples of 65536 phase units, whole cycles.
  const uint32_t phase =
      (static_cast<uint32_t>(static_cast<uint16_t>(a)) * static_cast<uint32_t>(motorParams.fullStepsPerRotation) *
           256u +
       32768u) /
      65536u;
  stepperDriver.move(static_cast<int32_t>(phase), ma > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ma));
}

// From the tick only: the law of the active mode drives the coils and says whether its error
// is over the limit. Off and open loop leave the coils to the moves.
bool StepperCtrl::applyControlLaw(int64_t desiredLoc, int64_t location, Control_t* ptrCtrl) {
  bool result = false;
  switch (systemParams.controllerMode) {
    case CTRL_OFF:
    case CTRL_OPEN:
      enableFeedback = false;
      break;
    case CTRL_POS_PID:
      result = pidFeedback(desiredLoc, location, ptrCtrl);
      break;
    case CTRL_POS_VELOCITY_PID:
      result = vpidFeedback(desiredLoc, location, ptrCtrl);
      break;
    case CTRL_TORQUE:
      result = torqueLoop(location, ptrCtrl);
      break;
    case CTRL_SIMPLE:
    case CTRL_PRECISE:  // the simple law on the precise mode's location and advance (the tick's)
    default:
      result = simpleFeedback(desiredLoc, location, ptrCtrl);
      break;
  }
  return result;
}
