// Addresses in a traced process's memory. lifeline never dereferences one: only the
// reader of tracee memory (calls/tracee_memory.h) takes them. Every value in them may
// be the traced program's own, so the arithmetic says when it would pass the end of
// the address space instead of wrapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace lifeline {

class RemoteAddr {
public:
    constexpr RemoteAddr() = default;
    constexpr explicit RemoteAddr(std::uint64_t value) : value_(value) {}

    constexpr std::uint64_t value() const { return value_; }
    constexpr bool null() const { return value_ == 0; }
    // n bytes on, or nullopt past the end of the address space.
    constexpr std::optional<RemoteAddr> plus(std::uint64_t n) const
    {
        std::uint64_t v = 0;
        if (__builtin_add_overflow(value_, n, &v))
            return std::nullopt;
        return RemoteAddr(v);
    }
    // How far this lies after `from`, or nullopt when it lies before it.
    constexpr std::optional<std::uint64_t> since(RemoteAddr from) const
    {
        return value_ >= from.value_ ? std::optional(value_ - from.value_) : std::nullopt;
    }
    friend constexpr bool operator==(RemoteAddr, RemoteAddr) = default;
    friend constexpr auto operator<=>(RemoteAddr, RemoteAddr) = default;

private:
    std::uint64_t value_ = 0;
};

// Where a T lies in the tracee; indexed as an array of T.
template <typename T>
class RemotePtr : public RemoteAddr {
public:
    constexpr RemotePtr() = default;
    constexpr explicit RemotePtr(RemoteAddr a) : RemoteAddr(a) {}
    constexpr explicit RemotePtr(std::uint64_t value) : RemoteAddr(value) {}
    // The i-th T from here, or nullopt past the end of the address space.
    constexpr std::optional<RemotePtr> at(std::uint64_t i) const
    {
        std::uint64_t bytes = 0;
        if (__builtin_mul_overflow(i, sizeof(T), &bytes))
            return std::nullopt;
        auto a = plus(bytes);
        return a ? std::optional(RemotePtr(*a)) : std::nullopt;
    }
};

// [start, start + size) of the tracee, its end within the address space.
class RemoteRange {
public:
    constexpr RemoteRange() = default;
    // nullopt where the range would pass the end of the address space.
    static constexpr std::optional<RemoteRange> of(RemoteAddr start, std::uint64_t size)
    {
        if (!start.plus(size))
            return std::nullopt;
        return RemoteRange(start, size);
    }
    // n objects of T from p.
    template <typename T>
    static constexpr std::optional<RemoteRange> array(RemotePtr<T> p, std::uint64_t n)
    {
        std::uint64_t bytes = 0;
        if (__builtin_mul_overflow(n, sizeof(T), &bytes))
            return std::nullopt;
        return of(p, bytes);
    }
    // [from, to); nullopt when to lies before from.
    static constexpr std::optional<RemoteRange> between(RemoteAddr from, RemoteAddr to)
    {
        auto n = to.since(from);
        return n ? std::optional(RemoteRange(from, *n)) : std::nullopt;
    }

    constexpr RemoteAddr start() const { return start_; }
    constexpr std::uint64_t size() const { return size_; }
    constexpr RemoteAddr end() const { return RemoteAddr(start_.value() + size_); }
    constexpr bool contains(RemoteRange r) const
    {
        return r.start_ >= start_ && r.end() <= end();
    }
    // The part of this range from `offset` on, at most n bytes; nullopt when offset
    // lies beyond its end.
    constexpr std::optional<RemoteRange> sub(std::uint64_t offset, std::uint64_t n) const
    {
        if (offset > size_)
            return std::nullopt;
        return RemoteRange(RemoteAddr(start_.value() + offset), n < size_ - offset ? n : size_ - offset);
    }

private:
    constexpr RemoteRange(RemoteAddr start, std::uint64_t size) : start_(start), size_(size) {}
    RemoteAddr start_;
    std::uint64_t size_ = 0;
};

}  // namespace lifeline
