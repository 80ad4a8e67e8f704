// The attached dashboard's sharing of the board's one command line between the user's terminal
// and its polls. The board's line editor echoes each key and keeps one line: a poll sent while
// the user had half a command typed would run as part of it ("movreadpos"), and a poll's echo
// and answer would fill the terminal four times a second.
#include <gtest/gtest.h>

#include <string>

#include "web/attached_dashboard.h"

namespace {

using sim::web::PortArbiter;

constexpr const char* kPrompt = "\n\r:>";

// A board's answer to a command line: the echo, the reply, the prompt.
std::string answer(const std::string& line, const std::string& reply) { return line + "\r\n" + reply + kPrompt; }

TEST(PortArbiter, PollsTheFreeLineAndKeepsItsAnswerOffTheTerminal) {
  PortArbiter a(0.25);
  std::string term;
  a.tick(0.0, term);
  EXPECT_EQ(a.takeOutgoing(), "readpos\r");
  a.received(answer("readpos", "encoder 12.34").substr(0, 11), 0.01, term);  // a read cut mid-answer
  a.received(answer("readpos", "encoder 12.34").substr(11), 0.01, term);
  EXPECT_EQ(a.takeOutgoing(), "geterror\r") << "the second half of a reading follows at once";
  a.received(answer("geterror", "error -0.07 deg"), 0.02, term);
  EXPECT_EQ(term, "");
  ASSERT_TRUE(a.latest().has_value());
  EXPECT_DOUBLE_EQ(*a.latest()->readposDeg, 12.34);
  EXPECT_DOUBLE_EQ(*a.latest()->geterrorDeg, -0.07);
  EXPECT_EQ(a.takeReadings().size(), 1u);
  a.tick(0.1, term);
  EXPECT_EQ(a.takeOutgoing(), "") << "not before the period";
  a.tick(0.26, term);
  EXPECT_EQ(a.takeOutgoing(), "readpos\r");
}

TEST(PortArbiter, NoPollWhileTheUserHasALineOpenOrAwaitsItsAnswer) {
  struct Case {
    const char* name;
    std::string keys;
    std::string boardSays;  // after the keys
    bool polls;
  };
  const Case cases[] = {
      {"half a command typed", "mov", "mov", false},
      {"typed and erased", "mo\b\b", "mo\b \b\b \b", true},
      {"a recalled line", "\x1b[A", "", false},
      {"a command without its prompt yet", "home\r", "home\r\n", false},
      {"a command answered", "microsteps\r", answer("microsteps", "microsteps 16\n\r"), true},
      {"a prompt split across reads", "x\r", std::string("x\r\nUnknown command (try 'help')\n\r\n\r:"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PortArbiter a(0.25);
    std::string term;
    a.typed(c.keys);
    EXPECT_EQ(a.takeOutgoing(), c.keys);
    a.received(c.boardSays, 0.0, term);
    EXPECT_EQ(term, c.boardSays) << "everything the user caused is on the terminal";
    a.tick(1.0, term);
    EXPECT_EQ(a.takeOutgoing(), c.polls ? "readpos\r" : "");
  }
  // The split prompt completes with its last character.
  PortArbiter a(0.25);
  std::string term;
  a.typed("x\r");
  a.takeOutgoing();
  a.received("x\r\n\n\r:", 0.0, term);
  a.received(">", 0.0, term);
  a.tick(1.0, term);
  EXPECT_EQ(a.takeOutgoing(), "readpos\r");
}

TEST(PortArbiter, KeysTypedDuringAPollWaitForItsAnswer) {
  PortArbiter a(0.25);
  std::string term;
  a.tick(0.0, term);
  a.takeOutgoing();
  a.typed("he");
  EXPECT_EQ(a.takeOutgoing(), "") << "held: the board would read them into the poll's line";
  // Text the board printed on its own before the echo stays the user's.
  a.received("reverse\r\n" + answer("readpos", "encoder 1.00"), 0.01, term);
  EXPECT_EQ(term, "reverse\r\n");
  EXPECT_EQ(a.takeOutgoing(), "he") << "the user's keys go before the reading's second question";
  EXPECT_FALSE(a.latest().has_value()) << "half a reading is no reading";
  a.typed("lp\r");
  a.received("help\r\n", 0.02, term);
  a.tick(1.0, term);
  EXPECT_EQ(a.takeOutgoing(), "lp\r") << "no poll until the board has answered the user";
}

TEST(PortArbiter, AnUnansweredPollGivesTheLineBack) {
  PortArbiter a(0.25, 2.0);
  std::string term;
  a.tick(0.0, term);
  a.takeOutgoing();
  a.typed("x");
  a.received("Power Up", 0.5, term);  // the board restarted: no echo will come
  a.tick(1.0, term);
  EXPECT_EQ(a.takeOutgoing(), "");
  a.tick(2.5, term);
  EXPECT_EQ(term, "Power Up") << "what the poll collected is the terminal's after all";
  EXPECT_EQ(a.takeOutgoing(), "x");
  EXPECT_FALSE(a.polling());
}

}  // namespace
