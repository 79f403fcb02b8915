// orvteli: malloc-based allocator policy of the growable vector.
#ifndef ORVTELI_ALLOCATOR_H
#define ORVTELI_ALLOCATOR_H

#include <orvteli/assert.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <cstdlib>
#include <cstring>
#include <new>

namespace orvteli {

// Creates and enlarges malloc'ed buffers. Sizes and capacities are in bytes.
// The growth percentage says by how much a growing buffer is enlarged.
template <class T>
class std_allocator {
public:
    std_allocator() : m_growthPercentage(100) {}
    virtual ~std_allocator() {}

    // Called just before a buffer is freed, with the buffer still intact.
    virtual void releaseHook(T** /*buffer*/, std::size_t /*bytes*/) {}

    std::int32_t growthPercentage() const { return m_growthPercentage; }
    void setGrowthPercentage(std::int32_t percentage) { m_growthPercentage = percentage; }

    // x enlarged by the growth percentage: x + x * percentage% + 0.5,
    // truncated (100 percent doubles x). Saturates at the largest size.
    std::size_t enlarge(std::size_t x) const
    {
        const double factor = m_growthPercentage * static_cast<double>(0.01f);
        const double enlarged = static_cast<double>(x) + static_cast<double>(x) * factor + 0.5;
        // The largest size as a double rounds up to 2^64, which no size
        // reaches: compare with >= so that the cast below stays in range.
        if (enlarged >= static_cast<double>(std::numeric_limits<std::size_t>::max()))
            return std::numeric_limits<std::size_t>::max();
        if (enlarged < 0.0)
            return 0;
        return static_cast<std::size_t>(enlarged);
    }

    // Creates (*buffer null) or enlarges *buffer to hold newsize bytes.
    // Creating with newsize 0 does nothing. When enlarging with grow set, the
    // buffer grows by the growth percentage (at least to newsize enlarged), and
    // falls back to exactly newsize when that much memory is not there.
    // Failure: std::bad_alloc, or with nothrow set (enlarging only) a silent
    // return; *buffer and *capacity are unchanged either way.
    void reallocate(T** buffer, std::size_t* capacity, std::size_t newsize, bool grow, bool nothrow)
    {
        if (!*buffer) {
            if (newsize > 0) {
                void* p = std::malloc(newsize);
                if (!p)
                    throw std::bad_alloc();
                *buffer = static_cast<T*>(p);
                *capacity = newsize;
            }
            return;
        }
        std::size_t target = newsize;
        if (grow) {
            target = enlarge(*capacity);
            if (target < newsize)
                target = enlarge(newsize);
        }
        if (target == 0)
            failedAssertion("lib/orvteli/vector-impl/allocator", 65, "newsize > 0");
        void* p = std::malloc(target);
        if (!p && grow) {
            target = newsize;
            p = std::malloc(target);
        }
        if (!p) {
            if (nothrow)
                return;
            throw std::bad_alloc();
        }
        // Callers only grow; should one ever shrink, copy what fits.
        std::memcpy(p, *buffer, std::min(*capacity, target));
        releaseHook(buffer, *capacity);
        std::free(*buffer);
        *buffer = static_cast<T*>(p);
        *capacity = target;
    }

private:
    std::int32_t m_growthPercentage;
};

} // namespace orvteli

#endif // ORVTELI_ALLOCATOR_H
