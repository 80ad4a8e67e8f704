// What each pin of the SAMD21G18A can be multiplexed to (datasheet table 7-1, for the pins
// this board uses): EIC line, analog input, SERCOM pads on functions C and D, TC/TCC waveform
// outputs on E and F, USB on G.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// Pin identity inside the chip model: group * 32 + bit (PA00 = 0, PB00 = 32).
using PinId = unsigned;
constexpr PinId pinId(unsigned group, unsigned bit) { return group * 32 + bit; }
inline constexpr PinId kPinCount = 64;
std::string pinName(PinId pin);
// "PA11" -> pin; returns false for a name that is not a port pin.
bool parsePinName(const std::string& name, PinId& pin);

// Timer units as numbered here: TCC0..TCC2 = 0..2, TC3..TC5 = 3..5 (TC7 = 7, absent on G18A).
struct PinFunctions {
  int8_t extint = -1;  // EIC line on function A; 16 = NMI
  int8_t ain = -1;     // ADC input on function B
  int8_t sercomC = -1, padC = -1;
  int8_t sercomD = -1, padD = -1;
  int8_t timerE = -1, woE = -1;
  int8_t timerF = -1, woF = -1;
  bool usbG = false;
};

const PinFunctions& pinFunctions(PinId pin);

// The pin that carries `pad` of SERCOM `sercom` with the function letter (2 = C, 3 = D) that
// selects it, for both candidates; used by the SERCOM models to find their pads.
struct SercomPadPin {
  PinId pin;
  uint8_t function;
};
// Fills up to 4 candidate pins; returns how many.
unsigned sercomPadPins(unsigned sercom, unsigned pad, SercomPadPin out[4]);

}  // namespace sim
