// The log: printf-style messages with a colour escape by level, written to one stream (the log
// UART) and, with DebugUART on, to the USB serial port as well. Safe to enter from an interrupt
// handler while another message is being written: that message is parked and written, under a
// banner, at the start of the next log call.
#pragma once

#include <stdint.h>

#include "orvik/print.h"

enum eLogLevel : uint8_t {
  LOG_EMERG = 0,
  LOG_ALERT = 1,
  LOG_CRIT = 2,
  LOG_ERROR = 3,
  LOG_WARNING = 4,
  LOG_NOTICE = 5,
  LOG_INFO = 6,
  LOG_DEBUG = 7,
  LOG_DISABLED = 8,
};

// The source position every log call passes first: "%s %4d: " and its two arguments.
#define LOG_AT __FILE_NAME__, __LINE__

extern Stream* ptrSerial;
extern eLogLevel SyslogLevelToWrite;
extern bool DebugUART;
extern volatile int SysLogInitDone;
extern volatile int SysLogProcessing;
extern volatile int SysLogMissed;

void SysLogInit(Stream* ptrSerialObj, eLogLevel LevelToWrite);
void SysLog(eLogLevel priorty, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void SysLogPuts(const char* ptrStr);
void SysLogDebug(bool x);
int SysLogDisable();
int SysLogEnable();
int SysLogIsEnabled();
