#include "trace/filter.h"

#include <cerrno>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace lifeline {

namespace {

#include "filter_program.inc"

long set_filter(const sock_fprog &prog) { return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog); }

}  // namespace

// Without CAP_SYS_ADMIN the kernel takes a filter only with no_new_privs, so that
// is set only when needed.
int Filter::load() const
{
    sock_fprog prog{static_cast<unsigned short>(sizeof kProgram / sizeof kProgram[0]),
                    const_cast<sock_filter *>(kProgram)};
    if (set_filter(prog) == 0)
        return 0;
    if (errno != EACCES)
        return -errno;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -errno;
    return set_filter(prog) == 0 ? 0 : -errno;
}

}  // namespace lifeline
