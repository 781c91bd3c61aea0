// The loaded-image reader of the stdio view: what the loader and the kernel leave in a
// 64-bit process's memory (its auxiliary vector, program headers, dynamic section,
// the loader's list of what it loaded) and what a loaded C library holds (its notes,
// GNU hash table and relocations). All of it is the process's to change: every walk
// has a bound, and a structure that breaks one is reported as implausible.
#pragma once

#include "base/remote.h"
#include "calls/tracee_memory.h"

#include <cstddef>
#include <cstdint>
#include <elf.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace lifeline::stdio {

// The public head of the loader's struct link_map (<link.h>) in a 64-bit process.
struct LinkMap {
    std::uint64_t addr;  // the load bias
    std::uint64_t name;
    std::uint64_t dynamic;
    std::uint64_t next, prev;
};

namespace image {

// Bounds on what a process's own memory may make the view read.
inline constexpr std::size_t kMaxHeaders = 256, kMaxDynamic = 512, kMaxModules = 1024, kMaxChain = 1 << 16;
inline constexpr std::uint64_t kMaxRelocations = std::uint64_t{16} << 20;

// What the view needs of a program, read from its image in memory at or after its
// exec stop, before the loader has mapped any library: where its dynamic section is.
struct Program {
    bool available = false;
    std::string reason;  // when not available
    RemotePtr<Elf64_Dyn> dynamic;
    std::uint64_t entries = 0;
    std::uint64_t entry = 0;
};
// At the exec stop the auxiliary vector is read from the new stack, after it from /proc.
Program program_of(pid_t pid, const TraceeMemory &mem, bool at_exec);

// Whether a module's file name is the GNU C library's.
bool is_libc_name(const std::string &name);

// A module's dynamic section, as far as its end or the bound.
std::vector<Elf64_Dyn> dynamic_of(const TraceeMemory &mem, RemotePtr<Elf64_Dyn> at, std::size_t entries);

// The C library's entry in the loader's list, which the program's dynamic section
// leads to.
struct Search {
    enum class Outcome { Found, NotYet, Unreadable, Never } outcome = Outcome::NotYet;
    LinkMap libc{};
    std::string reason;  // unless found
};
Search find_libc(const TraceeMemory &mem, RemotePtr<Elf64_Dyn> dynamic, std::uint64_t entries);

// A loaded library's build ID, from the notes its first page holds, where the first
// segment starts with the file's headers; empty when it has none there.
std::string build_id(const TraceeMemory &mem, RemoteAddr base);

// The tables a module's dynamic section names.
struct Tables {
    std::uint64_t bias = 0;
    std::uint64_t gnu_hash = 0, symtab = 0, syment = sizeof(Elf64_Sym), strtab = 0, strsz = 0;
    std::uint64_t rela = 0, relasz = 0, relaent = sizeof(Elf64_Rela);
};
Tables tables_of(const TraceeMemory &mem, const LinkMap &m);

// The dynamic symbols of the names asked for, through the module's GNU hash table as
// the loader finds them: a few reads, each for every name at once, instead of
// thousands of symbols. Only defined symbols are in the table. False when there is no
// such table or it cannot be read.
struct Symbol {
    std::size_t index;
    Elf64_Sym sym;
};
bool hashed_symbols(const TraceeMemory &mem, const Tables &t, const std::vector<const char *> &names,
                    std::vector<std::vector<Symbol>> &found);

// The module's relocations, when it has them as this architecture's kind and no more
// than the bound; false with errno set when they cannot be read.
bool relocations(const TraceeMemory &mem, const Tables &t, std::vector<Elf64_Rela> &out);

}  // namespace image

}  // namespace lifeline::stdio
