// The seccomp filter the command runs under: it stops the calls of the call
// table, for each architecture of the table, and lets every other call pass.
#pragma once

#include <seccomp.h>

namespace lifeline {

class Filter {
public:
    Filter();  // throws TraceError
    ~Filter() { seccomp_release(ctx_); }
    Filter(const Filter &) = delete;
    Filter &operator=(const Filter &) = delete;

    // In the command's process, before its exec. 0, or -errno.
    int load() const;

private:
    scmp_filter_ctx ctx_ = nullptr;
};

}  // namespace lifeline
