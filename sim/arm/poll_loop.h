// Recognising a poll loop in Thumb code: a straight run of instructions that loads one value,
// tests it and branches back to its own start, and whose every iteration leaves the processor in
// the state the one before left it when it loads the same value. Such a loop, iterating while a
// status register holds its value, changes nothing but time: the engine can charge a number of
// its iterations at once, each exactly as it would have run (arm_cpu.h).
//
// What qualifies, decided from the instructions alone: the run ends with a conditional branch to
// its first instruction; it holds exactly one load (LDR, LDRH, LDRB, LDRSH or LDRSB with an
// immediate or register offset), no store, no other memory access (no literal, stack, multiple
// or exclusive access), no branch, call or exception return before the last instruction, nothing
// that writes SP or PC or changes PRIMASK; and every register and condition flag an instruction
// reads is either never written in the loop or written earlier in the same iteration. Register
// shifts and rotations (whose carry out depends on the amount) do not qualify.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

// The index (in instructions) of the load of the poll loop that the `bytes` of Thumb code at
// `addr` are, or -1 when they are not one. `code` holds them as halfwords.
int pollLoopLoad(uint32_t addr, const uint16_t* code, size_t bytes);

}  // namespace sim
