#include "world.h"

#include "../chip/adc.h"
#include "../chip/sercom.h"
#include "../chip/sercom_i2c.h"
#include "../chip/sercom_spi.h"
#include "../chip/sercom_usart.h"
#include "../chip/usb_device.h"

namespace sim {

World::World(Chip& chip, const WorldOptions& options, uint64_t seed)
    : chip_(chip), seed_(seed), supply_(options.motorSupplyVolts), waveforms_(chip), rail_(chip) {
  Port& port = chip.port();
  // The board's pull-up on ENABLE; the USB connector's VBUS divider on PA13.
  port.setDrive(wiring::ENABLE, Drive::PullUp);
  port.setDrive(wiring::USB_VBUS_SENSE, options.usbCable ? Drive::High : Drive::Low);
  // Every device gets its bus (and address) and its pins here, from the board's wiring; no
  // model looks the wiring up itself.
  log_ = std::make_unique<SerialEndpoint>(chip, chip.sercom(wiring::kLogSercom).usart(), 115200);
  uart1_ = std::make_unique<SerialEndpoint>(chip, chip.sercom(wiring::kStepDirSercom).usart(), 19200);
  // The motion controller leaves STEP and DIR alone until a scenario drives them.
  stepSource_ = std::make_unique<StepSource>(chip, wiring::STEP, wiring::DIR);
  usb_ = std::make_unique<UsbHost>(chip, chip.usb(), wiring::USB_VBUS_SENSE);
  usb_->plug(options.usbCable);
  chip.adc().setInputSource([this](unsigned ain) { return analogInput(ain); });
  // Which chip pin is which A4954 input only decides the sign the coil currents are counted
  // in: forward (IN1 high) is the direction the firmware calls positive, its input B high.
  bridges_ = std::make_unique<A4954>(
      chip, supply_,
      std::array<BridgePins, 2>{BridgePins{wiring::BRIDGE1_B, wiring::BRIDGE1_A, wiring::VREF1},
                                BridgePins{wiring::BRIDGE2_B, wiring::BRIDGE2_A, wiring::VREF2}},
      options.bridgeParams);
  bridges_->attachWaveforms(&waveforms_);
  motor_ = std::make_unique<StepperMotor>(
      chip, *bridges_, StepperMotorParams::nema17(options.motorFullSteps, options.motorUnit.stepErrorScale),
      options.motorWiring, options.motorUnit.integrationStepNs);
  const EncoderPins encoderPins{wiring::ENCODER_CS, wiring::ENCODER_POWER, wiring::ENCODER_MISO, wiring::ENCODER_MOSI,
                                wiring::ENCODER_SCK};
  encoder_ = makeEncoder(options.encoder, chip, SercomSpi::of(chip, wiring::kEncoderSercom), encoderPins,
                         options.encoderConfig, seed);
  if (encoder_) {
    encoder_->setShaftAngleSource([this] { return shaftAngleRad(); });
    // The sensor's 3.3 V operating range starts at 3.0 V (ams datasheets).
    encoder_->setBoardSupply([this] { return rail_.volts() >= 3.0; });
    rail_.onChange([this] { encoder_->boardSupplyChanged(); });
  }
  if (options.display) {
    // The module's pull-ups lift both lines; a target holding SDA low wins over them.
    I2cBus& bus = SercomI2cMaster::of(chip, wiring::kDisplaySercom).bus();
    bus.setRiseTimeNs(wiring::kI2cRiseNs);
    display_ = std::make_unique<Ssd1306>();
    port.setDrive(wiring::I2C_SCL, Drive::PullUp);
    bus.setLineListener([&port, &bus] { port.setDrive(wiring::I2C_SDA, bus.sdaHeldLow() ? Drive::Low : Drive::PullUp); });
    display_->attachTo(bus);
  }
}

double World::shaftAngleRad() const { return motor_->shaftAngleRad(); }

void World::setShaftAngleRad(double rad) {
  motor_->place(rad);
  motor_->setHardStops(rad, rad);
}

void World::releaseShaft() { motor_->clearHardStops(); }

double World::analogInput(unsigned ain) const {
  if (ain == wiring::kMotorSupplyAin) return supply_.senseVolts();
  return 0.0;
}

}  // namespace sim
