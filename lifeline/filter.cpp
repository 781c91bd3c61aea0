#include "filter.h"

#include "calls.h"
#include "registers.h"
#include "tracer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace lifeline {

namespace {

using Context = std::unique_ptr<void, decltype(&seccomp_release)>;

[[noreturn]] void fail(const std::string &what, int rc)
{
    throw TraceError("cannot trace here: " + what + ": " + std::strerror(-rc));
}

// libseccomp takes a rule's call number as the native architecture's and finds the other
// architectures' by its name, so a call of another architecture goes in by its name; one
// that only that architecture has gets a number of libseccomp's own for it. A libseccomp
// too old to know the name leaves the call out (__NR_SCMP_ERROR), not the whole trace.
int rule_number(Arch arch, int nr)
{
    if (arch == native_arch())
        return nr;
    const std::uint32_t token = seccomp_arch(arch);
    std::unique_ptr<char, decltype(&std::free)> name(seccomp_syscall_resolve_num_arch(token, nr), &std::free);
    if (!name || seccomp_syscall_resolve_name_arch(token, name.get()) != nr)
        return __NR_SCMP_ERROR;
    return seccomp_syscall_resolve_name(name.get());
}

// The rules of one architecture: its column of the table.
Context rules_for(Arch arch)
{
    Context ctx(seccomp_init(SCMP_ACT_ALLOW), &seccomp_release);
    if (!ctx)
        throw TraceError("cannot trace here: seccomp_init failed");
    // Calls of an architecture the table has no column for run unfiltered rather than being killed.
    seccomp_attr_set(ctx.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ALLOW);
    seccomp_attr_set(ctx.get(), SCMP_FLTATR_CTL_NNP, 0);
    seccomp_attr_set(ctx.get(), SCMP_FLTATR_API_SYSRAWRC, 1);
    const Arch native = native_arch();
    if (arch != native) {
        if (int rc = seccomp_arch_add(ctx.get(), seccomp_arch(arch)); rc < 0)
            fail("seccomp_arch_add", rc);
        if (int rc = seccomp_arch_remove(ctx.get(), seccomp_arch(native)); rc < 0)
            fail("seccomp_arch_remove", rc);
    }
    for (int i = 1; i < kCallCount; ++i) {
        const CallInfo &c = call_info(static_cast<Call>(i));
        if (c.nr[static_cast<int>(arch)] < 0)
            continue;
        const int nr = rule_number(arch, c.nr[static_cast<int>(arch)]);
        if (nr == __NR_SCMP_ERROR)
            continue;
        // read stops only for descriptor 0 (the low 32 bits hold the descriptor).
        scmp_arg_cmp fd0{0, SCMP_CMP_MASKED_EQ, 0xffffffff, 0};
        int rc = seccomp_rule_add_array(ctx.get(), SCMP_ACT_TRACE(0), nr, c.call == Call::Read ? 1 : 0, &fd0);
        if (rc < 0)
            fail(std::string("seccomp rule for ") + c.name, rc);
    }
    return ctx;
}

}  // namespace

// One filter of every architecture's rules, the native one's first.
Filter::Filter()
{
    Context all = rules_for(native_arch());
    for (int a = 0; a < kArchCount; ++a) {
        if (static_cast<Arch>(a) == native_arch())
            continue;
        Context other = rules_for(static_cast<Arch>(a));
        if (int rc = seccomp_merge(all.get(), other.get()); rc < 0)
            fail("seccomp_merge", rc);
        other.release();  // the merge took it
    }
    ctx_ = all.release();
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
