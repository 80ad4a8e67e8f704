#pragma once

#include <string>

#include "orvik/usb_serial.h"

extern std::string g_usbWritten;
