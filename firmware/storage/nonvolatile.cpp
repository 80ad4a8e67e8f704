// The parameter image: the flash areas with their initial contents, the record writers, the
// start-up check and the factory reset.
#include "storage/nonvolatile.h"

#include <string.h>

#include "orvik/flash_areas.h"
#include "orvik/regs/sysctrl.h"
#include "storage/Flash.h"
#include "support/syslog.h"

// The program image carries the table measured on one unit, with status 0xFF (stored), and
// nothing else: every record invalid, the fast table all zero with checksum 0.
__attribute__((section(ORVIK_FLASH_AREAS_SECTION), aligned(256), used)) const uint16_t NVM_flash[kNvmFlashWords] = {
#include "storage/builtin_calibration.inc"
    0xFFFF,  // status and the byte after it
};

// The power-loss ring starts with no page holding a record: page 0 fails its checksum, the
// other pages carry count 0.
__attribute__((section(ORVIK_FLASH_AREAS_SECTION), aligned(256), used)) const uint8_t NVM_eeprom[kNvmEepromBytes] = {0xFF};

namespace {

const volatile void* flashAt(uint32_t offset) {
  return reinterpret_cast<const uint8_t*>(NVM_flash) + offset;
}

// Every record write rewrites whole rows (an erase, then four pages: 16 ms). Once the brown-out
// detector has seen the rail fall, what is left of the hold-up after the power-loss flush may
// not cover that, and a rewrite cut short loses the row's records: the writers start nothing
// then, and the records stay as they were. A write already under way when the fall comes
// finishes (the flush waits for one NVM command at most).
bool supplyFailing() {
  if (!sam::sysctrl::PCLKSR.test(sam::sysctrl::INT_BOD33DET)) return false;
  SysLog(LOG_WARNING, "WARNING:  %s %4d: supply failing, settings not written", LOG_AT);
  return true;
}

// One record at `offset`, unless the supply is failing.
void writeRecord(uint32_t offset, const void* record, uint32_t size) {
  if (!supplyFailing()) flashWrite(flashAt(offset), record, size);
}

bool writePID(uint32_t offset, float Kp, float Ki, float Kd) {
  PIDparams_t p;
  memset(&p, 0, sizeof(p));  // padding is stored too: keep it deterministic
  p.Kp = Kp;
  p.Ki = Ki;
  p.Kd = Kd;
  p.parametersVaild = 1;
  writeRecord(offset, &p, sizeof(p));
  return true;
}

bool gainUsable(float g) {
  // The controller scales gains by 1024 into 32-bit integers; NaN fails both comparisons.
  return g > -2097152.0f && g < 2097152.0f;
}

bool isMicrostepSetting(int32_t m) { return m >= 1 && m <= 256 && (m & (m - 1)) == 0; }

void writeFlag(uint32_t offset, uint8_t value) { flashWrite(flashAt(offset), &value, 1); }

// A row erased by a cut between its erase and its rewrite leaves runs of 0xFFFF entries; a
// measured table never holds two equal neighbours (they lie a full step apart).
bool calibrationEntriesErased(const FlashCalData_t& cal) {
  for (uint32_t i = 0; i + 1 < 200; ++i) {
    if (cal.table[i] == 0xFFFF && cal.table[i + 1] == 0xFFFF) return true;
  }
  return false;
}

uint16_t fastCalSum(const FastCal_t& fast) {
  uint16_t sum = 0;
  for (uint32_t k = 0; k < 16384; ++k) sum = static_cast<uint16_t>(sum + fast.angle[k]);
  return sum;
}

}  // namespace

bool nvmPIDUsable(const PIDparams_t& pid) { return gainUsable(pid.Kp) && gainUsable(pid.Ki) && gainUsable(pid.Kd); }

bool nvmSystemParamsUsable(const SystemParams_t& p) {
  return isMicrostepSetting(p.microsteps) && p.dirPinRotation <= CCW_ROTATION && p.errorLimit >= 0 &&
         p.errorPinMode <= ERROR_PIN_MODE_BIDIR && p.controllerMode <= CTRL_TORQUE && p.errorLogic <= 1;
}

// Currents are kept as typed, negative ones too: the controller treats a negative current as
// none, and re-measuring the motor for one would throw away the user's other settings.
bool nvmMotorParamsUsable(const MotorParams_t& p) {
  return p.motorWiring <= 1 && (p.fullStepsPerRotation == 200 || p.fullStepsPerRotation == 400);
}

bool nvmPIDValid(const PIDparams_t& pid) { return nvmFlagValid(pid.parametersVaild) && nvmPIDUsable(pid); }

bool nvmSystemParamsValid(const SystemParams_t& p) {
  return nvmFlagValid(p.parametersVaild) && nvmSystemParamsUsable(p);
}

bool nvmMotorParamsValid(const MotorParams_t& p) { return nvmFlagValid(p.parametersVaild) && nvmMotorParamsUsable(p); }

bool nvmWriteCalTable(void* ptrData, uint32_t size) {
  if (supplyFailing()) return true;
  const uint8_t* src = static_cast<const uint8_t*>(ptrData);
  const nvm_t* nvm = nvmImage();
  // Order matters for a cut at any point: first the fast table stops matching (it belongs to
  // the old table), then the old table stops counting as stored, then the entries are written,
  // and only then the status that makes them count.
  const uint16_t sum = fastCalSum(nvm->FastCal);
  if (sum == nvm->FastCal.checkSum) {
    const uint16_t mismatch = static_cast<uint16_t>(sum + 1);
    flashWrite(flashAt(kNvmFastCalCheckSumOffset), &mismatch, sizeof(mismatch));
  }
  const uint8_t oldStatus[2] = {nvm->CalibrationTable.status, nvm->CalibrationTable.reserved};
  if (oldStatus[0] != 0) writeFlag(kNvmCalStatusOffset, 0);
  const uint32_t entryBytes = size < kNvmCalStatusOffset ? size : kNvmCalStatusOffset;
  flashWrite(flashAt(0), src, entryBytes);
  if (size > kNvmCalStatusOffset) {
    flashWrite(flashAt(kNvmCalStatusOffset), src + kNvmCalStatusOffset, size - kNvmCalStatusOffset);
  } else if (oldStatus[0] != 0) {
    writeFlag(kNvmCalStatusOffset, oldStatus[0]);  // only entries were given: the status stays
  }
  return true;
}

bool nvmWrite_sPID(float Kp, float Ki, float Kd) { return writePID(offsetof(nvm_t, sPID), Kp, Ki, Kd); }

bool nvmWrite_pPID(float Kp, float Ki, float Kd) { return writePID(offsetof(nvm_t, pPID), Kp, Ki, Kd); }

bool nvmWrite_vPID(float Kp, float Ki, float Kd) { return writePID(offsetof(nvm_t, vPID), Kp, Ki, Kd); }

bool nvmWriteSystemParms(SystemParams_t& systemParams) {
  systemParams.parametersVaild = 1;
  SystemParams_t p;
  memset(&p, 0, sizeof(p));
  p.microsteps = systemParams.microsteps;
  p.dirPinRotation = systemParams.dirPinRotation;
  p.errorLimit = systemParams.errorLimit;
  p.errorPinMode = systemParams.errorPinMode;
  p.controllerMode = systemParams.controllerMode;
  p.homePin = systemParams.homePin;
  p.errorLogic = systemParams.errorLogic;
  p.homeAngleDelay = systemParams.homeAngleDelay;
  p.parametersVaild = 1;
  writeRecord(offsetof(nvm_t, SystemParams), &p, sizeof(p));
  return true;
}

bool nvmWriteMotorParms(MotorParams_t& motorParams) {
  motorParams.parametersVaild = 1;
  MotorParams_t p;
  memset(&p, 0, sizeof(p));
  p.currentMa = motorParams.currentMa;
  p.currentHoldMa = motorParams.currentHoldMa;
  p.homeMa = motorParams.homeMa;
  p.homeHoldMa = motorParams.homeHoldMa;
  p.motorWiring = motorParams.motorWiring;
  p.fullStepsPerRotation = motorParams.fullStepsPerRotation;
  p.parametersVaild = 1;
  writeRecord(offsetof(nvm_t, motorParams), &p, sizeof(p));
  return true;
}

void validateAndInitNVMParams() {
  const nvm_t* nvm = nvmImage();
  if (!nvmPIDValid(nvm->sPID)) nvmWrite_sPID(kSPidDefault[0], kSPidDefault[1], kSPidDefault[2]);
  if (!nvmPIDValid(nvm->pPID)) nvmWrite_pPID(kPPidDefault[0], kPPidDefault[1], kPPidDefault[2]);
  if (!nvmPIDValid(nvm->vPID)) nvmWrite_vPID(kVPidDefault[0], kVPidDefault[1], kVPidDefault[2]);
  if (!nvmSystemParamsValid(nvm->SystemParams)) {
    SystemParams_t defaults = nvmDefaultSystemParams();
    nvmWriteSystemParms(defaults);
  }
  // The self-test measures and stores the motor record whenever its flag is clear.
  if (nvm->motorParams.parametersVaild != 0 && !nvmMotorParamsValid(nvm->motorParams)) {
    SysLog(LOG_WARNING, "WARNING:  %s %4d: stored motor parameters are unusable, measuring again", LOG_AT);
    writeFlag(offsetof(nvm_t, motorParams) + offsetof(MotorParams_t, parametersVaild), 0);
  }
  if (nvm->CalibrationTable.status != 0 && calibrationEntriesErased(nvm->CalibrationTable)) {
    SysLog(LOG_WARNING, "WARNING:  %s %4d: stored calibration table was erased, calibrate again", LOG_AT);
    writeFlag(kNvmCalStatusOffset, 0);
  }
}

bool nvmErase() {
  if (supplyFailing()) return true;
  writeFlag(kNvmCalStatusOffset, 0);
  writeFlag(offsetof(nvm_t, sPID) + offsetof(PIDparams_t, parametersVaild), 0);
  writeFlag(offsetof(nvm_t, vPID) + offsetof(PIDparams_t, parametersVaild), 0);
  writeFlag(offsetof(nvm_t, pPID) + offsetof(PIDparams_t, parametersVaild), 0);
  writeFlag(offsetof(nvm_t, motorParams) + offsetof(MotorParams_t, parametersVaild), 0);
  writeFlag(offsetof(nvm_t, SystemParams) + offsetof(SystemParams_t, parametersVaild), 0);
  const uint16_t zero = 0;
  flashWrite(flashAt(kNvmFastCalCheckSumOffset), &zero, sizeof(zero));
  return true;
}
