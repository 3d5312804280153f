/*
 * Trims the heap through glibc's malloc_trim, asking for no spare room at the top.
 */
#include "system/heap.hpp"

#include <malloc.h>

namespace qelt_core::system {

void return_free_heap_memory() { ::malloc_trim(0); }

}  // namespace qelt_core::system
