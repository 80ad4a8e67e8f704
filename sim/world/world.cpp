#include "world.h"

#include "../chip/adc.h"

namespace sim {

World::World(Chip& chip, const WorldOptions& options, uint64_t seed)
    : chip_(chip), seed_(seed), supplyVolts_(options.motorSupplyVolts), rail_(chip) {
  Port& port = chip.port();
  // The board's pull-up on ENABLE; the USB connector's VBUS divider on PA13.
  port.setDrive(wiring::ENABLE, Drive::PullUp);
  port.setDrive(wiring::USB_VBUS_SENSE, options.usbCable ? Drive::High : Drive::Low);
  log_ = std::make_unique<SerialEndpoint>(chip, wiring::kLogSercom, 115200);
  uart1_ = std::make_unique<SerialEndpoint>(chip, wiring::kStepDirSercom, 19200);
  // The motion controller leaves STEP and DIR alone until a scenario drives them.
  stepSource_ = std::make_unique<StepSource>(chip, wiring::STEP, wiring::DIR);
  chip.adc().setInputSource([this](unsigned ain) { return analogInput(ain); });
  encoder_ = makeEncoder(options.encoder, chip, options.encoderConfig, seed);
  if (encoder_) {
    encoder_->setShaftAngleSource([this] { return shaftAngleRad(); });
    // The sensor's 3.3 V operating range starts at 3.0 V (ams datasheets).
    encoder_->setBoardSupply([this] { return rail_.volts() >= 3.0; });
  }
}

double World::analogInput(unsigned ain) const {
  // The supply sense divider: 0.32548828125 V of supply per count at 10 bits over 3.3 V.
  constexpr double kVoltsPerCount = 0.32548828125;
  constexpr double kDivider = 3.3 / (1024 * kVoltsPerCount);
  if (ain == wiring::kMotorSupplyAin) return supplyVolts_ * kDivider;
  return 0.0;
}

}  // namespace sim
