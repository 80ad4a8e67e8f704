// The chip's start-up: the vector table and the reset handler that prepares RAM and calls the
// board core.
#include <stdint.h>

extern "C" {
extern uint32_t __etext, __data_start, __data_end, __bss_start, __bss_end, __stack_top;
extern void (*__preinit_array_start[])();
extern void (*__preinit_array_end[])();
extern void (*__init_array_start[])();
extern void (*__init_array_end[])();
[[noreturn]] void coreMain();

[[noreturn]] void Reset_Handler() {
  uint32_t* src = &__etext;
  for (uint32_t* dst = &__data_start; dst < &__data_end;) *dst++ = *src++;
  for (uint32_t* dst = &__bss_start; dst < &__bss_end;) *dst++ = 0;
  for (auto* f = __preinit_array_start; f < __preinit_array_end; ++f) (*f)();
  for (auto* f = __init_array_start; f < __init_array_end; ++f) (*f)();
  coreMain();
}

// The firmware allocates nothing at run time: the C library's allocator always fails here,
// so an accidental malloc returns null instead of growing into the stack.
__attribute__((used)) void* _sbrk(int) { return reinterpret_cast<void*>(-1); }

// The C library's string formatting refers to its allocator for the one case of a buffer that
// grows (asprintf), which the firmware never uses. These take the allocator's place, so that
// none is linked, and stop the chip at once should anything ever call one.
struct _reent;
[[noreturn]] __attribute__((used)) void* _malloc_r(_reent*, unsigned) { __builtin_trap(); }
[[noreturn]] __attribute__((used)) void* _calloc_r(_reent*, unsigned, unsigned) { __builtin_trap(); }
[[noreturn]] __attribute__((used)) void* _realloc_r(_reent*, void*, unsigned) { __builtin_trap(); }
[[noreturn]] __attribute__((used)) void _free_r(_reent*, void*) { __builtin_trap(); }

// An exception with no handler of its own stops here, where a debugger finds it.
void Dummy_Handler() {
  for (;;) {
  }
}

#define WEAK_HANDLER(name) void name() __attribute__((weak, alias("Dummy_Handler")))
WEAK_HANDLER(NMI_Handler);
WEAK_HANDLER(HardFault_Handler);
WEAK_HANDLER(SVC_Handler);
WEAK_HANDLER(PendSV_Handler);
WEAK_HANDLER(SysTick_Handler);
WEAK_HANDLER(PM_Handler);
WEAK_HANDLER(SYSCTRL_Handler);
WEAK_HANDLER(WDT_Handler);
WEAK_HANDLER(RTC_Handler);
WEAK_HANDLER(EIC_Handler);
WEAK_HANDLER(NVMCTRL_Handler);
WEAK_HANDLER(DMAC_Handler);
WEAK_HANDLER(USB_Handler);
WEAK_HANDLER(EVSYS_Handler);
WEAK_HANDLER(SERCOM0_Handler);
WEAK_HANDLER(SERCOM1_Handler);
WEAK_HANDLER(SERCOM2_Handler);
WEAK_HANDLER(SERCOM3_Handler);
WEAK_HANDLER(SERCOM4_Handler);
WEAK_HANDLER(SERCOM5_Handler);
WEAK_HANDLER(TCC0_Handler);
WEAK_HANDLER(TCC1_Handler);
WEAK_HANDLER(TCC2_Handler);
WEAK_HANDLER(TC3_Handler);
WEAK_HANDLER(TC4_Handler);
WEAK_HANDLER(TC5_Handler);
WEAK_HANDLER(ADC_Handler);
WEAK_HANDLER(AC_Handler);
WEAK_HANDLER(DAC_Handler);
WEAK_HANDLER(PTC_Handler);
WEAK_HANDLER(I2S_Handler);

using Vector = void (*)();

__attribute__((section(".vectors"), used)) const Vector vectorTable[16 + 28] = {
    reinterpret_cast<Vector>(&__stack_top),
    Reset_Handler,
    NMI_Handler,
    HardFault_Handler,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    SVC_Handler,
    nullptr, nullptr,
    PendSV_Handler,
    SysTick_Handler,
    PM_Handler, SYSCTRL_Handler, WDT_Handler, RTC_Handler, EIC_Handler, NVMCTRL_Handler, DMAC_Handler,
    USB_Handler, EVSYS_Handler, SERCOM0_Handler, SERCOM1_Handler, SERCOM2_Handler, SERCOM3_Handler,
    SERCOM4_Handler, SERCOM5_Handler, TCC0_Handler, TCC1_Handler, TCC2_Handler, TC3_Handler, TC4_Handler,
    TC5_Handler, nullptr, nullptr, ADC_Handler, AC_Handler, DAC_Handler, PTC_Handler, I2S_Handler,
};
}
