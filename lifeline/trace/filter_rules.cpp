#include "trace/filter_rules.h"

#include "base/error.h"
#include "calls/calls.h"
#include "calls/registers.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <memory>
#include <span>
#include <string>
#include <vector>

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
    const std::uint32_t token = seccomp_arch(arch);
    if (token == seccomp_arch_native())
        return nr;
    std::unique_ptr<char, decltype(&std::free)> name(seccomp_syscall_resolve_num_arch(token, nr), &std::free);
    // A socket call that the architecture also makes through socketcall has a number of
    // libseccomp's own (negative), whose rule stops both forms.
    const int resolved = name ? seccomp_syscall_resolve_name_arch(token, name.get()) : __NR_SCMP_ERROR;
    if (resolved != nr && (resolved >= 0 || resolved == __NR_SCMP_ERROR))
        return __NR_SCMP_ERROR;
    return seccomp_syscall_resolve_name(name.get());
}

constexpr scmp_arg_cmp equals32(unsigned n, std::uint64_t v) { return {n, SCMP_CMP_MASKED_EQ, 0xffffffff, v}; }

// A call stopped only in some forms: those whose argument `arg` (its low 32 bits,
// where an int is) is a descriptor from 0 to `last_fd`, or, with `flag`, has that flag
// set, or is one of `values` (those not 0), or, with `nonzero`, is not 0. A call
// without a rule here is stopped in every form.
struct ArgRule {
    Call call;
    unsigned arg;
    int last_fd;
    std::uint64_t flag = 0;
    std::uint64_t values[4] = {};
    bool nonzero = false;
};
// What may change what an open standard descriptor leads to, which writes remember.
// Calls that hand out a free number (open, dup, fcntl's F_DUPFD, socket...) change no
// open descriptor, and one of 0-2 that is closed is never remembered.
constexpr ArgRule kArgRules[] = {
    {Call::Read, 0, 0},  // reads of standard input only
    {Call::Close, 0, 2},
    {Call::Dup2, 1, 2},
    {Call::Dup3, 1, 2},
    {Call::CloseRange, 0, 2},
    {Call::Unshare, 0, -1, CLONE_FILES},
    // socketcall's sends (<linux/net.h>: send, sendto, sendmsg, sendmmsg).
    {Call::Socketcall, 0, -1, 0, {9, 11, 16, 20}},
    // Dispositions set, not only asked for (a shell asks for many).
    {Call::RtSigaction, 1, -1, 0, {}, true},
    {Call::Sigaction, 1, -1, 0, {}, true},
};

// The filter's rules for one ArgRule: one a descriptor, as a rule's tests all must hold.
std::vector<std::vector<scmp_arg_cmp>> rules_of(const ArgRule &r)
{
    std::vector<std::vector<scmp_arg_cmp>> rules;
    if (r.flag != 0)
        rules.push_back({{r.arg, SCMP_CMP_MASKED_EQ, r.flag, r.flag}});
    for (int fd = 0; fd <= r.last_fd; ++fd)
        rules.push_back({equals32(r.arg, static_cast<std::uint64_t>(fd))});
    for (std::uint64_t v : r.values)
        if (v != 0)
            rules.push_back({equals32(r.arg, v)});
    if (r.nonzero)
        rules.push_back({{r.arg, SCMP_CMP_NE, 0, 0}});
    return rules;
}

// The rules of one architecture: its column of the table, some calls in some forms only.
Context rules_for(Arch arch)
{
    Context ctx(seccomp_init(SCMP_ACT_ALLOW), &seccomp_release);
    if (!ctx)
        throw TraceError("cannot trace here: seccomp_init failed");
    // Calls of an architecture the table has no column for run unfiltered rather than being killed.
    seccomp_attr_set(ctx.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ALLOW);
    seccomp_attr_set(ctx.get(), SCMP_FLTATR_CTL_NNP, 0);
    seccomp_attr_set(ctx.get(), SCMP_FLTATR_API_SYSRAWRC, 1);
    // A new context holds libseccomp's own architecture, that of the machine it runs on.
    if (const std::uint32_t token = seccomp_arch(arch), native = seccomp_arch_native(); token != native) {
        if (int rc = seccomp_arch_add(ctx.get(), token); rc < 0)
            fail("seccomp_arch_add", rc);
        if (int rc = seccomp_arch_remove(ctx.get(), native); rc < 0)
            fail("seccomp_arch_remove", rc);
    }
    for (int i = 1; i < kCallCount; ++i) {
        const CallInfo &c = call_info(static_cast<Call>(i));
        if (c.nr[static_cast<int>(arch)] < 0)
            continue;
        const int nr = rule_number(arch, c.nr[static_cast<int>(arch)]);
        if (nr == __NR_SCMP_ERROR)
            continue;
        std::vector<std::vector<scmp_arg_cmp>> rules;
        for (const ArgRule &r : kArgRules)
            if (r.call == c.call)
                for (auto &rule : rules_of(r))
                    rules.push_back(std::move(rule));
        if (rules.empty())
            rules.emplace_back();  // every form
        for (const auto &rule : rules) {
            int rc = seccomp_rule_add_array(ctx.get(), SCMP_ACT_TRACE(0), nr, static_cast<unsigned>(rule.size()),
                                            rule.data());
            if (rc < 0)
                fail(std::string("seccomp rule for ") + c.name, rc);
        }
    }
    return ctx;
}

}  // namespace

// One filter of the machine's architectures' rules, the native one's first.
scmp_filter_ctx filter_rules()
{
    const std::span<const Arch> arches = machine_arches();
    Context all = rules_for(arches.front());
    for (Arch a : arches.subspan(1)) {
        Context other = rules_for(a);
        if (int rc = seccomp_merge(all.get(), other.get()); rc < 0)
            fail("seccomp_merge", rc);
        other.release();  // the merge took it
    }
    return all.release();
}

}  // namespace lifeline
