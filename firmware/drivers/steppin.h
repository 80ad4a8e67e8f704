// Step and direction input, counted in hardware: STEP rising edges become EIC events that the
// event system carries to TCC2, which counts them up or down by the DIR level. Software folds
// TCC2's 16-bit count into a 64-bit running total.
#pragma once

#include <stdint.h>

// Steps since start-up: +1 or -1 per STEP rising edge, the sign from DIR and the stored
// direction setting. Written only by getSteps().
extern volatile int64_t steps;

// Sets the counting chain up (EIC lines 11 and 10, EVSYS channels 0 and 1, TCC2); start-up
// calls it once the controller runs.
void stepPinSetup();
void setupStepEvent();
// Turns the EIC on unless it already is.
void enableEIC();
// Applies the stored direction setting (SystemParams.dirPinRotation in the parameter image) to
// the DIR line's sense when it changed.
void checkDir();
// Brings `steps` up to date with TCC2 and returns it; before stepPinSetup, returns it as is.
// Not reentrant: a main-loop caller must hold the feedback tick off around it (the tick calls
// it too), e.g. inside enterCriticalSection()/exitCriticalSection().
int64_t getSteps();
