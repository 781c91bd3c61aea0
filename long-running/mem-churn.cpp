// For ever: obtains a block of one gibibyte, never touches it, spins the processor
// for 2,000,000 empty steps and releases the block, until a signal ends it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

int main()
{
    // 3 ends in the bits 11, which select 2^30 (3 * 3 * 2^30 wraps to it in 32 bits):
    // a gibibyte the system grants, so the address space grows and shrinks every cycle.
    // 3 % 8096 keeps it 3.
    int i = 3;
    // volatile: a block whose address nobody reads lets the compiler drop malloc and free.
    void *volatile p = nullptr;
    // volatile: a loop without side effects would be deleted or shortened.
    volatile int k;

    for (;;) {
        i = i % 8096;
        // The signed 32-bit product, wrapped as two's complement without signed overflow.
        int size = static_cast<int>(static_cast<std::uint32_t>(i) * 3u * (std::uint32_t{1} << 30));
        p = malloc(static_cast<std::size_t>(size));
        k = 0;
        while (k <= 1999999)
            k = k + 1;
        free(p);
        p = nullptr;
    }
}
