/*
 * Sizes memory pools from named options within a memory budget taken from OB_Tools::memoryShare().
 * poolOption_mostQueues gives how many units of a given size fit in that budget, kept between 1
 * and INT32_MAX. poolOption_count reads an option's number and keeps it only within that range;
 * otherwise it logs the bounds and uses the default, itself clamped to the same count.
 */
#include "OB_PoolOption.h"

#include <cstdlib>

#include "OB_Log.h"
#include "OB_NamedStringList.h"
#include "OB_Options.h"
#include "OB_String.h"
#include "OB_Tools.h"

uint64_t poolOption_budget() { return OB_Tools::memoryShare(); }

int32_t poolOption_mostQueues(uint64_t queueBytes) {
  // A zero unit size gives INT32_MAX instead of dividing by zero; a 64 MB budget with 1 MB units
  // gives 64.
  uint64_t most = queueBytes == 0 ? INT32_MAX : poolOption_budget() / queueBytes;
  if (most > INT32_MAX) most = INT32_MAX;
  // A budget smaller than one unit still allows one unit.
  return most < 1 ? 1 : static_cast<int32_t>(most);
}

int poolOption_count(const char* name, int fallback, uint64_t unitBytes) {
  // The most units the budget holds; the default too is kept within it, since the unit may have
  // grown with another option.
  const uint64_t most = static_cast<uint64_t>(poolOption_mostQueues(unitBytes));
  if (static_cast<uint64_t>(fallback) > most) fallback = static_cast<int>(most);

  OB_NamedStringList* options = getOptions();
  OB_String* value = options != nullptr && name != nullptr ? options->find(name) : nullptr;
  const char* text = value != nullptr ? static_cast<const char*>(*value) : nullptr;
  long long parsed = 0;
  // An absent, unparsable or zero option quietly takes the default, without a log line.
  if (!optionNumber(text, &parsed) || parsed == 0) return fallback;
  // Only a count from 1 to most is kept; a negative or too large value is logged below.
  if (parsed > 0 && static_cast<uint64_t>(parsed) <= most) return static_cast<int>(parsed);
  OB_Log::log(
      "Option %s: %s is out of bounds (1 to %llu: units of %llu bytes within %llu MB, an eighth "
      "of the %llu MB this machine gives the process); %d is used\n",
      name, text, static_cast<unsigned long long>(most), static_cast<unsigned long long>(unitBytes),
      static_cast<unsigned long long>(poolOption_budget() >> 20),
      static_cast<unsigned long long>(OB_Tools::machineMemory() >> 20), fallback);
  return fallback;
}
