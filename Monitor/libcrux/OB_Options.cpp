/*
 * Keeps the published option list in one atomic pointer and reads numeric options with strtoll in
 * base 10; the two-argument optionNumber finds the name's value and hands its text to the
 * one-argument form.
 */
#include "OB_Options.h"

#include <atomic>
#include <cstdlib>

#include "OB_NamedStringList.h"
#include "OB_String.h"

namespace {
// Release/acquire, so the entries filled before publication are seen by every reader.
std::atomic<OB_NamedStringList*> published{nullptr};
}  // namespace

int setOptions(OB_NamedStringList* options) {
  published.store(options, std::memory_order_release);
  return 0;
}

OB_NamedStringList* getOptions() { return published.load(std::memory_order_acquire); }

bool optionNumber(const char* text, long long* number) {
  if (text == nullptr) return false;
  char* end = nullptr;
  const long long parsed = strtoll(text, &end, 10);
  // strtoll consumed nothing ("off", ""), so *number is left as the caller set it.
  if (end == text) return false;
  *number = parsed;
  return true;
}

bool optionNumber(OB_NamedStringList* options, const char* name, long long* number) {
  if (options == nullptr || name == nullptr) return false;
  OB_String* value = options->find(name);
  return value != nullptr && optionNumber(static_cast<const char*>(*value), number);
}
