// The log: formatting, colour by level, and the re-entry guard for interrupt handlers.
#include "support/syslog.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "orvik/usb_serial.h"

Stream* ptrSerial = nullptr;
eLogLevel SyslogLevelToWrite = LOG_EMERG;
bool DebugUART = false;
volatile int SysLogInitDone = 0;
volatile int SysLogProcessing = 0;
volatile int SysLogMissed = 0;

namespace {
constexpr unsigned kBufSize = 250;
constexpr char kEol[] = "\n\r";
volatile int SysLog_Enabled = 1;
char buffer[kBufSize];  // messages parked while another log call was writing
unsigned int BufIndex = 0;

void park(const char* fmt, va_list ap) {
  vsnprintf(&buffer[BufIndex], kBufSize - BufIndex, fmt, ap);
  BufIndex = static_cast<unsigned>(strlen(buffer));
  snprintf(&buffer[BufIndex], kBufSize - BufIndex, "%s", kEol);
  BufIndex = static_cast<unsigned>(strlen(buffer));
  SysLogMissed = SysLogMissed + 1;
}
}  // namespace

void SysLogInit(Stream* ptrSerialObj, eLogLevel LevelToWrite) {
  ptrSerial = ptrSerialObj;
  SyslogLevelToWrite = LevelToWrite;
  SysLogInitDone = 1;
  BufIndex = 0;
  memset(buffer, 0, sizeof(buffer));
}

void SysLogPuts(const char* ptrStr) {
  if (SysLog_Enabled == 0) return;
  if (ptrSerial != nullptr) ptrSerial->write(ptrStr);
  if (DebugUART) Serial.write(ptrStr);
}

void SysLogDebug(bool x) { DebugUART = x; }

int SysLogDisable() {
  const int previous = SysLog_Enabled;
  SysLog_Enabled = 0;
  return previous;
}

int SysLogEnable() {
  const int previous = SysLog_Enabled;
  SysLog_Enabled = 1;
  return previous;
}

int SysLogIsEnabled() { return SysLog_Enabled; }

void SysLog(eLogLevel priorty, const char* fmt, ...) {
  const int previousState = SysLog_Enabled;
  char vastr[kBufSize];
  memset(vastr, 0, sizeof(vastr));

  va_list ap;
  if (SysLogProcessing != 0) {
    // Another call is writing (we interrupted it): park this one for the next call.
    va_start(ap, fmt);
    park(fmt, ap);
    va_end(ap);
    return;
  }
  SysLogProcessing = 1;

  if (SysLogInitDone == 0) {
    SysLogInit(nullptr, LOG_WARNING);
    SysLog(LOG_WARNING, "WARNING:  %s %4d: You should init SysLog", LOG_AT);
  }

  if (SysLogMissed != 0) {
    SysLogPuts("*** Reentrant Log call possible loss of message(s):");
    SysLogPuts(kEol);
    if (BufIndex != 0) {
      SysLogPuts(buffer);
      memset(buffer, 0, sizeof(buffer));
      BufIndex = 0;
    }
    SysLogPuts("***********");
    SysLogPuts(kEol);
    SysLogMissed = 0;
  }

  memset(vastr, 0, sizeof(vastr));
  va_start(ap, fmt);
  vsnprintf(vastr, sizeof(vastr), fmt, ap);
  va_end(ap);

  if (priorty <= LOG_ERROR) {
    SysLog_Enabled = 1;  // errors are written even with the log switched off
    SysLogPuts("\033[31m");
  } else if (priorty == LOG_DEBUG) {
    SysLogPuts("\033[37m");
  } else if (priorty == LOG_WARNING) {
    SysLogPuts("\033[34m");
  }
  SysLogPuts(vastr);
  SysLogPuts("\033[0m");
  SysLogPuts(kEol);

  SysLogProcessing = 0;
  SysLog_Enabled = previousState;
}
