// Which straight runs of Thumb code the Arm engine takes for poll loops it may charge without
// running (sim/arm/poll_loop.h): the shapes the board core's drivers compile to, and the ones
// whose iterations differ (a counter, a carry from the last iteration, a store, a moving pointer)
// or that do something else than poll (a second load, a literal or stack load, a branch away).
#include <gtest/gtest.h>

#include <vector>

#include "arm/poll_loop.h"

namespace {

struct Case {
  const char* code;  // as the assembler lists it
  uint32_t addr;
  std::vector<uint16_t> halfwords;
  int load;  // the load's index, or -1: not a poll loop
};

TEST(PollLoop, TheLoadOfALoopWhoseIterationsAreAlikeAndNothingElse) {
  const Case cases[] = {
      {"ldrb r3,[r2,#24]; tst r3,r1; beq", 0x00, {0x7e13, 0x420b, 0xd0fc}, 0},
      {"movs r5,r2; ldrb r0,[r2,#24]; adds r5,#24; tst r0,r3; beq (r5 written before it is read)", 0x06,
       {0x0015, 0x7e10, 0x3518, 0x4218, 0xd0fa}, 1},
      {"ldrb r3,[r2]; sxtb r3,r3; cmp r3,#0; blt", 0x10, {0x7813, 0xb25b, 0x2b00, 0xdbfb}, 0},
      {"ldr r3,[r2,r1]; lsrs r3,#3; uxth r3,r3; cmp r3,r4; bne", 0x18, {0x5853, 0x08db, 0xb29b, 0x42a3, 0xd1fa}, 0},
      {"ldrh r3,[r2,#2]; mov r8,r3; cmp r8,r1; bhi (high registers)", 0x7a, {0x8853, 0x4698, 0x4588, 0xd8fb}, 0},
      {"adds r4,#1; ldrb; tst; beq (counts its iterations)", 0x22, {0x3401, 0x7e13, 0x420b, 0xd0fb}, -1},
      {"ldrb r3,[r2]; adcs r3,r1; cmp; bne (the carry of the last iteration's cmp)", 0x2a,
       {0x7813, 0x414b, 0x2b00, 0xd1fb}, -1},
      {"ldrb; strb r3,[r4]; tst; beq (a store)", 0x32, {0x7813, 0x7023, 0x420b, 0xd0fb}, -1},
      {"ldrb r3,[r2]; ldrb r4,[r2,#1]; tst; beq (two loads)", 0x3a, {0x7813, 0x7854, 0x4223, 0xd0fb}, -1},
      {"ldrb r3,[r2]; adds r2,#1; tst; beq (the pointer moves)", 0x42, {0x7813, 0x3201, 0x420b, 0xd0fb}, -1},
      {"ldr r3,[pc,#8]; ldr r3,[r3]; tst; beq (a literal load)", 0x4a, {0x4b02, 0x681b, 0x420b, 0xd0fb}, -1},
      {"ldrb; lsls r3,r1; beq (a shift by a register)", 0x52, {0x7813, 0x408b, 0xd0fc}, -1},
      {"ldrb; tst; beq to the next instruction (not back)", 0x58, {0x7813, 0x420b, 0xd0ff}, -1},
      {"ldrb; mov sp,r3; tst; beq (writes SP)", 0x60, {0x7813, 0x469d, 0x420b, 0xd0fb}, -1},
      {"ldrb; tst; b (never leaves)", 0x68, {0x7813, 0x420b, 0xe7fc}, -1},
      {"tst r3,r1; ldrb r3,[r2]; beq (tests the last iteration's value)", 0x6e, {0x420b, 0x7813, 0xd0fc}, -1},
      {"ldr r3,[sp,#4]; tst; beq (a stack load)", 0x74, {0x9b01, 0x420b, 0xd0fc}, -1},
      {"tst; beq (no load)", 0x00, {0x420b, 0xd0fd}, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sim::pollLoopLoad(c.addr, c.halfwords.data(), 2 * c.halfwords.size()), c.load) << c.code;
  }
}

}  // namespace
