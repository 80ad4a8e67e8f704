// The parameter image: finding the copies in use, the record writers over the settings journal
// and the two calibration copies, the fast table's checksum row, the start-up check and the
// factory reset.
#include "storage/nonvolatile.h"

#include <string.h>

#include "orvik/regs/sysctrl.h"
#include "storage/Flash.h"
#include "support/board_limits.h"
#include "support/syslog.h"

namespace {

constexpr uint32_t kCopiesPerRow = kFlashRowBytes / sizeof(nvmSettingsCopy_t);
static_assert(kCopiesPerRow == 2 && kNvmSettingsCopies == 2 * kCopiesPerRow, "the journal is two rows of two copies");

// The copies in use, found at start-up (or when first asked for) and moved on by each write.
// A 32-bit pointer store is atomic on the chip: the feedback tick sees the old copy or the new.
const nvmSettingsCopy_t* currentSettings = nullptr;
const nvmCalCopy_t* currentCal = nullptr;
bool calFound = false;

constexpr nvmSettings_t kNoSettings = nvmDefaultSettings();
constexpr FlashCalData_t kNoCalibration{};

void useSettings(const nvmSettingsCopy_t* copy) {
  currentSettings = copy;
  nvmRecordsInUse = copy == nullptr ? &kNoSettings : &copy->records;
}

void findSettings() {
  const nvm_t* nvm = nvmImage();
  const int i = nvmNewestSettingsCopy(*nvm);
  useSettings(i < 0 ? nullptr : &nvm->settings[i]);
}

void findCal() {
  const nvm_t* nvm = nvmImage();
  const int i = nvmNewestCalCopy(*nvm);
  currentCal = i < 0 ? nullptr : &nvm->calibration[i];
  calFound = true;
}

const nvmSettingsCopy_t* settingsCopyInUse() {
  if (nvmRecordsInUse == nullptr) findSettings();
  return currentSettings;
}

const nvmCalCopy_t* calCopyInUse() {
  if (!calFound) findCal();
  return currentCal;
}

// Every write starts with this. Once the brown-out detector has seen the rail fall, what is
// left of the hold-up after the power-loss flush may not cover a copy's erase and pages: the
// writers start nothing then. (A copy cut short would cost nothing, but the flush must have
// the flash controller to itself.) A write already under way when the fall comes finishes;
// the flush waits for one NVM command at most.
bool supplyFailing() {
  if (!sam::sysctrl::PCLKSR.test(sam::sysctrl::INT_BOD33DET)) return false;
  SysLog(LOG_WARNING, "WARNING:  %s %4d: supply failing, settings not written", LOG_AT);
  return true;
}

// A copy the writer has just programmed into erased flash reads back as built, or the writer
// says so (the copy in use is then still the previous one).
bool programCopy(const volatile void* slot, const void* copy, uint32_t size) {
  flashWritePage(slot, copy, size);
  return flashVerify(slot, copy, size);
}

uint32_t nextSequence(uint32_t inUse) { return inUse == 0 ? 1 : inUse + 1; }

// The slot for the next settings copy: an erased one, or else the first of the row that does
// not hold the copy in use, erased now. The copy in use (and the one before it, while it shares
// that row) is never what gets erased.
int settingsSlotToWrite(const nvm_t* nvm, const nvmSettingsCopy_t* inUse) {
  for (uint32_t i = 0; i < kNvmSettingsCopies; ++i) {
    if (nvmBytesAre(&nvm->settings[i], sizeof(nvmSettingsCopy_t), 0xFF)) return static_cast<int>(i);
  }
  const uint32_t inUseRow = inUse == nullptr ? kNvmSettingsCopies : static_cast<uint32_t>(inUse - nvm->settings) / kCopiesPerRow;
  const uint32_t row = inUseRow == 0 ? 1 : 0;
  flashErase(&nvm->settings[row * kCopiesPerRow], kFlashRowBytes);
  return static_cast<int>(row * kCopiesPerRow);
}

bool writeCalCopy(const FlashCalData_t& table) {
  const nvm_t* nvm = nvmImage();
  const nvmCalCopy_t* inUse = calCopyInUse();
  const uint32_t slot = inUse == &nvm->calibration[0] ? 1 : 0;
  nvmCalCopy_t copy;
  memset(&copy, 0, sizeof(copy));
  copy.sequence = nextSequence(inUse == nullptr ? 0 : inUse->sequence);
  copy.CalibrationTable = table;
  copy.crc = crc32(&copy, offsetof(nvmCalCopy_t, crc));
  // Both rows of the other copy, then its pages: until the last page is in, the copy in use is
  // the previous one, and a cut anywhere leaves it so.
  flashErase(&nvm->calibration[slot], 2 * kFlashRowBytes);
  if (!programCopy(&nvm->calibration[slot], &copy, offsetof(nvmCalCopy_t, crc) + sizeof(copy.crc))) return false;
  currentCal = &nvm->calibration[slot];
  calFound = true;
  return true;
}

bool writePID(PIDparams_t nvmSettings_t::*record, float Kp, float Ki, float Kd) {
  nvmSettings_t s = *nvmSettings();
  const float gains[3] = {Kp, Ki, Kd};
  s.*record = nvmPID(gains, 1);
  return nvmWriteSettings(s);
}

bool gainUsable(float g) {
  // NaN fails both comparisons.
  return g >= 0.0f && g < kNvmGainLimit;
}

bool isMicrostepSetting(int32_t m) { return m >= 1 && m <= 256 && (m & (m - 1)) == 0; }

bool currentUsable(int32_t ma) { return ma >= 0 && ma <= BOARD_MAX_CURRENT_MA; }

// Any slot that holds something other than an intact copy: a write that was cut short.
template <typename Copy, typename Intact>
bool anyDamaged(const Copy* copies, uint32_t n, uint32_t bytes, Intact intact) {
  for (uint32_t i = 0; i < n; ++i) {
    if (!intact(copies[i]) && !nvmSlotEmpty(&copies[i], bytes)) return true;
  }
  return false;
}

}  // namespace

const nvmSettings_t* volatile nvmRecordsInUse = nullptr;

bool nvmBytesAre(const void* data, uint32_t size, uint8_t value) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (uint32_t i = 0; i < size; ++i) {
    if (p[i] != value) return false;
  }
  return true;
}

bool nvmFastCalValidFor(const nvm_t& image, uint32_t tableId) {
  if (image.fastCalTableId != tableId) return false;
  uint16_t sum = 0;
  bool everNonZero = false;
  for (const uint16_t entry : image.FastCal.angle) {
    sum = static_cast<uint16_t>(sum + entry);
    if (sum != 0) everNonZero = true;
  }
  return sum == image.FastCal.checkSum && everNonZero;
}

void nvmFindCopies() {
  findSettings();
  findCal();
}

const nvmSettings_t* nvmFindSettings() {
  findSettings();
  return nvmRecordsInUse;
}

const FlashCalData_t* nvmCalibration() {
  const nvmCalCopy_t* c = calCopyInUse();
  return c == nullptr ? &kNoCalibration : &c->CalibrationTable;
}

bool nvmPIDUsable(const PIDparams_t& pid) { return gainUsable(pid.Kp) && gainUsable(pid.Ki) && gainUsable(pid.Kd); }

bool nvmSystemParamsUsable(const SystemParams_t& p) {
  return isMicrostepSetting(p.microsteps) && p.dirPinRotation <= CCW_ROTATION && p.errorLimit >= 0 &&
         p.errorPinMode <= ERROR_PIN_MODE_BIDIR && p.controllerMode <= CTRL_PRECISE && p.errorLogic <= 1;
}

bool nvmMotorParamsUsable(const MotorParams_t& p) {
  return currentUsable(p.currentMa) && currentUsable(p.currentHoldMa) && currentUsable(p.homeMa) &&
         currentUsable(p.homeHoldMa) && p.motorWiring <= 1 &&
         (p.fullStepsPerRotation == 200 || p.fullStepsPerRotation == 400);
}

bool nvmPIDValid(const PIDparams_t& pid) { return nvmFlagValid(pid.parametersVaild) && nvmPIDUsable(pid); }

bool nvmSystemParamsValid(const SystemParams_t& p) {
  return nvmFlagValid(p.parametersVaild) && nvmSystemParamsUsable(p);
}

bool nvmMotorParamsValid(const MotorParams_t& p) { return nvmFlagValid(p.parametersVaild) && nvmMotorParamsUsable(p); }

bool nvmWriteSettings(const nvmSettings_t& records) {
  if (supplyFailing()) return false;
  const nvm_t* nvm = nvmImage();
  const nvmSettingsCopy_t* inUse = settingsCopyInUse();
  nvmSettingsCopy_t copy;
  memset(&copy, 0, sizeof(copy));  // padding is stored too: the same settings, the same bytes
  copy.sequence = nextSequence(inUse == nullptr ? 0 : inUse->sequence);
  // Field by field rather than as one block, so that the padding inside the records stays 0.
  copy.records.sPID = nvmPID({records.sPID.Kp, records.sPID.Ki, records.sPID.Kd}, records.sPID.parametersVaild);
  copy.records.pPID = nvmPID({records.pPID.Kp, records.pPID.Ki, records.pPID.Kd}, records.pPID.parametersVaild);
  copy.records.vPID = nvmPID({records.vPID.Kp, records.vPID.Ki, records.vPID.Kd}, records.vPID.parametersVaild);
  SystemParams_t& sys = copy.records.SystemParams;
  sys.microsteps = records.SystemParams.microsteps;
  sys.dirPinRotation = records.SystemParams.dirPinRotation;
  sys.errorLimit = records.SystemParams.errorLimit;
  sys.errorPinMode = records.SystemParams.errorPinMode;
  sys.controllerMode = records.SystemParams.controllerMode;
  sys.homePin = records.SystemParams.homePin;
  sys.errorLogic = records.SystemParams.errorLogic;
  sys.homeAngleDelay = records.SystemParams.homeAngleDelay;
  sys.parametersVaild = records.SystemParams.parametersVaild;
  MotorParams_t& motor = copy.records.motorParams;
  motor.currentMa = records.motorParams.currentMa;
  motor.currentHoldMa = records.motorParams.currentHoldMa;
  motor.homeMa = records.motorParams.homeMa;
  motor.homeHoldMa = records.motorParams.homeHoldMa;
  motor.motorWiring = records.motorParams.motorWiring;
  motor.fullStepsPerRotation = records.motorParams.fullStepsPerRotation;
  motor.parametersVaild = records.motorParams.parametersVaild;
  copy.crc = crc32(&copy, offsetof(nvmSettingsCopy_t, crc));

  const int slot = settingsSlotToWrite(nvm, inUse);
  if (!programCopy(&nvm->settings[slot], &copy, sizeof(copy))) return false;
  useSettings(&nvm->settings[slot]);
  return true;
}

bool nvmWriteCalTable(void* ptrData, uint32_t size) {
  if (supplyFailing()) return false;
  FlashCalData_t table = *nvmCalibration();
  memcpy(&table, ptrData, size < sizeof(table) ? size : sizeof(table));
  return writeCalCopy(table);
}

bool nvmWrite_sPID(float Kp, float Ki, float Kd) { return writePID(&nvmSettings_t::sPID, Kp, Ki, Kd); }

bool nvmWrite_pPID(float Kp, float Ki, float Kd) { return writePID(&nvmSettings_t::pPID, Kp, Ki, Kd); }

bool nvmWrite_vPID(float Kp, float Ki, float Kd) { return writePID(&nvmSettings_t::vPID, Kp, Ki, Kd); }

bool nvmWriteSystemParms(SystemParams_t& systemParams) {
  systemParams.parametersVaild = 1;
  nvmSettings_t s = *nvmSettings();
  s.SystemParams = systemParams;
  return nvmWriteSettings(s);
}

bool nvmWriteMotorParms(MotorParams_t& motorParams) {
  motorParams.parametersVaild = 1;
  nvmSettings_t s = *nvmSettings();
  s.motorParams = motorParams;
  return nvmWriteSettings(s);
}

void nvmFastCalInvalidate() {
  const nvm_t* nvm = nvmImage();
  flashErase(&nvm->FastCal.checkSum, kFlashRowBytes);
}

void nvmFastCalCommit(uint16_t checkSum, uint32_t tableId) {
  const nvm_t* nvm = nvmImage();
  struct {
    uint16_t checkSum;
    uint16_t reserved;
    uint32_t tableId;
  } row = {checkSum, 0, tableId};
  static_assert(sizeof(row) == offsetof(nvm_t, fastCalTableId) + 4 - offsetof(nvm_t, FastCal) - offsetof(FastCal_t, checkSum),
                "checksum and identity as the image holds them");
  // The row is erased from the build's start, or from an erase just now if the build's was
  // done by an image that did not commit.
  if (!nvmBytesAre(&nvm->FastCal.checkSum, sizeof(row), 0xFF)) nvmFastCalInvalidate();
  flashWritePage(&nvm->FastCal.checkSum, &row, sizeof(row));
  flashVerify(&nvm->FastCal.checkSum, &row, sizeof(row));
}

void validateAndInitNVMParams() {
  nvmFindCopies();
  const nvm_t* nvm = nvmImage();
  const nvmSettings_t& stored = *nvmSettings();
  nvmSettings_t s = stored;
  bool changed = false;
  if (!nvmPIDValid(stored.sPID)) s.sPID = nvmPID(kSPidDefault, 1);
  if (!nvmPIDValid(stored.pPID)) s.pPID = nvmPID(kPPidDefault, 1);
  if (!nvmPIDValid(stored.vPID)) s.vPID = nvmPID(kVPidDefault, 1);
  if (!nvmSystemParamsValid(stored.SystemParams)) {
    s.SystemParams = nvmDefaultSystemParams();
    s.SystemParams.parametersVaild = 1;
  }
  changed = memcmp(&s, &stored, sizeof(s)) != 0;
  // The self-test measures and stores the motor record whenever its flag is clear.
  const bool settingsLost = currentSettings == nullptr &&
                            anyDamaged(nvm->settings, kNvmSettingsCopies, sizeof(nvmSettingsCopy_t), nvmSettingsCopyIntact);
  if ((stored.motorParams.parametersVaild != 0 && !nvmMotorParamsValid(stored.motorParams)) || settingsLost) {
    SysLog(LOG_WARNING, "WARNING:  %s %4d: stored motor parameters are unusable, measuring again", LOG_AT);
    if (s.motorParams.parametersVaild != 0) {
      s.motorParams.parametersVaild = 0;
      changed = true;
    }
  }
  if (changed) nvmWriteSettings(s);
  if (currentCal == nullptr &&
      anyDamaged(nvm->calibration, kNvmCalCopies, offsetof(nvmCalCopy_t, crc) + 4, nvmCalCopyIntact)) {
    SysLog(LOG_WARNING, "WARNING:  %s %4d: stored calibration table was erased, calibrate again", LOG_AT);
  }
}

bool nvmErase() {
  if (supplyFailing()) return false;
  FlashCalData_t table = *nvmCalibration();
  table.status = 0;
  bool ok = writeCalCopy(table);
  nvmSettings_t s = *nvmSettings();
  s.sPID.parametersVaild = 0;
  s.pPID.parametersVaild = 0;
  s.vPID.parametersVaild = 0;
  s.SystemParams.parametersVaild = 0;
  s.motorParams.parametersVaild = 0;
  ok = nvmWriteSettings(s) && ok;
  nvmFastCalInvalidate();
  return ok;
}
