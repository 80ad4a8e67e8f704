// A work-around for the store path of Debian's libunicorn 2.0.1.
//
// In that release every store to RAM takes the "not dirty" slow path (the library keeps no
// dirty-page bitmap, so each RAM page always looks as if it might hold translated code), and
// that path builds and frees a page-lock tree (four allocations) on every store only to find
// no code on the page. Stores then cost some 300 ns, and the chip image, whose every function
// prologue pushes registers, ran at about half of real time. The library's own later fix
// ("Ignore page_collection_lock", unicorn-engine/unicorn pull request 1838, merged for 2.0.2)
// stops building that tree, as page locks are no-ops in the library anyway. The library calls
// the functions below through its PLT, so the executable's definitions take their place; on
// any other version they hand every call to the library's own functions.
//
// On 2.0.1 they do the same as that fix, skip the search for translated code on the page a
// store reaches, and go further: when the library fills a TLB entry for a RAM page, the entry
// is marked dirty at once (the library's own tlb_set_dirty), so stores to RAM take the
// emulator's inline path instead of the slow path at all. All of this holds because no store
// here ever needs translated code discarded: the chip image never executes from RAM (an
// instruction fetched there stops the run before it executes), and stores to flash go to the
// flash controller model.
#include <dlfcn.h>
#include <unicorn/unicorn.h>

#include <cstdint>

namespace {

// Decided once when the program starts (before that, every call goes to the library): these
// run on every store the chip image makes.
bool decideSkip() {
  unsigned major = 0, minor = 0;
  const unsigned v = uc_version(&major, &minor);
  return major == 2 && minor == 0 && ((v >> 8) & 0xFF) == 1;
}
const bool kSkip = decideSkip();

inline bool skipPageCollection() { return kSkip; }

template <typename F>
F library(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

namespace sim {
// Whether the work-around is active (the engine calls this, which also links this file in).
bool unicornStorePathPatched() { return skipPageCollection(); }
}  // namespace sim

extern "C" {

void* page_collection_lock_arm(void* uc, unsigned long start, unsigned long end) {
  if (skipPageCollection()) return nullptr;
  using Fn = void* (*)(void*, unsigned long, unsigned long);
  static const Fn real = library<Fn>("page_collection_lock_arm");
  return real(uc, start, end);
}

void page_collection_unlock_arm(void* set) {
  if (set == nullptr) return;
  using Fn = void (*)(void*);
  static const Fn real = library<Fn>("page_collection_unlock_arm");
  real(set);
}

// Arguments passed through as they came (all integer registers).
void tb_invalidate_phys_page_fast_arm(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d, uintptr_t e, uintptr_t f) {
  if (skipPageCollection()) return;
  using Fn = void (*)(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t);
  static const Fn real = library<Fn>("tb_invalidate_phys_page_fast_arm");
  real(a, b, c, d, e, f);
}

// The library's MemTxAttrs: bit fields in one 32-bit word, passed as an integer.
struct MemTxAttrsWord {
  uint32_t bits;
};

void tlb_set_page_with_attrs_arm(void* cpu, uint32_t vaddr, uint64_t paddr, MemTxAttrsWord attrs, int prot, int mmuIdx,
                                 uint32_t size) {
  using Fn = void (*)(void*, uint32_t, uint64_t, MemTxAttrsWord, int, int, uint32_t);
  static const Fn real = library<Fn>("tlb_set_page_with_attrs_arm");
  real(cpu, vaddr, paddr, attrs, prot, mmuIdx, size);
  // The chip's RAM (0x20000000, 32 KB; see ArmCpu).
  constexpr uint32_t kRamBase = 0x20000000, kRamBytes = 32 * 1024;
  if (skipPageCollection() && vaddr - kRamBase < kRamBytes) {
    using Dirty = void (*)(void*, uint32_t);
    static const Dirty setDirty = library<Dirty>("tlb_set_dirty_arm");
    setDirty(cpu, vaddr);
  }
}

}  // extern "C"
