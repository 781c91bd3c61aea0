#include "calls/privileges.h"

#include "calls/tracee.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>

namespace lifeline {

namespace {

// struct vfs_cap_data (linux/capability.h): a word of magic and flags, then the
// permitted and inheritable sets, in two 32-bit halves from revision 2 on.
std::uint64_t file_permitted(const unsigned char *raw, std::size_t n)
{
    auto word = [&](std::size_t at) {
        std::uint32_t v = 0;
        if (at + 4 <= n)
            std::memcpy(&v, raw + at, 4);
        return std::uint64_t{v};
    };
    const std::uint64_t revision = word(0) & 0xFF000000u;
    if (n < 12 || revision == 0)
        return 0;
    return revision == 0x01000000u ? word(4) : word(4) | word(12) << 32;
}

// A field of /proc's status, after its name and colon.
std::string status_field(const std::string &text, const char *name)
{
    std::size_t at = text.find(std::string("\n") + name + ":");
    if (at == std::string::npos)
        return {};
    at += std::strlen(name) + 2;
    return text.substr(at, text.find('\n', at) - at);
}

}  // namespace

std::vector<std::string> not_granted(const Grant &g)
{
    std::vector<std::string> out;
    if (g.nosuid)
        return out;  // untraced, it would not get them either
    if ((g.mode & S_ISUID) && g.owner != g.euid)
        out.push_back("set-user-ID");
    // Without group execute the bit means mandatory locking, not set-group-ID.
    if ((g.mode & S_ISGID) && (g.mode & S_IXGRP) && g.group != g.egid)
        out.push_back("set-group-ID");
    if (g.file_caps & g.bounding & ~g.permitted)
        out.push_back("file capabilities");
    return out;
}

std::vector<std::string> privileges_not_granted(pid_t pid)
{
    const std::string exe = proc_path(pid, "exe");
    struct stat st{};
    if (stat(exe.c_str(), &st) != 0)
        return {};
    unsigned char caps[24] = {};
    const ssize_t n = getxattr(exe.c_str(), "security.capability", caps, sizeof caps);
    if (!(st.st_mode & (S_ISUID | S_ISGID)) && n <= 0)
        return {};  // the common case: nothing to grant, nothing more to read
    Grant g;
    g.mode = st.st_mode;
    g.owner = st.st_uid;
    g.group = st.st_gid;
    struct statvfs fs{};
    g.nosuid = statvfs(exe.c_str(), &fs) == 0 && (fs.f_flag & ST_NOSUID);
    g.file_caps = n > 0 ? file_permitted(caps, static_cast<std::size_t>(n)) : 0;
    const std::string text = read_text(proc_path(pid, "status"));
    if (text.empty())
        return {};
    // Uid and Gid: real, effective, saved, file system.
    auto second = [](const std::string &f) {
        const char *p = f.c_str();
        char *end = nullptr;
        std::strtoul(p, &end, 10);
        return static_cast<unsigned>(std::strtoul(end, nullptr, 10));
    };
    g.euid = second(status_field(text, "Uid"));
    g.egid = second(status_field(text, "Gid"));
    g.permitted = std::strtoull(status_field(text, "CapPrm").c_str(), nullptr, 16);
    g.bounding = std::strtoull(status_field(text, "CapBnd").c_str(), nullptr, 16);
    return not_granted(g);
}

}  // namespace lifeline
