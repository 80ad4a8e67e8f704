// The board core's API: time, pins, analog input, external interrupts, reset. The same core
// runs on the chip and on the virtual board; it reaches the hardware only through reg_access.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "orvik/cpu.h"

// ---- time -------------------------------------------------------------------------------
uint32_t millis();  // since reset, wraps
uint32_t micros();  // since reset, wraps; correct inside interrupt handlers
void delay(uint32_t ms);  // main loop only
void delayMicroseconds(uint32_t us);
void yield();

// ---- pins -------------------------------------------------------------------------------
enum PinMode : uint32_t { INPUT = 0, OUTPUT = 1, INPUT_PULLUP = 2, INPUT_PULLDOWN = 3 };
inline constexpr uint32_t LOW = 0;
inline constexpr uint32_t HIGH = 1;

enum EPortType : uint8_t { NOT_A_PORT = 0xFF, PORTA = 0, PORTB = 1 };

enum EPioType : int8_t {
  PIO_NOT_A_PIN = -1,
  PIO_EXTINT = 0,      // function A
  PIO_ANALOG,          // function B
  PIO_SERCOM,          // function C
  PIO_SERCOM_ALT,      // function D
  PIO_TIMER,           // function E
  PIO_TIMER_ALT,       // function F
  PIO_COM,             // function G
  PIO_AC_CLK,          // function H
  PIO_DIGITAL,         // plain port pin
  PIO_INPUT,
  PIO_INPUT_PULLUP,
  PIO_OUTPUT,
};

enum EAnalogChannel : uint8_t {
  No_ADC_Channel = 0xFF,
  ADC_Channel0 = 0, ADC_Channel1 = 1, ADC_Channel2 = 2, ADC_Channel3 = 3, ADC_Channel4 = 4,
  ADC_Channel5 = 5, ADC_Channel6 = 6, ADC_Channel7 = 7, ADC_Channel8 = 8, ADC_Channel9 = 9,
  ADC_Channel10 = 10, ADC_Channel11 = 11, ADC_Channel16 = 16, ADC_Channel17 = 17,
  ADC_Channel18 = 18, ADC_Channel19 = 19,
  DAC_Channel0 = 0xFE,
};

// PWM and timer channels: timer unit in the high byte, channel in the low byte.
enum EPWMChannel : uint16_t {
  NOT_ON_PWM = 0xFFFF,
  PWM0_CH0 = 0x0000, PWM0_CH1 = 0x0001, PWM0_CH2 = 0x0002, PWM0_CH3 = 0x0003,
  PWM0_CH4 = 0x0004, PWM0_CH5 = 0x0005, PWM0_CH6 = 0x0006, PWM0_CH7 = 0x0007,
  PWM1_CH0 = 0x0100, PWM1_CH1 = 0x0101,
  PWM2_CH0 = 0x0200, PWM2_CH1 = 0x0201,
  PWM3_CH0 = 0x0300, PWM3_CH1 = 0x0301,
  PWM4_CH0 = 0x0400, PWM4_CH1 = 0x0401,
  PWM5_CH0 = 0x0500, PWM5_CH1 = 0x0501,
};
enum ETCChannel : uint16_t {
  NOT_ON_TIMER = 0xFFFF,
  TCC0_CH0 = 0x0000, TCC0_CH1 = 0x0001, TCC0_CH2 = 0x0002, TCC0_CH3 = 0x0003,
  TCC0_CH4 = 0x0004, TCC0_CH5 = 0x0005, TCC0_CH6 = 0x0006, TCC0_CH7 = 0x0007,
  TCC1_CH0 = 0x0100, TCC1_CH1 = 0x0101, TCC1_CH2 = 0x0102, TCC1_CH3 = 0x0103,
  TCC2_CH0 = 0x0200, TCC2_CH1 = 0x0201,
  TC3_CH0 = 0x0300, TC3_CH1 = 0x0301,
  TC4_CH0 = 0x0400, TC4_CH1 = 0x0401,
  TC5_CH0 = 0x0500, TC5_CH1 = 0x0501,
};

enum EExt_Interrupts : uint8_t {
  EXTERNAL_INT_0 = 0, EXTERNAL_INT_1, EXTERNAL_INT_2, EXTERNAL_INT_3, EXTERNAL_INT_4,
  EXTERNAL_INT_5, EXTERNAL_INT_6, EXTERNAL_INT_7, EXTERNAL_INT_8, EXTERNAL_INT_9,
  EXTERNAL_INT_10, EXTERNAL_INT_11, EXTERNAL_INT_12, EXTERNAL_INT_13, EXTERNAL_INT_14,
  EXTERNAL_INT_15,
  EXTERNAL_INT_NMI = 16,
  EXTERNAL_NUM_INTERRUPTS = 17,
  EXTERNAL_INT_NONE = 0xFF,
};

// Pin attribute flags (ulPinAttribute)
inline constexpr uint32_t PIN_ATTR_NONE = 0;
inline constexpr uint32_t PIN_ATTR_COMBO = 1u << 0;
inline constexpr uint32_t PIN_ATTR_ANALOG = 1u << 1;
inline constexpr uint32_t PIN_ATTR_DIGITAL = 1u << 2;
inline constexpr uint32_t PIN_ATTR_PWM = 1u << 3;
inline constexpr uint32_t PIN_ATTR_TIMER = 1u << 4;
inline constexpr uint32_t PIN_ATTR_TIMER_ALT = 1u << 5;

struct PinDescription {
  EPortType ulPort;
  uint32_t ulPin;
  EPioType ulPinType;
  uint32_t ulPinAttribute;
  EAnalogChannel ulADCChannelNumber;
  EPWMChannel ulPWMChannel;
  ETCChannel ulTCChannel;
  EExt_Interrupts ulExtInt;
};

// The board's pin table, indexed by board pin number (defined by the board's variant).
extern const PinDescription g_APinDescription[];
extern const uint32_t g_APinCount;

void pinMode(uint32_t pin, uint32_t mode);
void digitalWrite(uint32_t pin, uint32_t level);
int digitalRead(uint32_t pin);
// Routes the pin to a peripheral function (PIO_EXTINT .. PIO_AC_CLK) or back to the port.
// Returns 0, or -1 for a pin or type it cannot take.
int pinPeripheral(uint32_t pin, EPioType type);

// ---- analog input -----------------------------------------------------------------------
int analogRead(uint32_t pin);  // 0..1023 over 0..VDDANA

// ---- external interrupts ----------------------------------------------------------------
enum InterruptMode : uint32_t { CHANGE = 2, FALLING = 3, RISING = 4 };
using voidFuncPtr = void (*)();
void attachInterrupt(uint32_t pin, voidFuncPtr callback, uint32_t mode);
void detachInterrupt(uint32_t pin);

// ---- reset ------------------------------------------------------------------------------
// ms milliseconds from now, erases the first flash row of the program image (so the boot
// loader keeps control until a new image is loaded) and resets the chip.
void initiateReset(uint32_t ms);
void cancelReset();

// ---- the sketch -------------------------------------------------------------------------
void setup();
void loop();
