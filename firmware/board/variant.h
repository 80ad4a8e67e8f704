// The board's serial ports on their SERCOM units (pin table: g_APinDescription in core.h).
#pragma once

#include "orvik/core.h"
#include "orvik/uart.h"
#include "orvik/usb_serial.h"

extern Uart Serial1;  // SERCOM0: receive pin 0 (pad 3), transmit pin 1 (pad 2); STEP/DIR UART
extern Uart Serial5;  // SERCOM5: receive pin 31 (pad 3), transmit pin 30 (pad 2); the log
