// Everything soldered to the chip or plugged into it, for the default board: the inputs a
// motion controller drives, the LEDs and ERROR output, the buttons, the log UART's receiver,
// the STEP/DIR UART's far end, and the supplies.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "../chip/chip.h"
#include "../chip/port.h"
#include "board_wiring.h"
#include "encoder_sensor.h"
#include "power_rail.h"
#include "serial_endpoint.h"
#include "step_source.h"

namespace sim {

struct WorldOptions {
  double motorSupplyVolts = 12.0;
  bool usbCable = true;  // VBUS present on the USB connector
  EncoderKind encoder = EncoderKind::As5047d;
  EncoderConfig encoderConfig;
};

class World {
 public:
  World(Chip& chip, const WorldOptions& options, uint64_t seed);
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  Chip& chip() { return chip_; }
  uint64_t seed() const { return seed_; }

  // Inputs driven from outside (scenario `pin`): STEP, DIR, ENABLE, A3.
  void driveInput(PinId pin, bool level) {
    if (pin == wiring::STEP) stepSource_->setStep(level);
    else if (pin == wiring::DIR) stepSource_->setDir(level);
    else chip_.port().setDrive(pin, level ? Drive::High : Drive::Low);
  }
  // The motion controller's STEP/DIR outputs.
  StepSource& stepSource() { return *stepSource_; }
  // Buttons: pressed connects the pin to ground.
  void setButton(PinId pin, bool pressed) { chip_.port().setDrive(pin, pressed ? Drive::Low : Drive::None); }

  // What a scope on the board would show.
  bool pinLevel(PinId pin) const { return chip_.port().level(pin); }
  bool yellowLedLit() const { return !pinLevel(wiring::YELLOW_LED) && chip_.port().isOutput(wiring::YELLOW_LED); }
  bool redLedLit() const { return pinLevel(wiring::RED_LED) && chip_.port().isOutput(wiring::RED_LED); }

  SerialEndpoint& logPort() { return *log_; }
  SerialEndpoint& stepDirPort() { return *uart1_; }

  // The sensor on the shaft (null when none is fitted).
  AmsEncoder* encoder() { return encoder_.get(); }
  // The rotor's multi-turn shaft angle, radians (0 = where calibration starts): set directly
  // until a motor model supplies it through setShaftAngleSource.
  void setShaftAngleRad(double rad) { shaftRad_ = rad; }
  void setShaftAngleSource(std::function<double()> source) { shaftSource_ = std::move(source); }
  double shaftAngleRad() const { return shaftSource_ ? shaftSource_() : shaftRad_; }
  // The 3.3 V rail of the chip (brown-out and power loss).
  PowerRail& powerRail() { return rail_; }
  const PowerRail& powerRail() const { return rail_; }

  double motorSupplyVolts() const { return supplyVolts_; }
  void setMotorSupplyVolts(double v) { supplyVolts_ = v; }
  // The analog inputs the ADC converts (AIN number): the motor supply through its divider.
  double analogInput(unsigned ain) const;

 private:
  Chip& chip_;
  uint64_t seed_;
  double supplyVolts_;
  PowerRail rail_;
  std::unique_ptr<SerialEndpoint> log_;
  std::unique_ptr<SerialEndpoint> uart1_;
  double shaftRad_ = 0;
  std::function<double()> shaftSource_;
  std::unique_ptr<AmsEncoder> encoder_;
  std::unique_ptr<StepSource> stepSource_;
};

}  // namespace sim
