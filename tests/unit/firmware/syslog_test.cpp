// The log's line format, colours, length cut and its re-entry guard.
#include "support/syslog.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_usb_serial.h"
#include "recording_stream.h"

namespace {

const std::string ESC = "\x1b";
const std::string EOL = "\n\r";
const std::string kBanner = "*** Reentrant Log call possible loss of message(s):" + EOL;
const std::string kStars = "***********" + EOL;

class SysLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SysLogMissed = 0;
    SysLogProcessing = 0;
    SysLogDebug(false);
    SysLogInit(&stream, LOG_DEBUG);
    g_usbWritten.clear();
  }
  RecordingStream stream;
};

TEST_F(SysLogTest, DebugLineCarriesFileLineAndColours) {
  SysLog(LOG_DEBUG, "%s %4d: Power up!", "abc", 7);
  EXPECT_EQ(stream.text, ESC + "[37m" + "abc    7: Power up!" + ESC + "[0m" + EOL);
}

TEST_F(SysLogTest, ColourByLevel) {
  struct {
    eLogLevel level;
    std::string before;
  } cases[] = {
      {LOG_EMERG, ESC + "[31m"}, {LOG_ALERT, ESC + "[31m"}, {LOG_CRIT, ESC + "[31m"}, {LOG_ERROR, ESC + "[31m"},
      {LOG_WARNING, ESC + "[34m"}, {LOG_NOTICE, ""}, {LOG_INFO, ""}, {LOG_DEBUG, ESC + "[37m"}, {LOG_DISABLED, ""},
  };
  for (const auto& c : cases) {
    stream.text.clear();
    SysLog(c.level, "x");
    EXPECT_EQ(stream.text, c.before + "x" + ESC + "[0m" + EOL) << "level " << int(c.level);
  }
}

TEST_F(SysLogTest, LongMessageIsCutTo249Characters) {
  const std::string longText(300, 'a');
  SysLog(LOG_NOTICE, "%s", longText.c_str());
  EXPECT_EQ(stream.text, std::string(249, 'a') + ESC + "[0m" + EOL);
}

TEST_F(SysLogTest, MessageFromAnInterruptIsParkedAndWrittenUnderABannerByTheNextCall) {
  // The "interrupt" arrives while the main-loop message is being written (after its colour).
  stream.afterWrite = [](int n) {
    if (n == 1) SysLog(LOG_WARNING, "WARNING:  %s %4d: from irq %d", "tick.cpp", 42, 1);
  };
  SysLog(LOG_DEBUG, "%s %4d: main %s", "orvik.cpp", 10, "text");
  stream.afterWrite = nullptr;
  const std::string mainMsg = ESC + "[37m" + "orvik.cpp   10: main text" + ESC + "[0m" + EOL;
  EXPECT_EQ(stream.text, mainMsg) << "the parked message must not appear inside the main one";
  EXPECT_EQ(SysLogMissed, 1);

  stream.text.clear();
  SysLog(LOG_DEBUG, "%s %4d: next", "orvik.cpp", 11);
  EXPECT_EQ(stream.text, kBanner + "WARNING:  tick.cpp   42: from irq 1" + EOL + kStars + ESC + "[37m" +
                             "orvik.cpp   11: next" + ESC + "[0m" + EOL);
  EXPECT_EQ(SysLogMissed, 0);
}

TEST_F(SysLogTest, TwoParkedMessagesShareOneBanner) {
  stream.afterWrite = [](int n) {
    if (n == 2) {
      SysLog(LOG_ERROR, "first");
      SysLog(LOG_ERROR, "second");
    }
  };
  SysLog(LOG_DEBUG, "outer");
  stream.afterWrite = nullptr;
  stream.text.clear();
  SysLog(LOG_NOTICE, "after");
  EXPECT_EQ(stream.text, kBanner + "first" + EOL + "second" + EOL + kStars + "after" + ESC + "[0m" + EOL);
}

TEST_F(SysLogTest, ParkingBufferFullKeepsTheCountAndTheBanner) {
  const std::string big(200, 'p');
  stream.afterWrite = [&big](int n) {
    if (n == 1) {
      SysLog(LOG_DEBUG, "%s", big.c_str());  // 200 + LF CR
      SysLog(LOG_DEBUG, "%s", big.c_str());  // only 47 characters still fit, no line end
      SysLog(LOG_DEBUG, "lost");             // nothing fits
    }
  };
  SysLog(LOG_DEBUG, "outer");
  stream.afterWrite = nullptr;
  EXPECT_EQ(SysLogMissed, 3);
  stream.text.clear();
  SysLog(LOG_NOTICE, "after");
  const std::string parked = big + EOL + std::string(249 - 202, 'p');
  EXPECT_EQ(stream.text, kBanner + parked + kStars + "after" + ESC + "[0m" + EOL);
}

TEST_F(SysLogTest, DebugUartMirrorsEveryByteToUsb) {
  SysLogDebug(true);
  SysLog(LOG_WARNING, "WARNING:  %s %4d: USB Not connected", "orvik.cpp", 99);
  EXPECT_EQ(g_usbWritten, stream.text);
  EXPECT_FALSE(g_usbWritten.empty());
  SysLogDebug(false);
  g_usbWritten.clear();
  SysLog(LOG_DEBUG, "quiet");
  EXPECT_TRUE(g_usbWritten.empty());
}

TEST_F(SysLogTest, BeforeInitNothingReachesAUartAndUsbGetsTheWarningFirst) {
  SysLogInitDone = 0;
  SysLogInit(nullptr, LOG_DEBUG);
  SysLogInitDone = 0;  // as at reset: no stream, not initialised
  SysLogDebug(true);
  RecordingStream untouched;
  SysLog(LOG_DEBUG, "hello");
  EXPECT_TRUE(untouched.text.empty());
  const std::string prefix = kBanner + "WARNING:  syslog.cpp ";
  ASSERT_EQ(g_usbWritten.substr(0, prefix.size()), prefix);
  EXPECT_NE(g_usbWritten.find(": You should init SysLog" + EOL + kStars + ESC + "[37mhello" + ESC + "[0m" + EOL),
            std::string::npos);
  EXPECT_EQ(SysLogInitDone, 1);
  EXPECT_EQ(ptrSerial, nullptr);
}

}  // namespace
