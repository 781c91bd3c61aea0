// The rules of the seccomp filter the command runs under: it stops the calls of the
// call table, for each architecture of the table, and lets every other call pass.
// Compiled into a program when lifeline is built (filter_gen.cpp), so that no run
// pays for compiling it.
#pragma once

#include <seccomp.h>

namespace lifeline {

// Throws TraceError.
scmp_filter_ctx filter_rules();

}  // namespace lifeline
