// Run when lifeline is built: writes the filter's program (filter_rules.h) as a C++
// array, for filter.cpp to load as it stands.
#include "base/error.h"
#include "trace/filter_rules.h"

#include <cstdio>
#include <linux/filter.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

int main()
{
    try {
        scmp_filter_ctx ctx = lifeline::filter_rules();
        int fd = memfd_create("filter", 0);
        if (fd < 0 || seccomp_export_bpf(ctx, fd) != 0) {
            std::perror("lifeline-filter-gen: exporting the filter");
            return 1;
        }
        seccomp_release(ctx);
        std::vector<sock_filter> program;
        sock_filter insn;
        for (ssize_t n; (n = pread(fd, &insn, sizeof insn, static_cast<off_t>(program.size() * sizeof insn))) ==
                        static_cast<ssize_t>(sizeof insn);)
            program.push_back(insn);
        std::printf("// Made by lifeline-filter-gen from the call table: do not edit.\n");
        std::printf("constexpr sock_filter kProgram[] = {\n");
        for (const sock_filter &i : program)
            std::printf("    {0x%04x, %u, %u, 0x%08x},\n", i.code, i.jt, i.jf, i.k);
        std::printf("};\n");
        return program.empty() ? 1 : 0;
    } catch (const lifeline::TraceError &e) {
        std::fprintf(stderr, "lifeline-filter-gen: %s\n", e.what());
        return 1;
    }
}
