#include "filter.h"

#include "calls.h"
#include "registers.h"
#include "tracer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <vector>
#include <string>

namespace lifeline {

namespace {

// The low 32 bits of argument n, where an int argument is, are a standard descriptor
// (0-2, and 3 with them: one mask test).
constexpr scmp_arg_cmp low_fd(unsigned n) { return {n, SCMP_CMP_MASKED_EQ, 0xfffffffc, 0}; }
constexpr scmp_arg_cmp equals32(unsigned n, std::uint64_t v) { return {n, SCMP_CMP_MASKED_EQ, 0xffffffff, v}; }

// Calls stopped only in some forms: each rule stops the forms whose arguments pass
// all of its tests. A call without a rule here is stopped in every form.
struct ArgRule {
    Call call;
    unsigned count;
    scmp_arg_cmp cmp[2];
};
constexpr ArgRule kArgRules[] = {
    {Call::Read, 1, {equals32(0, 0)}},  // reads of standard input only
    // What may change the standard descriptors, which writes remember.
    {Call::Close, 1, {low_fd(0)}},
    {Call::Dup2, 1, {low_fd(1)}},
    {Call::Dup3, 1, {low_fd(1)}},
    {Call::CloseRange, 1, {low_fd(0)}},
    {Call::Fcntl, 2, {equals32(1, F_DUPFD), low_fd(2)}},
    {Call::Fcntl, 2, {equals32(1, F_DUPFD_CLOEXEC), low_fd(2)}},
    {Call::Unshare, 1, {{0, SCMP_CMP_MASKED_EQ, CLONE_FILES, CLONE_FILES}}},
};

}  // namespace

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
        bool conditional = false;
        for (const ArgRule &r : kArgRules) {
            if (r.call != c.call)
                continue;
            conditional = true;
            add(nr, c.name, std::vector<scmp_arg_cmp>(r.cmp, r.cmp + r.count));
        }
        if (!conditional)
            add(nr, c.name, {});
    }
}

void Filter::add(int nr, const char *name, const std::vector<scmp_arg_cmp> &cmp)
{
    int rc = seccomp_rule_add_array(ctx_, SCMP_ACT_TRACE(0), nr, static_cast<unsigned>(cmp.size()), cmp.data());
    if (rc < 0) {
        seccomp_release(ctx_);
        throw TraceError(std::string("cannot trace here: seccomp rule for ") + name + ": " + std::strerror(-rc));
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
