// The programs need nothing at run time beyond the C library, and run no code before main.
#include "proctest.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <dirent.h>

using namespace proctest;

namespace {

// Runs through the shell and returns standard output alone. A failed popen gives the same empty
// string as a silent command, and the exit status is dropped, so callers judge by the text.
std::string command_output(const std::string &cmd)
{
    std::string r;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
        r.append(buf.data(), n);
    pclose(p);
    return r;
}

// Bare file names in directory order, which callers turn into paths with program(); empty if the
// directory cannot be opened.
std::vector<std::string> built_programs()
{
    std::vector<std::string> r;
    if (DIR *d = opendir(bin_dir().c_str())) {
        while (dirent *e = readdir(d))
            // lifeline, the tracer, links its libraries and the C++ runtime by design.
            if (e->d_name[0] != '.' && std::string(e->d_name) != "lifeline")
                r.push_back(e->d_name);
        closedir(d);
    }
    return r;
}

}  // namespace

TEST(Build, ProgramsNeedOnlyTheCLibrary)
{
    if (!faults_available())
        GTEST_SKIP() << "sanitizer builds link their runtimes";
    auto progs = built_programs();
    // An empty list would let the loop pass with nothing checked.
    ASSERT_FALSE(progs.empty());
    for (auto &name : progs) {
        std::string dyn = command_output("readelf -d '" + program(name) + "'");
        // Empty readelf output would otherwise pass, as the loop below would find no line to test.
        ASSERT_NE(dyn.find("(NEEDED)"), std::string::npos) << name << ": readelf found no dynamic section";
        for (auto &line : lines(dyn)) {
            if (line.find("(NEEDED)") != std::string::npos) {
                // Each such line names one library in brackets: [libc.so.6] passes, [libm.so.6]
                // fails.
                EXPECT_NE(line.find("[libc.so.6]"), std::string::npos) << name << " needs more than libc: " << line;
            }
        }
    }
}

TEST(Build, NoStaticInitialisersBeforeMain)
{
    for (auto &name : built_programs()) {
        std::string syms = command_output("nm -C '" + program(name) + "' 2>/dev/null");
        // GCC appends a suffix to this name, so a substring is sought.
        EXPECT_EQ(syms.find("_GLOBAL__sub_I"), std::string::npos) << name << " has a static initialiser";
        EXPECT_EQ(syms.find("__static_initialization"), std::string::npos) << name << " has a static initialiser";
    }
}
