// libFuzzer target for the command-line engine: arbitrary bytes typed into both ports at once
// (the STEP/DIR UART and USB, one engine step each per pass, UART first, as the main loop
// serves them), and the same bytes parsed directly as one line of any length with any
// delimiter. Handlers check what the engine hands them; the engine's records are checked after
// every step. Built with AddressSanitizer and UndefinedBehaviorSanitizer, so any read or
// write past a buffer ends the run.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "cli/command.h"
#include "support/syslog.h"

namespace {

struct TypedBytes {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t next = 0;
  std::string seen;  // what the port sent back
};

TypedBytes uart, usb;

uint8_t uartKbhit() { return uart.next < uart.size ? 1 : 0; }
uint8_t uartGetch() { return uart.data[uart.next++]; }
uint8_t uartPutch(char c) {
  uart.seen.push_back(c);
  return 1;
}
uint8_t usbKbhit() { return usb.next < usb.size ? 1 : 0; }
uint8_t usbGetch() { return usb.data[usb.next++]; }
uint8_t usbPutch(char c) {
  usb.seen.push_back(c);
  return 1;
}

// Every argument the engine hands over must be a NUL-terminated slot of at most 39 characters
// (a longer one refuses the line).
int probe(sCmdUart* port, int argc, char** argv) {
  if (argc < 0 || argc > static_cast<int>(MAX_ARGS)) __builtin_trap();
  size_t total = 0;
  for (int i = 0; i < argc; ++i) {
    const size_t n = strnlen(argv[i], MAX_ARG_LENGTH);
    if (n >= MAX_ARG_LENGTH) __builtin_trap();
    total += n;
  }
  // Replies of every length, past the 254-character cut as well.
  CommandPrintf(port, "%d:%s|%s|%s|%s|%s|%s|%s", argc, argc > 0 ? argv[0] : "", argc > 1 ? argv[1] : "",
                argc > 2 ? argv[2] : "", argc > 3 ? argv[3] : "", argc > 4 ? argv[4] : "", argc > 5 ? argv[5] : "",
                argc > 6 ? argv[6] : "");
  return static_cast<int>(total);
}

#define CMD(name) {name, probe, "help of " name}
const sCommand kCmds[] = {
    CMD("help"),        CMD("calibrate"),     CMD("getcal"),           CMD("testcal"),      CMD("microsteps"),
    CMD("step"),        CMD("feedback"),      CMD("readpos"),          CMD("encoderdiag"),  CMD("spid"),
    CMD("vpid"),        CMD("ppid"),          CMD("dirpin"),           CMD("enablepinmode"), CMD("errorlimit"),
    CMD("ctrlmode"),    CMD("maxcurrent"),    CMD("holdcurrent"),      CMD("homecurrent"),  CMD("motorwiring"),
    CMD("stepsperrotation"), CMD("boot"),     CMD("move"),             CMD("velocity"),     CMD("torque"),
    CMD("factoryreset"), CMD("stop"),         CMD("setzero"),          CMD("data"),         CMD("looptime"),
    CMD("eepromerror"), CMD("eepromloc"),     CMD("eepromwrite"),      CMD("setpos"),       CMD("reboot"),
    CMD("eepromsetloc"), CMD("homepin"),      CMD("homeangledelay"),   CMD("home"),         CMD("pinread"),
    CMD("errorpin"),    CMD("geterror"),      CMD("getsteps"),         CMD("debug"),        {"", nullptr, ""},
};
#undef CMD

void checkRecord(const sCmdUart& r) {
  if (r.buffIndex > MAX_LINE_CHARS) __builtin_trap();
  if (memchr(r.buffer, 0, sizeof r.buffer) == nullptr) __builtin_trap();
  // Every stored character counts: a NUL typed into the line would end it early.
  if (strlen(r.buffer) != r.buffIndex) __builtin_trap();
  if (r.histIndex >= CMD_HISTORY) __builtin_trap();
  for (const auto& line : r.bufferHist) {
    if (memchr(line, 0, sizeof line) == nullptr) __builtin_trap();
  }
}

sCmdUart uartRecord, usbRecord;
bool initialised = false;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!initialised) {
    SysLogInit(nullptr, LOG_DEBUG);
    initialised = true;
  }
  if (size == 0) return 0;

  // The first byte splits the rest between the two ports.
  const uint8_t* rest = data + 1;
  const size_t restSize = size - 1;
  const size_t toUart = restSize * data[0] / 255;
  uart = TypedBytes{rest, toUart, 0, {}};
  usb = TypedBytes{rest + toUart, restSize - toUart, 0, {}};

  // Fresh records each run, as after a reset: all zero, then CommandInit.
  uartRecord = sCmdUart{};
  usbRecord = sCmdUart{};
  CommandInit(&uartRecord, uartKbhit, uartGetch, uartPutch, nullptr);
  CommandInit(&usbRecord, usbKbhit, usbGetch, usbPutch, nullptr);
  while (uart.next < uart.size || usb.next < usb.size) {
    CommandProcess(&uartRecord, kCmds, ' ', ":>");
    CommandProcess(&usbRecord, kCmds, ' ', ":>");
    checkRecord(uartRecord);
    checkRecord(usbRecord);
  }
  CommandProcess(&uartRecord, kCmds, ' ', ":>");  // idle passes
  CommandProcess(&usbRecord, kCmds, ' ', ":>");
  checkRecord(uartRecord);
  checkRecord(usbRecord);

  // The same bytes as one line of any length, with the first byte as the delimiter.
  const std::string line(reinterpret_cast<const char*>(rest), restSize);
  CommandParse(&usbRecord, kCmds, line.c_str(), static_cast<char>(data[0]));
  return 0;
}
