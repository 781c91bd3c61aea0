/*
 * Copies bytes out of another process with process_vm_readv, in two styles. read_some walks one
 * range page by page and returns how much came through; string builds on it to look for a
 * terminator one page at a time. The Batch methods gather up to kMax ranges and fetch them in one
 * system call, and the read of a single range goes through a batch too. Both batch reads reset the
 * batch before the call, so it can be filled again whatever the result, and they report failure
 * through errno.
 */
#include "calls/tracee_memory.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace lifeline {

namespace {

constexpr std::uint64_t kPage = 4096;

void *remote_pointer(RemoteAddr a) { return reinterpret_cast<void *>(static_cast<std::uintptr_t>(a.value())); }

}  // namespace

std::size_t TraceeMemory::read_some(RemoteRange r, void *buf, bool *denied) const
{
    char *out = static_cast<char *>(buf);
    const std::uint64_t n = r.size();
    const std::uint64_t from = r.start().value();
    if (from == 0)
        return 0;
    std::uint64_t done = 0;
    while (done < n) {
        // One remote element a page: a fault then ends the transfer at that page
        // instead of failing the whole of it. The range's end is within the address
        // space, so no sum below wraps.
        constexpr int kPieces = 64;
        iovec local[kPieces], remote[kPieces];
        int count = 0;
        std::uint64_t batch = 0;
        while (count < kPieces && done + batch < n) {
            const std::uint64_t at = from + done + batch;
            // Cuts at the next page boundary or the end of the range: from address 4000 with n
            // 5000, the pieces are 96, 4096 and 808 bytes.
            const std::uint64_t len = std::min(kPage - at % kPage, n - done - batch);
            local[count] = {out + done + batch, len};
            remote[count] = {remote_pointer(RemoteAddr(at)), len};
            batch += len;
            ++count;
        }
        ssize_t got = process_vm_readv(tid_, local, static_cast<unsigned long>(count), remote,
                                       static_cast<unsigned long>(count), 0);
        // Set only when the very first transfer is refused, and not cleared here otherwise, so the
        // caller must initialise the flag.
        if (got < 0 && done == 0 && denied && (errno == EPERM || errno == EACCES))
            *denied = true;
        if (got <= 0)
            break;
        done += static_cast<std::uint64_t>(got);
        if (static_cast<std::uint64_t>(got) < batch)
            break;
    }
    return static_cast<std::size_t>(done);
}

bool TraceeMemory::read(RemoteRange r, void *buf) const
{
    Batch b = batch();
    b.add(r, buf);
    return b.read();
}

std::string TraceeMemory::string(RemoteAddr a, std::size_t max, bool *whole, bool *denied) const
{
    std::string s;
    if (whole)
        *whole = false;
    char buf[kPage];
    while (!a.null() && s.size() < max) {
        // Asks for no more than the rest of this page, so a string that ends just before an
        // unmapped page is read without touching that page, and buf is large enough.
        const std::uint64_t want = std::min<std::uint64_t>(kPage - a.value() % kPage, max - s.size());
        auto r = RemoteRange::of(a, want);
        if (!r)
            break;
        const std::size_t got = read_some(*r, buf, denied);
        const char *nul = static_cast<const char *>(std::memchr(buf, 0, got));
        s.append(buf, nul ? static_cast<std::size_t>(nul - buf) : got);
        if (nul && whole)
            *whole = true;
        auto next = a.plus(got);
        if (nul || got < want || !next)
            break;
        a = *next;
    }
    return s;
}

bool TraceeMemory::Batch::add(RemoteRange r, void *buf)
{
    if (count_ == kMax)
        return false;
    // An empty range takes no slot, so it can never become the last range that read_but_last
    // treats apart.
    if (r.size() == 0)
        return true;
    // A null start is remembered, not refused: add still returns true and the read then fails with
    // EFAULT.
    null_ = null_ || r.start().null();
    local_[count_] = {buf, static_cast<std::size_t>(r.size())};
    remote_[count_] = {remote_pointer(r.start()), static_cast<std::size_t>(r.size())};
    total_ += static_cast<std::size_t>(r.size());
    ++count_;
    return true;
}

bool TraceeMemory::Batch::read_but_last(std::size_t &last)
{
    last = 0;
    const int count = count_;
    const std::size_t total = total_;
    const bool null = null_;
    count_ = 0;
    total_ = 0;
    null_ = false;
    if (count == 0)
        return true;
    if (null) {
        errno = EFAULT;
        return false;
    }
    // All ranges before the last must arrive whole. With ranges of 8, 16 and 100 bytes, before is
    // 24: a transfer of 124 gives last 100, one of 24 gives last 0, and one of 8 fails.
    const std::size_t before = total - local_[count - 1].iov_len;
    const auto n = static_cast<unsigned long>(count);
    ssize_t got = process_vm_readv(tid_, local_, n, remote_, n, 0);
    if (got < 0 || static_cast<std::size_t>(got) < before) {
        if (got >= 0 || errno == 0)
            errno = EFAULT;  // a part read: the rest is unmapped
        return false;
    }
    last = static_cast<std::size_t>(got) - before;
    errno = 0;
    return true;
}

bool TraceeMemory::Batch::read()
{
    const int count = count_;
    const std::size_t total = total_;
    const bool null = null_;
    count_ = 0;
    total_ = 0;
    null_ = false;
    if (null) {
        errno = EFAULT;
        return false;
    }
    if (count == 0)
        return true;
    auto n = static_cast<unsigned long>(count);
    ssize_t got = process_vm_readv(tid_, local_, n, remote_, n, 0);
    if (got == static_cast<ssize_t>(total)) {
        errno = 0;
        return true;
    }
    if (got >= 0 || errno == 0)
        errno = EFAULT;  // a part read: the rest is unmapped
    return false;
}

}  // namespace lifeline
