// The two ways of building the fast calibration table, compiled for the Cortex-M0+ and run
// instruction by instruction by fastcal_count.py: the search (reverseLookup for each of the
// 16384 readings, the direct way) and the sweep that createFastCal uses.
// Both fill the same 256-entry buffer, add the same checksum and hand each full buffer to
// fastCalSink, where the flash writer would take over; the counter reads the entries there.
#include "storage/calibration.h"

extern "C" {

// Stands in for flashWrite: the counter hooks this address and copies the buffer out.
// first is the index of buf[0] in the fast table, or -1 for the checksum.
__attribute__((noinline, used)) void fastCalSink(const uint16_t* buf, int32_t first) {
  asm volatile("" : : "r"(buf), "r"(first) : "memory");
}

__attribute__((used)) uint16_t benchSearch(const uint16_t* values) {
  CalibrationTable cal;
  for (int32_t i = 0; i < CALIBRATION_TABLE_SIZE; ++i) cal.updateTableValue(i, values[i]);
  uint16_t buf[256];
  uint16_t sum = 0;
  for (int32_t k = 0; k < FAST_CAL_SIZE; ++k) {
    const uint16_t v = static_cast<uint16_t>(cal.reverseLookup(Angle(4 * k)));
    buf[k & 255] = v;
    sum = static_cast<uint16_t>(sum + v);
    if ((k & 255) == 255) fastCalSink(buf, k - 255);
  }
  fastCalSink(&sum, -1);
  return sum;
}

__attribute__((used)) uint16_t benchSweep(const uint16_t* values) {
  CalData_t entries[CALIBRATION_TABLE_SIZE];
  for (int32_t i = 0; i < CALIBRATION_TABLE_SIZE; ++i) {
    entries[i].value = Angle(values[i]);
    entries[i].error = CAL_ERROR_MEASURED;
  }
  FastCalSweep sweep(entries);
  uint16_t buf[256];
  uint16_t sum = 0;
  for (int32_t first = 0; first < FAST_CAL_SIZE; first += 256) {
    sweep.next(buf, 256);
    for (const uint16_t v : buf) sum = static_cast<uint16_t>(sum + v);
    fastCalSink(buf, first);
  }
  fastCalSink(&sum, -1);
  return sum;
}

}  // extern "C"

// The search logs readings that lie in no interval; on the bench the log costs nothing, so
// that both sides count only the table computation.
#include "support/syslog.h"
void SysLog(eLogLevel, const char*, ...) {}
