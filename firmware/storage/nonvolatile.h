// The parameter image in the program's own flash: the stored records and their enumerations,
// the image layout `nvm_t` inside `NVM_flash` with its checked copies, the defaults, the record
// writers, the start-up check and the factory reset. Every persistent write goes through the
// flash writer (Flash.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "support/crc32.h"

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
  // The simple law for precise positioning: the coils in mixed decay (no current floor), the
  // running mean without a dead band, and the field advanced by the STEP rate.
  CTRL_PRECISE = 6,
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

// ---- stored copies --------------------------------------------------------------------------
//
// No write ever erases the only copy of anything. The settings records live apart from the
// calibration, as one block written as a whole into a small journal of copies; the calibration
// table has two copies. Each copy carries a sequence number and a CRC-32 over itself, and a
// write fills a copy that is not the one in use, checks it, and only then is it the newest. So
// a power cut at any instant leaves the copy in use as it was, and at start-up the newest copy
// whose check holds is taken, or the one before it, or (none left) the defaults.

// The five settings records, written together.
struct nvmSettings_t {
  PIDparams_t sPID;  // gains of CTRL_SIMPLE
  PIDparams_t pPID;  // gains of CTRL_POS_PID
  PIDparams_t vPID;  // gains of CTRL_POS_VELOCITY_PID
  SystemParams_t SystemParams;
  MotorParams_t motorParams;
};

// One copy of the settings: two pages, written in one go into an erased slot.
struct nvmSettingsCopy_t {
  uint32_t sequence;  // 1, 2, ...: the newest intact copy is the one in use (0xFFFFFFFF erased)
  nvmSettings_t records;
  uint8_t reserved[12];
  uint32_t crc;  // CRC-32 of everything before it
};

// One copy of the calibration image, with two rows to itself (the rest of them unused).
struct alignas(256) nvmCalCopy_t {
  uint32_t sequence;
  FlashCalData_t CalibrationTable;
  uint16_t reserved;
  uint32_t crc;  // CRC-32 of everything before it
};

inline constexpr uint32_t kNvmSettingsCopies = 4;  // two a row, in two rows
inline constexpr uint32_t kNvmCalCopies = 2;
inline constexpr uint32_t kNvmSequenceErased = 0xFFFFFFFFu;

// The parameter image at `NVM_flash`, every member on a row boundary:
//   rows 0-3     the two calibration copies
//   rows 4-5     the settings journal, four copies
//   rows 6-133   the fast table's entries; row 134 its checksum and the identity of the
//                calibration values it was built from
// The fast table is one copy (two would not fit the chip's flash): it is valid only when its
// checksum holds and it names the calibration values in use, and a build erases that row
// first and writes it last, so a table cut short or left from another table is rebuilt.
struct nvm_t {
  nvmCalCopy_t calibration[kNvmCalCopies];
  nvmSettingsCopy_t settings[kNvmSettingsCopies];
  FastCal_t FastCal;
  uint16_t fastCalReserved;
  uint32_t fastCalTableId;  // nvmCalTableId() of the values the fast table belongs to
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
static_assert(sizeof(nvmSettings_t) == 108 && offsetof(nvmSettings_t, SystemParams) == 48 &&
                  offsetof(nvmSettings_t, motorParams) == 80,
              "nvmSettings_t layout");
static_assert(sizeof(nvmSettingsCopy_t) == 128 && offsetof(nvmSettingsCopy_t, records) == 4 &&
                  offsetof(nvmSettingsCopy_t, crc) == 124,
              "a settings copy is two pages, its CRC last");
static_assert(offsetof(nvmCalCopy_t, CalibrationTable) == 4 && offsetof(nvmCalCopy_t, reserved) == 406 &&
                  offsetof(nvmCalCopy_t, crc) == 408 && sizeof(nvmCalCopy_t) == 512,
              "a calibration copy: 412 bytes in two rows of its own");
static_assert(offsetof(nvm_t, calibration) == 0 && offsetof(nvm_t, settings) == 1024 &&
                  offsetof(nvm_t, FastCal) == 1536 && offsetof(nvm_t, FastCal) + offsetof(FastCal_t, checkSum) == 134 * 256 &&
                  offsetof(nvm_t, fastCalTableId) == 134 * 256 + 4 && sizeof(nvm_t) == 135 * 256,
              "nvm_t rows");

// ---- the reserved flash areas ------------------------------------------------------------

inline constexpr uint32_t kNvmFlashBytes = sizeof(nvm_t);  // 135 rows
inline constexpr uint32_t kNvmEepromBytes = 512;            // 2 rows

// Row-aligned, in the program image's section `orvik_nvm`. Changed only by the flash
// controller; read them through nvmImage() (and eeprom.cpp's view), never by name.
extern const nvm_t NVM_flash;
extern const uint8_t NVM_eeprom[kNvmEepromBytes];

// The parameter image as the flash holds it now. The compiler must neither take values of the
// const object from its initialiser nor keep them across a flash write: the flash controller
// changes these bytes behind its back, so the pointer is laundered.
inline const nvm_t* nvmImage() {
  const void* p = &NVM_flash;
  __asm__("" : "+r"(p));
  return static_cast<const nvm_t*>(p);
}

// ---- validity and defaults ----------------------------------------------------------------

// The writers only ever store 1 in a validity byte; 0 means never written (or reset).
inline bool nvmFlagValid(uint8_t parametersVaild) { return parametersVaild == 1; }

// The largest gain magnitude the controller's x1024 scaling holds in 32 bits.
inline constexpr float kNvmGainLimit = 2097152.0f;

// Whether a record's values are ones the commands could have stored, and so can be used as
// they are: no negative or non-finite gain, no current outside 0 to the board's limit, no
// step count or microstep setting the controller cannot divide by or index with.
bool nvmPIDUsable(const PIDparams_t& pid);
bool nvmSystemParamsUsable(const SystemParams_t& params);
bool nvmMotorParamsUsable(const MotorParams_t& params);

// A stored record that counts as present: flag valid and values usable.
bool nvmPIDValid(const PIDparams_t& pid);
bool nvmSystemParamsValid(const SystemParams_t& params);
bool nvmMotorParamsValid(const MotorParams_t& params);

// The defaults; parametersVaild is 0 in these. The PID and system defaults are written at
// start-up; the motor defaults stand in RAM until the self-test stores a measured record.
constexpr SystemParams_t nvmDefaultSystemParams() {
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

constexpr MotorParams_t nvmDefaultMotorParams() {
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

constexpr PIDparams_t nvmPID(const float (&gains)[3], uint8_t parametersVaild) {
  PIDparams_t p{};
  p.Kp = gains[0];
  p.Ki = gains[1];
  p.Kd = gains[2];
  p.parametersVaild = parametersVaild;
  return p;
}

// What the records read as while no copy is intact: every default, none flagged valid.
constexpr nvmSettings_t nvmDefaultSettings() {
  nvmSettings_t s{};
  s.sPID = nvmPID(kSPidDefault, 0);
  s.pPID = nvmPID(kPPidDefault, 0);
  s.vPID = nvmPID(kVPidDefault, 0);
  s.SystemParams = nvmDefaultSystemParams();
  s.motorParams = nvmDefaultMotorParams();
  return s;
}

// ---- the copies, read from any image (the firmware's own flash, or a saved flash file) ---------

bool nvmBytesAre(const void* data, uint32_t size, uint8_t value);

inline bool nvmSettingsCopyIntact(const nvmSettingsCopy_t& c) {
  return c.sequence != 0 && c.sequence != kNvmSequenceErased && crc32(&c, offsetof(nvmSettingsCopy_t, crc)) == c.crc;
}

inline bool nvmCalCopyIntact(const nvmCalCopy_t& c) {
  return c.sequence != 0 && c.sequence != kNvmSequenceErased && crc32(&c, offsetof(nvmCalCopy_t, crc)) == c.crc;
}

// A slot holding nothing: erased (0xFF), or zero as the program image leaves a slot it carries
// nothing in. A slot that is neither and not intact is damaged (a write cut short).
inline bool nvmSlotEmpty(const void* slot, uint32_t size) {
  return nvmBytesAre(slot, size, 0xFF) || nvmBytesAre(slot, size, 0x00);
}

// The index of the newest intact copy, -1 when there is none.
template <typename Copy, typename Intact>
int nvmNewestCopy(const Copy* copies, uint32_t n, Intact intact) {
  int best = -1;
  for (uint32_t i = 0; i < n; ++i) {
    if (!intact(copies[i])) continue;
    if (best < 0 || copies[i].sequence > copies[best].sequence) best = static_cast<int>(i);
  }
  return best;
}

inline int nvmNewestSettingsCopy(const nvm_t& image) {
  return nvmNewestCopy(image.settings, kNvmSettingsCopies, nvmSettingsCopyIntact);
}

inline int nvmNewestCalCopy(const nvm_t& image) {
  return nvmNewestCopy(image.calibration, kNvmCalCopies, nvmCalCopyIntact);
}

// The records an image holds: the newest intact copy's, or the defaults (none valid).
inline nvmSettings_t nvmSettingsOf(const nvm_t& image) {
  const int i = nvmNewestSettingsCopy(image);
  return i < 0 ? nvmDefaultSettings() : image.settings[i].records;
}

// The calibration image an image holds: the newest intact copy's, or one with status 0.
inline FlashCalData_t nvmCalibrationOf(const nvm_t& image) {
  const int i = nvmNewestCalCopy(image);
  if (i >= 0) return image.calibration[i].CalibrationTable;
  FlashCalData_t none{};
  return none;
}

// The identity of a calibration table's 200 values, which the fast table built from them names.
inline uint32_t nvmCalTableId(const uint16_t (&values)[200]) { return crc32(values, sizeof(values)); }

// Whether the fast table of an image may be used with the calibration values `tableId`: built
// from them, complete (its checksum holds) and not the all-zero table of a fresh image.
bool nvmFastCalValidFor(const nvm_t& image, uint32_t tableId);

// ---- the copies in use ------------------------------------------------------------------------

// Finds the copies in use: the newest intact ones. Start-up does this first (in
// validateAndInitNVMParams); afterwards only the writers change flash, and they keep it up.
void nvmFindCopies();
// The records in use, null until the copies are first looked for; set only by nonvolatile.cpp.
extern const nvmSettings_t* volatile nvmRecordsInUse;
const nvmSettings_t* nvmFindSettings();
// The records in use: the newest intact settings copy's, or the defaults (none flagged valid)
// while no copy is intact. The feedback tick reads it on every pass, so it is one load when the
// copies have been found. The pointer stays valid until the next settings write but one.
inline const nvmSettings_t* nvmSettings() {
  const nvmSettings_t* records = nvmRecordsInUse;
  return records != nullptr ? records : nvmFindSettings();
}
// The calibration image in use: the newest intact copy's, or one with status 0.
const FlashCalData_t* nvmCalibration();

// ---- writers ------------------------------------------------------------------------------
// None starts while the brown-out detector sees the supply below its level: the copies in use
// stay as they were, and the writer returns false. Each returns false too when what it wrote
// did not read back as written (the copy in use is then still the one before).

// The five records as one new settings copy.
bool nvmWriteSettings(const nvmSettings_t& records);
// `size` bytes of a FlashCalData_t image (the rest as the copy in use has it) as a new
// calibration copy. The fast table of the previous values is left as it is: it no longer
// names the values in use.
bool nvmWriteCalTable(void* ptrData, uint32_t size);
// Each replaces one record of the settings in use, with parametersVaild 1.
bool nvmWrite_sPID(float Kp, float Ki, float Kd);
bool nvmWrite_pPID(float Kp, float Ki, float Kd);
bool nvmWrite_vPID(float Kp, float Ki, float Kd);
// Set the caller's parametersVaild to 1, then store the record.
bool nvmWriteSystemParms(SystemParams_t& systemParams);
bool nvmWriteMotorParms(MotorParams_t& motorParams);

// The fast table's row of checksum and identity: erased before a build (the table then counts
// as invalid whatever its entries) and written once every entry is.
void nvmFastCalInvalidate();
void nvmFastCalCommit(uint16_t checkSum, uint32_t tableId);

// Start-up: finds the copies in use; writes the defaults for every PID and system record that
// is not valid; marks a motor record that is flagged but unusable invalid (the self-test
// measures it again). The two warnings say when a record or the table was lost.
void validateAndInitNVMParams();

// Factory reset: a calibration copy with status 0 and a settings copy with every flag 0 (the
// values stay), then the fast table's checksum row erased.
bool nvmErase();
