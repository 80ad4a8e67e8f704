// The command-line engine, fed typed bytes through a fake port: what the terminal sees, which
// command runs with which arguments, the history, and the fixed sizes holding against any input.
#include "cli/command.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "recording_stream.h"
#include "support/syslog.h"

namespace {

std::deque<uint8_t> g_in;
std::string g_out;
std::string g_putsOut;
std::vector<std::string> g_calls;  // "name(arg|arg|...)" for each command that ran

uint8_t fakeKbhit() { return g_in.empty() ? 0 : 1; }
uint8_t fakeGetch() {
  const uint8_t c = g_in.front();
  g_in.pop_front();
  return c;
}
uint8_t fakePutch(char c) {
  g_out.push_back(c);
  return 1;
}
uint8_t fakePuts(uint8_t* text, uint8_t length) {
  g_putsOut.append(reinterpret_cast<const char*>(text), length);
  return length;
}

std::string call(const char* name, int argc, char** argv) {
  std::string s = std::string(name) + "(";
  for (int i = 0; i < argc; ++i) s += (i ? "|" : "") + std::string(argv[i]);
  return s + ")";
}

int help_cmd(sCmdUart* port, int argc, char** argv) {
  g_calls.push_back(call("help", argc, argv));
  CommandPrintf(port, "<help>");
  return 0;
}
int move_cmd(sCmdUart* port, int argc, char** argv) {
  g_calls.push_back(call("move", argc, argv));
  CommandPrintf(port, "<move>");
  return 7;
}
int microsteps_cmd(sCmdUart* port, int argc, char** argv) {
  g_calls.push_back(call("microsteps", argc, argv));
  CommandPrintf(port, "<microsteps>");
  return 0;
}

const sCommand kCmds[] = {
    {"help", help_cmd, "Displays this message"},
    {"move", move_cmd, "moves"},
    {"microsteps", microsteps_cmd, "microsteps"},
    {"", nullptr, ""},
};

class CommandEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    g_in.clear();
    g_out.clear();
    g_putsOut.clear();
    g_calls.clear();
    port = sCmdUart{};
    CommandInit(&port, fakeKbhit, fakeGetch, fakePutch, nullptr);
    SysLogInit(&log, LOG_DEBUG);
  }

  // Types the bytes, one engine call per byte, as the main loop would.
  std::string type(const std::string& bytes) {
    g_out.clear();
    for (char c : bytes) g_in.push_back(static_cast<uint8_t>(c));
    while (!g_in.empty()) CommandProcess(&port, kCmds, ' ', ":>");
    CommandProcess(&port, kCmds, ' ', ":>");  // an idle pass changes nothing
    return g_out;
  }

  sCmdUart port;
  RecordingStream log;
};

const std::string kPrompt = "\n\r:>";
// A literal with NULs in it, whole.
template <size_t N>
std::string bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}
const std::string kUnknown = "Unknown command (try 'help')\n\r";
const std::string kOverflow = "\n\rERROR: Command buffer overflow\n\r";
const std::string kTooLong = "Argument too long (at most 39 characters)\n\r";

TEST_F(CommandEngine, TypedLinesGiveTheseEchoesRepliesAndCalls) {
  const std::string x39(39, 'x'), y6(6, 'y');
  const struct {
    std::string typed;
    std::string seen;  // everything the terminal receives
    std::vector<std::string> calls;
  } cases[] = {
      {"help\r", "help\r\n<help>" + kPrompt, {"help()"}},
      {"   help\r", "   help\r\n<help>" + kPrompt, {"help()"}},
      {"\t\thelp\r", "\t\thelp\r\n<help>" + kPrompt, {"help()"}},
      {"HeLP\r", "HeLP\r\n<help>" + kPrompt, {"help()"}},
      {"help2\r", "help2\r\n" + kUnknown + kPrompt, {}},
      {"hel\r", "hel\r\n" + kUnknown + kPrompt, {}},
      {"help\t\r", "help\t\r\n" + kUnknown + kPrompt, {}},  // only the delimiter ends the word
      {"\r", "\r\n" + kPrompt, {}},
      {"  \r", "  \r\n" + kPrompt, {}},
      {"\b", "\b", {}},
      {"helpx\b\r", "helpx\b \b\r\n<help>" + kPrompt, {"help()"}},
      // DEL, what a terminal's Backspace key sends, erases too; a terminal does not move its
      // cursor for a DEL, so the erase is BS, blank, BS in place of its echo.
      {"helpx\x7f\r", "helpx\b \b\r\n<help>" + kPrompt, {"help()"}},
      {"\x7f\x7fhelp\r", "help\r\n<help>" + kPrompt, {"help()"}},
      {"movxx\x7f\be 1\r", "movxx\b \b\b \be 1\r\n<move>" + kPrompt, {"move(1)"}},
      // A NUL is echoed and dropped: it neither ends the line nor joins it.
      {bytes("micro\0steps 16\r"), bytes("micro\0steps 16\r\n<microsteps>") + kPrompt, {"microsteps(16)"}},
      {bytes("help\0\0microsteps\r"), bytes("help\0\0microsteps\r\n") + kUnknown + kPrompt, {}},
      {"help\n", "help\n", {}},
      {"help\r\n", "help\r\n<help>" + kPrompt + "\n", {"help()"}},
      {"hel\x80p\xff\r", "hel\x80p\xff\r\n<help>" + kPrompt, {"help()"}},
      {"move 1 2\r", "move 1 2\r\n<move>" + kPrompt, {"move(1|2)"}},
      {"move   1    2\r", "move   1    2\r\n<move>" + kPrompt, {"move(1|2)"}},
      {"move 'a b'\r", "move 'a b'\r\n<move>" + kPrompt, {"move(a b)"}},
      {"move \"a 'b' c\" d\r", "move \"a 'b' c\" d\r\n<move>" + kPrompt, {"move(a 'b' c|d)"}},
      {"move \"x\r", "move \"x\r\n<move>" + kPrompt, {"move(x)"}},
      {"move '' 5\r", "move '' 5\r\n<move>" + kPrompt, {"move(|5)"}},
      {"microsteps 16 \r", "microsteps 16 \r\n<microsteps>" + kPrompt, {"microsteps(16|)"}},
      {"microsteps 16  \r", "microsteps 16  \r\n<microsteps>" + kPrompt, {"microsteps(16)"}},
      {"microsteps \r", "microsteps \r\n<microsteps>" + kPrompt, {"microsteps()"}},
      {"move 1 2 3 4 5 6 7 8 9 10 11 12\r", "move 1 2 3 4 5 6 7 8 9 10 11 12\r\n<move>" + kPrompt,
       {"move(1|2|3|4|5|6|7|8|9|10)"}},
      {"move " + x39 + "\r", "move " + x39 + "\r\n<move>" + kPrompt, {"move(" + x39 + ")"}},
      {"move " + x39 + y6 + "\r", "move " + x39 + y6 + "\r\n" + kTooLong + kPrompt, {}},
      {"MOVE 1\rmove 2\r", "MOVE 1\r\n<move>" + kPrompt + "move 2\r\n<move>" + kPrompt, {"move(1)", "move(2)"}},
  };
  for (const auto& c : cases) {
    SetUp();
    EXPECT_EQ(type(c.typed), c.seen) << "typed: " << c.typed;
    EXPECT_EQ(g_calls, c.calls) << "typed: " << c.typed;
  }
}

TEST_F(CommandEngine, FiftyEightCharactersRunAndTheFiftyNinthDiscardsTheLine) {
  const std::string line58 = "move " + std::string(39, 'x') + " " + std::string(13, 'y');
  ASSERT_EQ(line58.size(), 58u);
  EXPECT_EQ(type(line58 + "\r"), line58 + "\r\n<move>" + kPrompt);
  EXPECT_EQ(g_calls, std::vector<std::string>{"move(" + std::string(39, 'x') + "|" + std::string(13, 'y') + ")"});

  g_calls.clear();
  log.text.clear();
  const std::string line59 = line58 + "z";
  EXPECT_EQ(type(line59), line59 + kOverflow + kPrompt);
  EXPECT_NE(log.text.find("ERROR:    command.cpp"), std::string::npos) << log.text;
  EXPECT_NE(log.text.find(": Command buffer overflow"), std::string::npos) << log.text;
  EXPECT_EQ(port.buffIndex, 0);
  EXPECT_EQ(type("\r"), "\r\n" + kPrompt) << "the overflowed line is gone";
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(type("help\r"), "help\r\n<help>" + kPrompt) << "the port carries on";
}

TEST_F(CommandEngine, UpArrowRecallsTheLastLineAndAnUnchangedRecallIsNotStoredAgain) {
  const std::string up = "\x1b[A";
  EXPECT_EQ(type(up), up + kPrompt) << "nothing to recall: an empty line and the prompt";
  EXPECT_EQ(port.buffer[0], '\0');

  type("microsteps 16\r");
  ASSERT_EQ(port.histIndex, 1);
  EXPECT_EQ(type(up), up + kPrompt + "microsteps 16");
  EXPECT_EQ(type(up), up + kPrompt + "microsteps 16") << "a second up-arrow recalls the same line";
  g_calls.clear();
  EXPECT_EQ(type("\r"), "\r\n<microsteps>" + kPrompt);
  EXPECT_EQ(g_calls, std::vector<std::string>{"microsteps(16)"});
  EXPECT_EQ(port.histIndex, 1) << "an unchanged recall is not stored again";

  // Edited after the recall: stored when run.
  type(up);
  g_calls.clear();
  type("0\r");
  EXPECT_EQ(g_calls, std::vector<std::string>{"microsteps(160)"});
  EXPECT_EQ(port.histIndex, 2);
  EXPECT_STREQ(port.bufferHist[1], "microsteps 160");
  EXPECT_EQ(type(up), up + kPrompt + "microsteps 160");
  type("\r");

  // The history ring wraps after three lines; a blank line of blanks is stored like any other.
  type("  \r");
  EXPECT_EQ(port.histIndex, 0);
  EXPECT_STREQ(port.bufferHist[2], "  ");
  type("help\r");
  EXPECT_EQ(port.histIndex, 1);
  EXPECT_STREQ(port.bufferHist[0], "help");
  EXPECT_EQ(type(up), up + kPrompt + "help");
}

TEST_F(CommandEngine, AnEmptyLineIsNotStoredInTheHistory) {
  type("help\r");
  type("\r");
  EXPECT_EQ(port.histIndex, 1);
  EXPECT_EQ(type("\x1b[A"), "\x1b[A" + kPrompt + "help");
}

TEST_F(CommandEngine, ParseReturnsTheHandlersResultZeroForBlankAndMinusOneForUnknown) {
  char line[] = "move 1";
  EXPECT_EQ(CommandParse(&port, kCmds, line, ' '), 7u);
  EXPECT_EQ(CommandParse(&port, kCmds, " \t\r\n ", ' '), 0u);
  EXPECT_EQ(CommandParse(&port, kCmds, "", ' '), 0u);
  g_out.clear();
  EXPECT_EQ(CommandParse(&port, kCmds, "nosuch", ' '), 0xFFFFFFFFu);
  EXPECT_EQ(g_out, kUnknown);
  // Another delimiter: the blank is then part of an argument, but is still skipped before one.
  g_calls.clear();
  EXPECT_EQ(CommandParse(&port, kCmds, "move,1 2,,3,", ','), 7u);
  EXPECT_EQ(g_calls, std::vector<std::string>{"move(1 2|3|)"});
}

// The engine's fixed sizes hold whatever a caller passes: an over-long word is cut to 59
// characters (so it matches nothing); a line with an argument longer than its 39-character slot
// runs nothing, since a split would hand the command other arguments than those typed
// ("move 0.000...0001" of 41 characters would become a move at 1 RPM).
TEST_F(CommandEngine, OverLongWordsMatchNothingAndOverLongArgumentsRefuseTheLine) {
  const std::string a(39, 'a'), b(40, 'b');
  const struct {
    std::string line;
    unsigned result;
    std::string reply;
    std::vector<std::string> calls;
  } cases[] = {
      {"help" + std::string(300, 'p'), 0xFFFFFFFFu, kUnknown, {}},
      {"move " + a, 7, "<move>", {"move(" + a + ")"}},
      {"move " + b, 0xFFFFFFFFu, kTooLong, {}},
      {"move 1 " + b + " 2", 0xFFFFFFFFu, kTooLong, {}},
      {"move '" + a + "'", 7, "<move>", {"move(" + a + ")"}},
      {"move '" + a + " b' z", 0xFFFFFFFFu, kTooLong, {}},
      {"move \"" + b, 0xFFFFFFFFu, kTooLong, {}},
      {"move 0." + std::string(38, '0') + "1 5", 0xFFFFFFFFu, kTooLong, {}},
      // Beyond the tenth argument the line is not read, long or short.
      {"move 1 2 3 4 5 6 7 8 9 10 " + b, 7, "<move>", {"move(1|2|3|4|5|6|7|8|9|10)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    g_out.clear();
    g_calls.clear();
    EXPECT_EQ(CommandParse(&port, kCmds, c.line.c_str(), ' '), c.result);
    EXPECT_EQ(g_out, c.reply);
    EXPECT_EQ(g_calls, c.calls);
  }

  // Any number of any length: bounded, and refused at the first one too long.
  std::string many = "move";
  for (int i = 0; i < 200; ++i) many += " " + std::string(60, static_cast<char>('a' + i % 26));
  g_calls.clear();
  EXPECT_EQ(CommandParse(&port, kCmds, many.c_str(), ' '), 0xFFFFFFFFu);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(CommandEngine, StrcicmpComparesIgnoringCase) {
  EXPECT_EQ(strcicmp("HeLp", "hElP"), 0);
  EXPECT_EQ(strcicmp("", ""), 0);
  EXPECT_LT(strcicmp("hel", "help"), 0);
  EXPECT_GT(strcicmp("help2", "help"), 0);
  EXPECT_EQ(strcicmp("b", "A"), 1);
}

TEST_F(CommandEngine, PrintfCutsAt254AndPrefersPuts) {
  const std::string big(300, 'q');
  g_out.clear();
  EXPECT_EQ(CommandPrintf(&port, "%s", big.c_str()), 254);
  EXPECT_EQ(g_out, std::string(254, 'q'));

  sCmdUart withPuts{};
  CommandInit(&withPuts, fakeKbhit, fakeGetch, fakePutch, fakePuts);
  g_out.clear();
  EXPECT_EQ(CommandPrintf(&withPuts, "%d-%s", 42, big.c_str()), 254);
  EXPECT_EQ(g_putsOut, "42-" + std::string(251, 'q'));
  EXPECT_EQ(g_out, "");

  sCmdUart mute{};
  EXPECT_EQ(CommandPrintf(&mute, "nothing"), 0);
}

TEST_F(CommandEngine, InitSetsOnlyTheOperationsAndTheIndices) {
  sCmdUart r{};
  r.data = 9;
  r.lastChar = 155;
  r.histIndex = 2;
  r.buffIndex = 5;
  strcpy(r.bufferHist[0], "kept");
  EXPECT_EQ(CommandInit(&r, fakeKbhit, fakeGetch, fakePutch, nullptr), 0);
  EXPECT_EQ(r.histIndex, 0);
  EXPECT_EQ(r.buffIndex, 0);
  EXPECT_EQ(r.data, 9);
  EXPECT_EQ(r.lastChar, 155);
  EXPECT_STREQ(r.bufferHist[0], "kept");
  EXPECT_EQ(r.putch, fakePutch);
  EXPECT_EQ(r.puts, nullptr);
}

}  // namespace
