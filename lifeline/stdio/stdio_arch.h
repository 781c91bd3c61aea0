// What the stdio buffer view needs to know of the processor: the C library's FILE
// layout, the relocation that places the stream pointers, the name of the C library's
// dynamic loader and how to tell a native process. One source file per architecture
// defines it, with the debug-register watchpoints of stdio_view.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace lifeline::stdio::arch {

// Offsets in the GNU C library's public struct _IO_FILE of the fields the view reads,
// and how many bytes from its start cover them all; `chain` is the next FILE in the
// library's list of every stream.
struct FileLayout {
    std::size_t flags, write_base, write_ptr, buf_base, buf_end, fileno;
    std::size_t header;
    std::size_t chain;
};
extern const FileLayout kFile;

extern const unsigned kGlobDat;     // the relocation that fills a GOT slot with a symbol's address
extern const char *const kLoader;   // file name of the GNU C library's dynamic loader

// Whether the stopped thread runs a program of the native kind (not, say, i386's);
// and then, if asked, its stack pointer.
bool native_process(pid_t tid, std::uint64_t *stack = nullptr);

}  // namespace lifeline::stdio::arch
