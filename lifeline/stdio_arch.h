// What the stdio buffer view needs to know of the processor: the C library's FILE
// layout, the ELF machine and relocation that place the stream pointers, and the name of
// the C library's dynamic loader. One source file per architecture defines it, with the
// debug-register watchpoints of stdio_view.h.
#pragma once

#include <cstddef>

namespace lifeline::stdio::arch {

// Offsets in the GNU C library's public struct _IO_FILE of the fields the view reads,
// and how many bytes from its start cover them all.
struct FileLayout {
    std::size_t flags, write_base, write_ptr, buf_base, buf_end, fileno;
    std::size_t header;
};
extern const FileLayout kFile;

extern const unsigned kMachine;     // ELF e_machine of a native process
extern const unsigned kGlobDat;     // the relocation that fills a GOT slot with a symbol's address
extern const char *const kLoader;   // file name of the GNU C library's dynamic loader

}  // namespace lifeline::stdio::arch
