// The parameter image in the program's own flash: the stored records and their enumerations,
// the image layout `nvm_t` inside `NVM_flash`, the defaults, the record writers, the start-up
// check and the factory reset. Every persistent write goes through the flash writer (Flash.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---- enumerations, one byte each in flash -------------------------------------------------

enum RotationDir_t : uint8_t {
  CW_ROTATION = 0,
  CCW_ROTATION = 1,
};

enum ErrorPinMode_t : uint8_t {
  ERROR_PIN_MODE_ENABLE = 0,             // high on the pin enables the drive
  ERROR_PIN_MODE_ACTIVE_LOW_ENABLE = 1,  // low on the pin enables the drive
  ERROR_PIN_MODE_ERROR = 2,              // the pin is the error output
  ERROR_PIN_MODE_BIDIR = 3,
};

enum feedbackCtrl_t : uint8_t {
  CTRL_OFF = 0,
  CTRL_OPEN = 1,
  CTRL_SIMPLE = 2,
  CTRL_POS_PID = 3,
  CTRL_POS_VELOCITY_PID = 4,
  CTRL_TORQUE = 5,
};

// ---- stored records (little-endian; layouts checked below) ----------------------------------
//
// The one-byte truth values (validity flags, `status`, `errorLogic`, `motorWiring`) are held as
// uint8_t rather than bool: a flash byte can be 0xFF (erased) or garbage after a power cut, and
// loading such a byte as a C++ bool is undefined. Writers store 0 or 1 in them.

// The calibration table as stored: raw encoder readings (1/65536 turn), entry i taken at shaft
// angle i * 65536 / 200. `error` fields of the RAM table are not stored.
struct FlashCalData_t {
  uint16_t table[200];
  uint8_t status;  // non-zero: a table is stored (the program image carries 0xFF here)
  uint8_t reserved;
};

// Gains as typed, before the controller scales them by 1024.
struct PIDparams_t {
  float Kp;
  float Ki;
  float Kd;
  uint8_t parametersVaild;  // 1: written by this system
};

struct SystemParams_t {
  int32_t microsteps;              // per full step, a power of 2 from 1 to 256
  RotationDir_t dirPinRotation;    // rotation a high DIR input commands
  int32_t errorLimit;              // angle units (65536 per turn) above which ERROR is asserted
  ErrorPinMode_t errorPinMode;
  feedbackCtrl_t controllerMode;
  int32_t homePin;                 // board pin that drops to homing currents; -1 none
  uint8_t errorLogic;              // level of an asserted error output
  int32_t homeAngleDelay;          // angle units before dropping to homing currents
  uint8_t parametersVaild;
};

struct MotorParams_t {
  int32_t currentMa;      // running (maximum) coil current [mA]
  int32_t currentHoldMa;  // holding current [mA]
  int32_t homeMa;         // running current while the home input is low [mA]
  int32_t homeHoldMa;     // holding current while the home input is low [mA]
  uint8_t motorWiring;    // 1: increasing electrical angle turns the encoder angle up
  int32_t fullStepsPerRotation;  // 200 or 400
  uint8_t parametersVaild;
};

// The fast reverse table: entry k is the calibrated angle of raw reading 4k.
struct FastCal_t {
  uint16_t angle[16384];
  uint16_t checkSum;  // sum of the 16384 entries modulo 65536
};

// The image at the start of `NVM_flash`; every member starts on a multiple of 8.
struct nvm_t {
  alignas(8) FlashCalData_t CalibrationTable;
  alignas(8) PIDparams_t sPID;  // gains of CTRL_SIMPLE
  alignas(8) PIDparams_t pPID;  // gains of CTRL_POS_PID
  alignas(8) PIDparams_t vPID;  // gains of CTRL_POS_VELOCITY_PID
  alignas(8) SystemParams_t SystemParams;
  alignas(8) MotorParams_t motorParams;
  alignas(8) FastCal_t FastCal;
};

static_assert(sizeof(FlashCalData_t) == 402, "FlashCalData_t is 402 bytes");
static_assert(offsetof(FlashCalData_t, status) == 400, "calibration status at 400");
static_assert(sizeof(PIDparams_t) == 16 && offsetof(PIDparams_t, parametersVaild) == 12, "PIDparams_t layout");
static_assert(sizeof(SystemParams_t) == 32, "SystemParams_t is 32 bytes");
static_assert(offsetof(SystemParams_t, dirPinRotation) == 4 && offsetof(SystemParams_t, errorLimit) == 8 &&
                  offsetof(SystemParams_t, errorPinMode) == 12 && offsetof(SystemParams_t, controllerMode) == 13 &&
                  offsetof(SystemParams_t, homePin) == 16 && offsetof(SystemParams_t, errorLogic) == 20 &&
                  offsetof(SystemParams_t, homeAngleDelay) == 24 && offsetof(SystemParams_t, parametersVaild) == 28,
              "SystemParams_t layout");
static_assert(sizeof(MotorParams_t) == 28, "MotorParams_t is 28 bytes");
static_assert(offsetof(MotorParams_t, currentHoldMa) == 4 && offsetof(MotorParams_t, homeMa) == 8 &&
                  offsetof(MotorParams_t, homeHoldMa) == 12 && offsetof(MotorParams_t, motorWiring) == 16 &&
                  offsetof(MotorParams_t, fullStepsPerRotation) == 20 && offsetof(MotorParams_t, parametersVaild) == 24,
              "MotorParams_t layout");
static_assert(sizeof(FastCal_t) == 32770 && offsetof(FastCal_t, checkSum) == 32768, "FastCal_t layout");
static_assert(offsetof(nvm_t, CalibrationTable) == 0 && offsetof(nvm_t, sPID) == 408 && offsetof(nvm_t, pPID) == 424 &&
                  offsetof(nvm_t, vPID) == 440 && offsetof(nvm_t, SystemParams) == 456 &&
                  offsetof(nvm_t, motorParams) == 488 && offsetof(nvm_t, FastCal) == 520,
              "nvm_t member offsets");
static_assert(sizeof(nvm_t) == 33296, "nvm_t is 33296 bytes");

// Byte offsets of the fields the factory reset and the writers address directly.
inline constexpr uint32_t kNvmCalStatusOffset = offsetof(nvm_t, CalibrationTable) + offsetof(FlashCalData_t, status);
inline constexpr uint32_t kNvmFastCalCheckSumOffset = offsetof(nvm_t, FastCal) + offsetof(FastCal_t, checkSum);

// ---- the reserved flash areas ------------------------------------------------------------

inline constexpr uint32_t kNvmFlashWords = 16767;  // 131 rows less 2 bytes
inline constexpr uint32_t kNvmEepromBytes = 512;   // 2 rows
static_assert(sizeof(nvm_t) <= kNvmFlashWords * 2, "nvm_t fits NVM_flash");

// Row-aligned arrays of the program image, in the section `orvik_nvm`. Changed only by the
// flash controller; read them through nvmImage() (and eeprom.cpp's view), never by name.
extern const uint16_t NVM_flash[kNvmFlashWords];
extern const uint8_t NVM_eeprom[kNvmEepromBytes];

// The parameter image as the flash holds it now. The compiler must neither take values of the
// const array from its initialiser nor keep them across a flash write: the flash controller
// changes these bytes behind its back, so the pointer is laundered.
inline const nvm_t* nvmImage() {
  const void* p = NVM_flash;
  __asm__("" : "+r"(p));
  return static_cast<const nvm_t*>(p);
}

// ---- validity and defaults ----------------------------------------------------------------

// The writers only ever store 1 in a validity byte: 0 is never written (or reset), 0xFF is
// erased flash after a cut between a row erase and its rewrite, anything else a cut page write.
inline bool nvmFlagValid(uint8_t parametersVaild) { return parametersVaild == 1; }

// Whether a record's values can be used as they are: nothing downstream may divide by zero,
// index a table or a switch out of range, or overflow the x1024 gain scaling with them.
bool nvmPIDUsable(const PIDparams_t& pid);
bool nvmSystemParamsUsable(const SystemParams_t& params);
bool nvmMotorParamsUsable(const MotorParams_t& params);

// A stored record that counts as present: flag valid and values usable.
bool nvmPIDValid(const PIDparams_t& pid);
bool nvmSystemParamsValid(const SystemParams_t& params);
bool nvmMotorParamsValid(const MotorParams_t& params);

// The defaults; parametersVaild is 0 in these. The PID and system defaults are written at
// start-up; the motor defaults stand in RAM until the self-test stores a measured record.
inline SystemParams_t nvmDefaultSystemParams() {
  SystemParams_t p{};
  p.microsteps = 16;
  p.dirPinRotation = CW_ROTATION;
  p.errorLimit = 328;  // 1.8 degrees
  p.errorPinMode = ERROR_PIN_MODE_ENABLE;
  p.controllerMode = CTRL_SIMPLE;
  p.homePin = -1;
  p.errorLogic = 0;
  p.homeAngleDelay = 1820;  // 10 degrees
  p.parametersVaild = 0;
  return p;
}

inline MotorParams_t nvmDefaultMotorParams() {
  MotorParams_t p{};
  p.currentMa = 800;
  p.currentHoldMa = 500;
  p.homeMa = 800;
  p.homeHoldMa = 200;
  p.motorWiring = 1;
  p.fullStepsPerRotation = 200;
  p.parametersVaild = 0;
  return p;
}
inline constexpr float kSPidDefault[3] = {0.9f, 0.0001f, 0.01f};
inline constexpr float kPPidDefault[3] = {1.0f, 0.0f, 0.0f};
inline constexpr float kVPidDefault[3] = {2.0f, 1.0f, 1.0f};

// ---- writers ------------------------------------------------------------------------------
// Each writes through flashWrite and returns true. None starts while the brown-out detector sees
// the supply below its level: the records stay as they were.

// `size` bytes of a FlashCalData_t image at offset 0. Written so that a cut at any point leaves
// the old table, the new one, or none (status 0), and never a fast table of another table.
bool nvmWriteCalTable(void* ptrData, uint32_t size);
bool nvmWrite_sPID(float Kp, float Ki, float Kd);
bool nvmWrite_pPID(float Kp, float Ki, float Kd);
bool nvmWrite_vPID(float Kp, float Ki, float Kd);
// Set the caller's parametersVaild to 1, then store the record.
bool nvmWriteSystemParms(SystemParams_t& systemParams);
bool nvmWriteMotorParms(MotorParams_t& motorParams);

// Start-up: defaults for every PID and system record that is not valid; a motor record that is
// flagged but unusable is marked invalid (the self-test measures it again); a calibration
// table whose entries were erased by a cut is marked not stored.
void validateAndInitNVMParams();

// Factory reset: zeros over the validity flags and the fast-table checksum only.
bool nvmErase();
