// An output file asked for on the command line, opened before the command runs so
// that a path that cannot be written fails at once.
//
// Written as the run goes, it is written where it was asked for. Written whole at
// the end, it is written aside, into a file with no name yet in the same folder, and
// takes the path's place only once complete, so that a run cut short (lifeline
// killed) leaves an older file as it was. Where the path is no regular file (a
// terminal, a pipe, /dev/null) it is written in place; where the folder takes no
// new file, in place too, emptied only when the writing starts.
#pragma once

#include "base/fd.h"

#include <string>
#include <sys/types.h>

namespace lifeline {

class OutFile {
public:
    OutFile() = default;
    ~OutFile();
    OutFile(const OutFile &) = delete;
    OutFile &operator=(const OutFile &) = delete;

    std::string path;

    bool asked() const { return !path.empty(); }
    explicit operator bool() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }
    // A regular file, not a terminal, a pipe or a device.
    bool regular() const { return regular_; }
    // Opens the file: where asked (as_it_goes), else aside. False with errno set.
    bool open(bool as_it_goes);
    // Before the writing at the end; false with errno set.
    bool start();
    // The writing done: the file takes its place. False with errno set.
    bool commit();

private:
    enum class Way { InPlace, Unnamed, Named, EmptiedLate };
    Fd fd_;
    Way way_ = Way::InPlace;
    bool regular_ = true;
    std::string target_;  // the path, or the file a symbolic link there leads to
    std::string named_;   // Named: the file aside, until it takes the path's place
};

}  // namespace lifeline
