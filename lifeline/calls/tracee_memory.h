// The one reader of a traced process's memory. Every byte lifeline takes from a tracee
// comes through it, by ranges whose ends are checked (base/remote.h); nothing read is
// trusted further than its size. Reads only: process_vm_readv, never a change.
#pragma once

#include "base/remote.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <sys/uio.h>

namespace lifeline {

class TraceeMemory {
public:
    explicit TraceeMemory(pid_t tid) : tid_(tid) {}

    // How many bytes of r, from its start, were readable (page by page, so that a fault
    // ends the read there). `denied`, when given, is set when the process does not let
    // lifeline read it at all (it is not dumpable).
    std::size_t read_some(RemoteRange r, void *buf, bool *denied = nullptr) const;
    // All of r, or false with errno set (EFAULT for a part or a null start).
    bool read(RemoteRange r, void *buf) const;
    template <typename T>
    bool read(RemotePtr<T> p, T &out) const
    {
        auto r = RemoteRange::array(p, 1);
        return r && read(*r, &out);
    }
    // The NUL-ended string at a, cut at max bytes or where the memory stops being
    // readable; `whole` says whether its NUL was found within max.
    std::string string(RemoteAddr a, std::size_t max, bool *whole = nullptr, bool *denied = nullptr) const;

    // Several ranges read in one call, as each costs about as much as a page: for the
    // reads made at every stop.
    class Batch {
    public:
        static constexpr int kMax = 16;
        // False (and nothing added) when the batch is full.
        bool add(RemoteRange r, void *buf);
        int size() const { return count_; }
        std::size_t total() const { return total_; }
        // All of it, or false with errno set. Empties the batch.
        bool read();
        // All of it but the last range, which may be read in part or not at all: its
        // bytes read are in `last`. Empties the batch.
        bool read_but_last(std::size_t &last);

    private:
        friend class TraceeMemory;
        explicit Batch(pid_t tid) : tid_(tid) {}
        pid_t tid_;
        iovec local_[kMax], remote_[kMax];
        int count_ = 0;
        bool null_ = false;  // a range starting at 0 was added
        std::size_t total_ = 0;
    };
    Batch batch() const { return Batch(tid_); }

    pid_t tid() const { return tid_; }

private:
    pid_t tid_;
};

}  // namespace lifeline
