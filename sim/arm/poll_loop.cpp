#include "poll_loop.h"

namespace sim {

namespace {

// Registers r0 to r15 are bits 0 to 15; the flags N, Z, C and V bits 16 to 19.
constexpr uint32_t kN = 1u << 16, kZ = 1u << 17, kC = 1u << 18, kV = 1u << 19;
constexpr uint32_t kNZ = kN | kZ, kNZC = kNZ | kC, kNZCV = kNZC | kV;

inline uint32_t r(unsigned n) { return 1u << n; }

struct Use {
  bool ok = false;      // an instruction a poll loop may hold
  bool load = false;
  bool branch = false;  // B<cond>: the last instruction
  uint32_t reads = 0, writes = 0;
  uint32_t target = 0;  // of the branch
};

Use ok(uint32_t reads, uint32_t writes) {
  Use u;
  u.ok = true;
  u.reads = reads;
  u.writes = writes;
  return u;
}

Use load(uint32_t reads, unsigned rt) {
  Use u = ok(reads, r(rt));
  u.load = true;
  return u;
}

// The flags each condition of B<cond> reads (ARMv7-M ARM, A7.3 "Conditional execution").
uint32_t conditionReads(unsigned cond) {
  switch (cond >> 1) {
    case 0: return kZ;            // EQ, NE
    case 1: return kC;            // CS, CC
    case 2: return kN;            // MI, PL
    case 3: return kV;            // VS, VC
    case 4: return kC | kZ;       // HI, LS
    case 5: return kN | kV;       // GE, LT
    default: return kZ | kN | kV;  // GT, LE
  }
}

// Encodings from the ARMv6-M Architecture Reference Manual (DDI 0419), A5.2 "16-bit Thumb
// instruction encoding".
Use decode(uint32_t addr, uint16_t hw) {
  const unsigned lo3 = hw & 7u, mid3 = (hw >> 3) & 7u, hi3 = (hw >> 6) & 7u;
  switch (hw >> 11) {
    case 0x00:  // LSLS Rd, Rm, #imm5 (MOVS Rd, Rm when the amount is 0: the carry stays)
      return ok(r(mid3), r(lo3) | (((hw >> 6) & 0x1F) == 0 ? kNZ : kNZC));
    case 0x01: case 0x02:  // LSRS, ASRS Rd, Rm, #imm5
      return ok(r(mid3), r(lo3) | kNZC);
    case 0x03:  // ADDS/SUBS Rd, Rn, Rm or #imm3
      return ok(r(mid3) | ((hw & 0x0400) ? 0u : r(hi3)), r(lo3) | kNZCV);
    case 0x04:  // MOVS Rd, #imm8
      return ok(0, r((hw >> 8) & 7u) | kNZ);
    case 0x05:  // CMP Rn, #imm8
      return ok(r((hw >> 8) & 7u), kNZCV);
    case 0x06: case 0x07:  // ADDS/SUBS Rdn, #imm8
      return ok(r((hw >> 8) & 7u), r((hw >> 8) & 7u) | kNZCV);
    case 0x08:
      if ((hw & 0x0400) == 0) {  // data processing, Rdn and Rm
        const uint32_t both = r(lo3) | r(mid3);
        switch ((hw >> 6) & 0xF) {
          case 0x0: case 0x1: case 0xC: case 0xD: case 0xE:  // ANDS, EORS, ORRS, MULS, BICS
            return ok(both, r(lo3) | kNZ);
          case 0x5: case 0x6:  // ADCS, SBCS: the carry in
            return ok(both | kC, r(lo3) | kNZCV);
          case 0x8:  // TST
            return ok(both, kNZ);
          case 0x9:  // RSBS Rd, Rm, #0
            return ok(r(mid3), r(lo3) | kNZCV);
          case 0xA: case 0xB:  // CMP, CMN
            return ok(both, kNZCV);
          case 0xF:  // MVNS
            return ok(r(mid3), r(lo3) | kNZ);
          default:  // shifts and rotation by a register: the carry depends on the amount
            return Use{};
        }
      }
      {  // ADD, CMP, MOV with high registers; BX, BLX
        const unsigned rdn = ((hw >> 4) & 8u) | lo3, rm = (hw >> 3) & 0xFu;
        const unsigned op = (hw >> 8) & 3u;
        if (op == 3 || rdn >= 13 || rm >= 13) return Use{};
        if (op == 0) return ok(r(rdn) | r(rm), r(rdn));
        if (op == 1) return ok(r(rdn) | r(rm), kNZCV);
        return ok(r(rm), r(rdn));
      }
    case 0x0A: case 0x0B: {  // loads and stores with a register offset
      const unsigned op = (hw >> 9) & 7u;
      if (op < 3) return Use{};  // STR, STRH, STRB
      return load(r(mid3) | r(hi3), lo3);  // LDRSB, LDR, LDRH, LDRB, LDRSH
    }
    case 0x0D: case 0x0F: case 0x11:  // LDR, LDRB, LDRH Rt, [Rn, #imm5]
      return load(r(mid3), lo3);
    case 0x16:
      if ((hw & 0x0F00) == 0x0200) return ok(r(mid3), r(lo3));  // SXTH, SXTB, UXTH, UXTB
      return Use{};
    case 0x17:
      if ((hw & 0x0F00) == 0x0A00 && ((hw >> 6) & 3u) != 2) return ok(r(mid3), r(lo3));  // REV, REV16, REVSH
      if (hw == 0xBF00) return ok(0, 0);  // NOP
      return Use{};
    case 0x1A: case 0x1B: {
      const unsigned cond = (hw >> 8) & 0xFu;
      if (cond >= 14) return Use{};  // UDF, SVC
      Use u = ok(conditionReads(cond), 0);
      u.branch = true;
      u.target = addr + 4 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(hw & 0xFF)) * 2);
      return u;
    }
    default:  // stores, literal and stack accesses, LDM/STM, PUSH/POP, ADR, SP arithmetic, B, 32-bit
      return Use{};
  }
}

}  // namespace

int pollLoopLoad(uint32_t addr, const uint16_t* code, size_t bytes) {
  const size_t n = bytes / 2;
  if (bytes % 2 != 0 || n < 2 || n > 16) return -1;
  Use uses[16];
  uint32_t everWritten = 0;
  int loadAt = -1;
  for (size_t i = 0; i < n; ++i) {
    const Use u = decode(addr + 2 * static_cast<uint32_t>(i), code[i]);
    const bool last = i + 1 == n;
    if (!u.ok || u.branch != last) return -1;
    if (u.load) {
      if (loadAt >= 0) return -1;
      loadAt = static_cast<int>(i);
    }
    if (last && u.target != addr) return -1;
    uses[i] = u;
    everWritten |= u.writes;
  }
  if (loadAt < 0) return -1;
  // An iteration may read only what stays the same across iterations or what it wrote itself.
  uint32_t written = 0;
  for (size_t i = 0; i < n; ++i) {
    if ((uses[i].reads & everWritten & ~written) != 0) return -1;
    written |= uses[i].writes;
  }
  return loadAt;
}

}  // namespace sim
