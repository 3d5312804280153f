#pragma once

// The process heap as the C library keeps it.
namespace qelt_core::system {

// Hands the heap's free pages back to the kernel. The C library keeps memory it was given
// back by the program for later use; after a burst of work that ended (thousands of
// connections closed at once) that memory would otherwise stay resident for good.
void return_free_heap_memory();

}  // namespace qelt_core::system
