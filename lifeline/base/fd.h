// Owned descriptors, and an output stream that writes to a descriptor.
#pragma once

#include <cerrno>
#include <streambuf>
#include <unistd.h>
#include <utility>

namespace lifeline {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// A buffered stream buffer over a descriptor it does not own. A failed write
// makes the stream fail; the error is kept for the message.
class FdBuf : public std::streambuf {
public:
    explicit FdBuf(int fd) : fd_(fd) { setp(buf_, buf_ + sizeof buf_); }
    ~FdBuf() override { sync(); }
    FdBuf(const FdBuf &) = delete;
    FdBuf &operator=(const FdBuf &) = delete;

    int error() const { return error_; }

protected:
    int_type overflow(int_type ch) override
    {
        if (!drain())
            return traits_type::eof();
        if (!traits_type::eq_int_type(ch, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(ch);
            pbump(1);
        }
        return traits_type::not_eof(ch);
    }
    int sync() override { return drain() ? 0 : -1; }

private:
    bool drain()
    {
        const char *p = pbase();
        while (p < pptr() && error_ == 0) {
            ssize_t n = ::write(fd_, p, static_cast<size_t>(pptr() - p));
            if (n < 0 && errno != EINTR)
                error_ = errno;
            else if (n > 0)
                p += n;
        }
        setp(buf_, buf_ + sizeof buf_);
        return error_ == 0;
    }

    int fd_;
    int error_ = 0;
    char buf_[8192];
};

}  // namespace lifeline
