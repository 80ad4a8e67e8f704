// The command-line engine. Every copy is bounded by the destination's fixed size, whatever
// bytes arrive: an over-long command word is cut (and so matches nothing), a line with an
// argument longer than its slot is refused rather than split, since the split would hand the
// command different arguments from those typed.
#include "cli/command.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "support/syslog.h"

namespace {

constexpr char CR = 13, LF = 10, BS = 8, DEL = 127, NUL = 0;
constexpr char kRecallKey[] = "\x1b[A";
constexpr unsigned kMaxWordChars = MAX_CMD_LENGTH - 1;
constexpr unsigned kMaxArgChars = MAX_ARG_LENGTH - 1;

bool isLeadingSpace(char c) { return c == ' ' || c == '\t' || c == LF || c == CR; }

void emptyLine(sCmdUart* ptrUart) {
  ptrUart->buffIndex = 0;
  ptrUart->buffer[0] = '\0';
}

// Copies at most max characters of src (up to its NUL) into dst and terminates it.
void copyBounded(char* dst, const char* src, size_t max) {
  size_t n = 0;
  while (n < max && src[n] != '\0') {
    dst[n] = src[n];
    ++n;
  }
  dst[n] = '\0';
}

void recallLastLine(sCmdUart* ptrUart, const char* cmdPrompt) {
  CommandPrintf(ptrUart, "\n\r%s", cmdPrompt);
  const uint8_t slot = ptrUart->histIndex == 0 ? CMD_HISTORY - 1 : ptrUart->histIndex - 1;
  const char* line = ptrUart->bufferHist[slot];
  if (line[0] != '\0') {
    copyBounded(ptrUart->buffer, line, MAX_LINE_CHARS);
    ptrUart->buffIndex = static_cast<uint8_t>(strlen(ptrUart->buffer));
    CommandPrintf(ptrUart, "%s", ptrUart->buffer);
  } else {
    emptyLine(ptrUart);
  }
  ptrUart->data = CMD_RECALLED;
}

}  // namespace

int strcicmp(const char* a, const char* b) {
  for (;; ++a, ++b) {
    const int d = tolower(static_cast<unsigned char>(*a)) - tolower(static_cast<unsigned char>(*b));
    if (d != 0 || *a == '\0') return d;
  }
}

int CommandInit(sCmdUart* ptrUart, uint8_t (*kbhit)(void), uint8_t (*getch)(void), uint8_t (*putch)(char data),
                uint8_t (*puts)(uint8_t* buffer, uint8_t length)) {
  ptrUart->kbhit = kbhit;
  ptrUart->getch = getch;
  ptrUart->putch = putch;
  ptrUart->puts = puts;
  ptrUart->histIndex = 0;
  ptrUart->buffIndex = 0;
  return 0;
}

int CommandPrintf(sCmdUart* ptrUart, const char* fmt, ...) {
  char vastr[CMD_PRINTF_BYTES];
  memset(vastr, 0, sizeof vastr);
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(vastr, sizeof vastr, fmt, ap);
  va_end(ap);
  const size_t length = strlen(vastr);
  if (ptrUart->puts != nullptr) {
    return ptrUart->puts(reinterpret_cast<uint8_t*>(vastr), static_cast<uint8_t>(length));
  }
  if (ptrUart->putch != nullptr) {
    for (size_t i = 0; i < length; ++i) ptrUart->putch(vastr[i]);
    return static_cast<int>(length);
  }
  return 0;
}

unsigned int CommandParse(sCmdUart* ptrUart, const sCommand* ptrCmds, const char* str, char delimitor) {
  char buff[MAX_CMD_LENGTH];
  char argv[MAX_ARGS][MAX_ARG_LENGTH];
  char* ptrArgv[MAX_ARGS];
  int argc = 0;

  const char* p = str;
  while (isLeadingSpace(*p)) ++p;
  if (*p == '\0') return 0;

  // The command word: only the delimiter ends it.
  size_t wordLength = 0;
  while (p[wordLength] != '\0' && p[wordLength] != delimitor) ++wordLength;
  copyBounded(buff, p, wordLength < kMaxWordChars ? wordLength : kMaxWordChars);
  p += wordLength;

  while (argc < static_cast<int>(MAX_ARGS)) {
    while (*p == ' ' || (*p == delimitor && *p != '\0')) ++p;
    if (*p == '\0') break;

    char quote = '\0';
    if (*p == '"' || *p == '\'') quote = *p++;
    size_t length = 0;
    if (quote != '\0') {
      while (p[length] != '\0' && p[length] != quote) ++length;
    } else {
      while (p[length] != '\0' && p[length] != delimitor) ++length;
    }
    if (length > kMaxArgChars) {
      CommandPrintf(ptrUart, "Argument too long (at most %u characters)\n\r", kMaxArgChars);
      return 0xFFFFFFFFu;
    }
    copyBounded(argv[argc], p, length);
    ++argc;
    p += length;
    if (quote != '\0' && *p == quote) ++p;

    // A single trailing delimiter stands for one more, empty, argument.
    if (p[0] == delimitor && p[0] != '\0' && p[1] == '\0' && argc < static_cast<int>(MAX_ARGS)) {
      argv[argc][0] = '\0';
      ++argc;
    }
  }

  for (unsigned i = 0; i < MAX_ARGS; ++i) ptrArgv[i] = argv[i];

  for (const sCommand* cmd = ptrCmds; cmd->function != nullptr; ++cmd) {
    if (strlen(cmd->name) == strlen(buff) && strcicmp(cmd->name, buff) == 0) {
      return static_cast<unsigned int>(cmd->function(ptrUart, argc, ptrArgv));
    }
  }
  CommandPrintf(ptrUart, "Unknown command (try 'help')\n\r");
  return 0xFFFFFFFFu;
}

int CommandProcess(sCmdUart* ptrUart, const sCommand* ptrCmds, char delimitor, const char* cmdPrompt) {
  if (ptrUart->kbhit() != 0) {
    ptrUart->data = ptrUart->getch();
    const char c = static_cast<char>(ptrUart->data);
    // A terminal's Backspace key sends DEL, which a terminal does not move its cursor for:
    // instead of its echo, the erase below sends the whole BS, blank, BS.
    if (c != DEL) ptrUart->putch(c);

    if (c == CR) {
      ptrUart->putch(LF);
      if (ptrUart->buffer[0] != '\0') {
        // An unchanged recall is already the newest history entry.
        if (ptrUart->lastChar != CMD_RECALLED) {
          copyBounded(ptrUart->bufferHist[ptrUart->histIndex], ptrUart->buffer, MAX_LINE_CHARS);
          ptrUart->histIndex = static_cast<uint8_t>((ptrUart->histIndex + 1) % CMD_HISTORY);
        }
        CommandParse(ptrUart, ptrCmds, ptrUart->buffer, delimitor);
      }
      CommandPrintf(ptrUart, "\n\r%s", cmdPrompt);
      emptyLine(ptrUart);
    }

    if (c == BS || c == DEL) {
      if (ptrUart->buffIndex > 0) {
        --ptrUart->buffIndex;
        ptrUart->buffer[ptrUart->buffIndex] = '\0';
        if (c == DEL) ptrUart->putch(BS);  // an echoed BS has moved the cursor back already
        ptrUart->putch(' ');
        ptrUart->putch(BS);
      }
    } else if (c != LF && c != CR && c != NUL && ptrUart->data <= 126) {
      // A NUL is not stored: it would end the line there, and the rest typed after it would
      // be lost without a word.
      ptrUart->buffer[ptrUart->buffIndex++] = c;
      ptrUart->buffer[ptrUart->buffIndex] = '\0';
      if (ptrUart->buffIndex > MAX_LINE_CHARS) {
        CommandPrintf(ptrUart, "\n\rERROR: Command buffer overflow\n\r");
        SysLog(LOG_ERROR, "ERROR:    %s %4d: Command buffer overflow", LOG_AT);
        emptyLine(ptrUart);
        CommandPrintf(ptrUart, "\n\r%s", cmdPrompt);
      }
    }
  }

  if (strstr(ptrUart->buffer, kRecallKey) != nullptr) recallLastLine(ptrUart, cmdPrompt);

  ptrUart->lastChar = ptrUart->data;
  return 0;
}
