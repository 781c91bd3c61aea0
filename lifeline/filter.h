// The seccomp filter the command runs under: it stops the calls of the call
// table (some only in the forms that matter), for each architecture of the table,
// and lets every other call pass.
#pragma once

#include <seccomp.h>
#include <vector>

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
    void add(int nr, const char *name, const std::vector<scmp_arg_cmp> &cmp);

    scmp_filter_ctx ctx_;
};

}  // namespace lifeline
