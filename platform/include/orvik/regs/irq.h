// SAMD21G18A interrupt numbers (the NVIC lines of the vector table) and the core exceptions.
#pragma once

enum IRQn_Type : int {
  SysTick_IRQn = -1,
  PM_IRQn = 0,
  SYSCTRL_IRQn = 1,
  WDT_IRQn = 2,
  RTC_IRQn = 3,
  EIC_IRQn = 4,
  NVMCTRL_IRQn = 5,
  DMAC_IRQn = 6,
  USB_IRQn = 7,
  EVSYS_IRQn = 8,
  SERCOM0_IRQn = 9,
  SERCOM1_IRQn = 10,
  SERCOM2_IRQn = 11,
  SERCOM3_IRQn = 12,
  SERCOM4_IRQn = 13,
  SERCOM5_IRQn = 14,
  TCC0_IRQn = 15,
  TCC1_IRQn = 16,
  TCC2_IRQn = 17,
  TC3_IRQn = 18,
  TC4_IRQn = 19,
  TC5_IRQn = 20,
  ADC_IRQn = 23,
  AC_IRQn = 24,
  DAC_IRQn = 25,
  PTC_IRQn = 26,
  I2S_IRQn = 27,
};

inline constexpr int kDeviceIrqCount = 28;
