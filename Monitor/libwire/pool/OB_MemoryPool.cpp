/*
 * Lets one thread at a time return the heap's free memory to the system, through a function-local
 * mutex.
 */
#include "pool/OB_MemoryPool.h"

#include <malloc.h>

#include <mutex>

void OB_TrimHeap() {
  static std::mutex trimming;
  std::lock_guard<std::mutex> hold(trimming);
  malloc_trim(0);
}
