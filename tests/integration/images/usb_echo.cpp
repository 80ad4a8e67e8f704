// Test sketch for the USB serial port: echoes what the host sends, answers a few commands, and
// reports on the log UART every change of the port's boolean test and of DTR.
//
// A line that starts with '!' is a command, ended by CR:
//   !burst N    N bytes of the counter text "000000 000001 ..." in one write(buf, len) per 100 bytes
//   !hold MS    stops reading for MS milliseconds (the host must be held off, not lose data)
//   !status     "bool=B dtr=D rts=R baud=N" and a line end, by print/println
//   !detach MS  Serial.end(), MS milliseconds off the bus, Serial.begin() again
// Everything else comes straight back, one write(byte) per byte.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "board/board.h"
#include "board/variant.h"
#include "orvik/core.h"

namespace {

char command[32];
int commandLength = -1;  // -1: not in a command line
bool lastBool = false, lastDtr = false;

void logLine(const char* text) {
  char line[80];
  snprintf(line, sizeof line, "%s at %lu ms\n", text, static_cast<unsigned long>(millis()));
  Serial5.write(line);
}

void burst(long bytes) {
  char chunk[100];
  size_t filled = 0;
  long sent = 0, counter = 0;
  while (sent < bytes) {
    char number[24];
    snprintf(number, sizeof number, "%06ld ", counter++ % 1000000);
    for (int i = 0; i < 7 && sent < bytes; ++i, ++sent) {
      chunk[filled++] = number[i];
      if (filled == sizeof chunk) {
        if (Serial.write(reinterpret_cast<const uint8_t*>(chunk), filled) != filled) logLine("burst short write");
        filled = 0;
      }
    }
  }
  if (filled > 0 && Serial.write(reinterpret_cast<const uint8_t*>(chunk), filled) != filled) {
    logLine("burst short write");
  }
  logLine("burst done");
}

void runCommand() {
  command[commandLength] = '\0';
  if (strncmp(command, "burst ", 6) == 0) {
    burst(atol(command + 6));
  } else if (strncmp(command, "hold ", 5) == 0) {
    delay(static_cast<uint32_t>(atol(command + 5)));
  } else if (strcmp(command, "status") == 0) {
    Serial.print("bool=");
    Serial.print(static_cast<bool>(Serial) ? 1 : 0);
    Serial.print(" dtr=");
    Serial.print(Serial.dtr() ? 1 : 0);
    Serial.print(" rts=");
    Serial.print(Serial.rts() ? 1 : 0);
    Serial.print(" baud=");
    Serial.println(static_cast<unsigned long>(Serial.baud()));
  } else if (strncmp(command, "detach ", 7) == 0) {
    Serial.end();
    logLine("detached");
    delay(static_cast<uint32_t>(atol(command + 7)));
    Serial.begin(115200);
    logLine("attached");
  } else {
    logLine("unknown command");
  }
}

}  // namespace

void setup() {
  Serial5.begin(115200);
  pinPeripheral(PIN_LOG_TX, PIO_SERCOM_ALT);
  pinPeripheral(PIN_LOG_RX, PIO_SERCOM_ALT);
  Serial.begin(115200);
  logLine("started");
}

void loop() {
  const bool b = static_cast<bool>(Serial);
  if (b != lastBool) {
    lastBool = b;
    logLine(b ? "bool 1" : "bool 0");
  }
  const bool d = Serial.dtr();
  if (d != lastDtr) {
    lastDtr = d;
    logLine(d ? "dtr 1" : "dtr 0");
  }
  while (Serial.available() > 0) {
    const int c = Serial.read();
    if (commandLength < 0 && c == '!') {
      commandLength = 0;
    } else if (commandLength >= 0) {
      if (c == '\r') {
        runCommand();
        commandLength = -1;
        break;  // a command may change what the loop should report first
      }
      if (commandLength < static_cast<int>(sizeof command) - 1) command[commandLength++] = static_cast<char>(c);
    } else {
      Serial.write(static_cast<uint8_t>(c));
    }
  }
}
