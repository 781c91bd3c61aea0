#include "filter.h"

#include "calls.h"
#include "registers.h"
#include "tracer.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace lifeline {

Filter::Filter() : ctx_(seccomp_init(SCMP_ACT_ALLOW))
{
    if (!ctx_)
        throw TraceError("cannot trace here: seccomp_init failed");
    // Calls of another architecture (a 32-bit program) run unfiltered rather than being killed.
    seccomp_attr_set(ctx_, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ALLOW);
    seccomp_attr_set(ctx_, SCMP_FLTATR_CTL_NNP, 0);
    seccomp_attr_set(ctx_, SCMP_FLTATR_API_SYSRAWRC, 1);
    // The context holds the native architecture alone: its column of the table.
    const Arch native = native_arch();
    for (int i = 1; i < kCallCount; ++i) {
        const CallInfo &c = call_info(static_cast<Call>(i));
        int nr = c.nr[static_cast<int>(native)];
        if (nr < 0)
            continue;
        // read stops only for descriptor 0 (the low 32 bits hold the descriptor).
        scmp_arg_cmp fd0{0, SCMP_CMP_MASKED_EQ, 0xffffffff, 0};
        int rc = seccomp_rule_add_array(ctx_, SCMP_ACT_TRACE(0), nr, c.call == Call::Read ? 1 : 0, &fd0);
        if (rc < 0) {
            seccomp_release(ctx_);
            throw TraceError(std::string("cannot trace here: seccomp rule for ") + c.name + ": " +
                             std::strerror(-rc));
        }
    }
}

// Without CAP_SYS_ADMIN the kernel takes a filter only with no_new_privs, so that
// is set only when needed.
int Filter::load() const
{
    int rc = seccomp_load(ctx_);
    if (rc == -EACCES) {
        seccomp_attr_set(ctx_, SCMP_FLTATR_CTL_NNP, 1);
        rc = seccomp_load(ctx_);
    }
    return rc;
}

}  // namespace lifeline
