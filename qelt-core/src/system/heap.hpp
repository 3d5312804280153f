#pragma once

// The process heap as the C library keeps it.
namespace qelt_core::system {

// Hands the heap's free pages back to the kernel. The C library keeps memory it was given
// back by the program for later use; after a burst of work that ended (thousands of
// connections closed at once) that memory would otherwise stay resident for good.
void return_free_heap_memory();

// Asks the kernel to page out this process's file pages that it never writes (program and
// library code and read-only data): what start-up and a finished transfer touched stays
// resident otherwise, although an idle agent needs little of it. Nothing is lost: a page that
// is needed again is read back from the page cache, or from the file. Written pages (data,
// relocated tables) are left alone. A kernel without the request changes nothing.
void page_out_unwritten_file_pages();

}  // namespace qelt_core::system
