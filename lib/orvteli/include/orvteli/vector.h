// orvteli: growable vector of plain bytes (digests, buffers) over a
// pluggable allocator policy.
#ifndef ORVTELI_VECTOR_H
#define ORVTELI_VECTOR_H

#include <orvteli/allocator.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

namespace orvteli {

// Owns one malloc'ed buffer; invariant begin <= end <= capacity end.
// Assignment copies the bytes and grows the buffer to exactly the size it
// needs; the capacity never shrinks.
template <class T, class Allocator = std_allocator<T> >
class vector {
    static_assert(std::is_trivially_copyable<T>::value, "orvteli::vector holds plain values only");

public:
    typedef T value_type;
    typedef T* iterator;
    typedef const T* const_iterator;

    vector() : m_begin(nullptr), m_capacityEnd(nullptr), m_end(nullptr) {}
    vector(const vector& other) : vector() { *this = other; }

    virtual ~vector()
    {
        if (m_begin) {
            m_allocator.releaseHook(&m_begin, capacityBytes());
            std::free(m_begin);
            m_begin = nullptr;
        }
    }

    vector& operator=(const vector& other)
    {
        if (this != &other)
            assign(other.begin(), other.end());
        return *this;
    }

    // Replaces the contents with the range [first, last). The vector is
    // emptied first, so a failed allocation (std::bad_alloc) leaves it empty.
    void assign(const T* first, const T* last)
    {
        m_end = m_begin;
        const std::size_t n = static_cast<std::size_t>(last - first);
        if (n == 0)
            return;
        if (capacity() < n) {
            // Sizes stay size_t all the way to malloc: a byte count cut to 32
            // bits would allocate less than the copy below writes.
            std::size_t bytes = capacityBytes();
            m_allocator.reallocate(&m_begin, &bytes, bytesFor(n), false, false);
            m_capacityEnd = m_begin + bytes / sizeof(T);
        }
        std::memcpy(m_begin, first, n * sizeof(T));
        m_end = m_begin + n;
    }

    // Empties the vector; the capacity stays.
    void clear() { m_end = m_begin; }

    iterator begin() { return m_begin; }
    iterator end() { return m_end; }
    const_iterator begin() const { return m_begin; }
    const_iterator end() const { return m_end; }
    std::size_t size() const { return static_cast<std::size_t>(m_end - m_begin); }
    std::size_t capacity() const { return static_cast<std::size_t>(m_capacityEnd - m_begin); }
    bool empty() const { return m_end == m_begin; }

    Allocator& allocator() { return m_allocator; }

    // The bytes n elements take; std::bad_alloc when that is beyond any size.
    static std::size_t bytesFor(std::size_t n)
    {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T))
            throw std::bad_alloc();
        return n * sizeof(T);
    }

private:
    std::size_t capacityBytes() const { return capacity() * sizeof(T); }

    T* m_begin;
    T* m_capacityEnd;
    T* m_end;
    Allocator m_allocator;
};

// Equal when both hold the same number of elements with the same bytes.
template <class T, class A>
bool operator==(const vector<T, A>& a, const vector<T, A>& b)
{
    return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.begin(), b.begin(), a.size() * sizeof(T)) == 0);
}

template <class T, class A>
bool operator!=(const vector<T, A>& a, const vector<T, A>& b)
{
    return !(a == b);
}

} // namespace orvteli

#endif // ORVTELI_VECTOR_H
