/*
 * Writes an output file by one of four ways, chosen in open() and kept in way_ for the later
 * steps. InPlace and EmptiedLate write to the path itself, while Unnamed and Named write to a new
 * file in the target's folder. The calls go in order: open(), start() before the first byte, then
 * commit(), which gives an unnamed file a temporary name and renames it over the target. The
 * destructor removes a temporary name still left.
 */
#include "base/out_file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace lifeline {

namespace {

std::string folder_of(const std::string &path)
{
    // "out.txt" gives ".", "/out.txt" gives "/", and "a/b/out.txt" gives "a/b".
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string &path)
{
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name beside target that no file has, made by link(); false with errno set.
template <typename Make>
bool beside(const std::string &target, std::string &made, Make make)
{
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        made = folder_of(target) + "/." + name_of(target) + "." + std::to_string(random() % 1000000000u);
        if (make(made.c_str()))
            return true;
        // Only a taken name is worth another try.
        if (errno != EEXIST)
            return false;
    }
    return false;
}

}  // namespace

OutFile::~OutFile()
{
    if (way_ == Way::Named && !named_.empty())
        unlink(named_.c_str());
}

bool OutFile::open(bool as_it_goes)
{
    const int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY;
    struct stat st{};
    const bool exists = stat(path.c_str(), &st) == 0;
    regular_ = !exists || S_ISREG(st.st_mode);
    if (as_it_goes || !regular_) {
        way_ = Way::InPlace;
        fd_.reset(::open(path.c_str(), flags | O_CREAT | O_TRUNC, 0666));
        return static_cast<bool>(fd_);
    }
    target_ = path;
    if (exists) {
        char real[PATH_MAX];
        // Without this, the rename in commit() would replace a symbolic link itself, not the file
        // it leads to.
        if (realpath(path.c_str(), real))
            target_ = real;
    }
    const std::string folder = folder_of(target_);
    way_ = Way::Unnamed;
    fd_.reset(::open(folder.c_str(), O_TMPFILE | flags, 0666));
    // These three errors mean that the folder takes no new file, so a named one would fail too.
    if (!fd_ && errno != EACCES && errno != EPERM && errno != EROFS) {
        // A file system without files of no name.
        way_ = Way::Named;
        beside(target_, named_, [&](const char *name) {
            fd_.reset(::open(name, flags | O_CREAT | O_EXCL, 0666));
            return static_cast<bool>(fd_);
        });
    }
    if (!fd_) {
        named_.clear();
        way_ = Way::EmptiedLate;
        // No O_TRUNC: the old content stays until start().
        fd_.reset(::open(path.c_str(), flags | O_CREAT, 0666));
        return static_cast<bool>(fd_);
    }
    // The old file's place, and what it let whom do.
    if (exists) {
        if (geteuid() == 0 && fchown(fd_.get(), st.st_uid, st.st_gid) != 0) {
            // Then it is root's: the mode still says who may read it.
        }
        // After fchown, since a change of owner may clear the set-user-ID and set-group-ID bits.
        fchmod(fd_.get(), st.st_mode & 07777);
    }
    return true;
}

bool OutFile::start() { return way_ != Way::EmptiedLate || ftruncate(fd_.get(), 0) == 0; }

bool OutFile::commit()
{
    if (way_ == Way::InPlace || way_ == Way::EmptiedLate)
        return true;
    if (way_ == Way::Unnamed) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
        // linkat() cannot replace an existing file, hence a free name first and then the rename.
        if (!beside(target_, named_, [&](const char *name) {
                return linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0;
            }))
            return false;
        way_ = Way::Named;
    }
    if (rename(named_.c_str(), target_.c_str()) != 0)
        return false;
    named_.clear();
    return true;
}

}  // namespace lifeline
