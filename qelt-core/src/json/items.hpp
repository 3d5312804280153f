#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace qelt_core::json {

// Types whose objects may be moved to another address by copying their bytes, the old bytes
// then dropped without their destructor: they hold no pointer into themselves and nothing
// registers their address. Declared next to each such type.
template <typename T>
struct relocatable_by_bytes : std::is_trivially_copyable<T> {};

// The elements of a JSON array or object, in one block: a pointer and two 32-bit counts, half
// a std::vector's size inside every value. A parsed container is made once at its exact size
// from the reader's entries, which move there by their bytes; a container changed element by
// element grows as a vector does. Its API is the part of std::vector callers use.
template <typename T>
class Items {
    static_assert(relocatable_by_bytes<T>::value, "elements move by their bytes");

public:
    using value_type = T;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = T&;
    using const_reference = const T&;
    using pointer = T*;
    using const_pointer = const T*;
    using iterator = T*;
    using const_iterator = const T*;

    Items() noexcept = default;
    Items(std::initializer_list<T> items) : Items(items.begin(), items.end()) {}
    template <typename It>
        requires(!std::is_integral_v<It>)
    Items(It first, It last) {
        if constexpr (std::is_base_of_v<std::forward_iterator_tag, typename std::iterator_traits<It>::iterator_category>) {
            reserve(static_cast<size_type>(std::distance(first, last)));
        }
        for (; first != last; ++first) emplace_back(*first);
    }
    Items(const Items& other) : Items(other.begin(), other.end()) {}
    Items(Items&& other) noexcept : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
        other.data_ = nullptr;
        other.size_ = other.capacity_ = 0;
    }
    Items& operator=(const Items& other) {
        if (this != &other) {
            Items copy(other);
            swap(copy);
        }
        return *this;
    }
    Items& operator=(Items&& other) noexcept {
        if (this != &other) {
            Items gone(std::move(other));
            swap(gone);
        }
        return *this;
    }
    Items& operator=(std::initializer_list<T> items) { return *this = Items(items); }
    ~Items() {
        destroy(data_, data_ + size_);
        std::free(data_);
    }

    // A container of exactly `n` elements whose bytes are taken from `from`: the caller drops
    // those bytes afterwards without destroying them (see forget_back).
    static Items relocated_from(T* from, size_type n) {
        Items out;
        if (n == 0) return out;
        out.data_ = allocate(n);
        std::memcpy(static_cast<void*>(out.data_), static_cast<const void*>(from), n * sizeof(T));
        out.size_ = out.capacity_ = static_cast<std::uint32_t>(n);
        return out;
    }
    // Drops the last `n` elements without their destructors: their bytes were relocated.
    void forget_back(size_type n) noexcept { size_ -= static_cast<std::uint32_t>(n); }

    void swap(Items& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

    size_type size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    size_type capacity() const noexcept { return capacity_; }
    static constexpr size_type max_size() noexcept { return std::numeric_limits<std::uint32_t>::max(); }
    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    iterator begin() noexcept { return data_; }
    iterator end() noexcept { return data_ + size_; }
    const_iterator begin() const noexcept { return data_; }
    const_iterator end() const noexcept { return data_ + size_; }
    const_iterator cbegin() const noexcept { return data_; }
    const_iterator cend() const noexcept { return data_ + size_; }
    T& operator[](size_type i) noexcept { return data_[i]; }
    const T& operator[](size_type i) const noexcept { return data_[i]; }
    T& at(size_type i) {
        if (i >= size_) throw std::out_of_range("json items: index out of range");
        return data_[i];
    }
    const T& at(size_type i) const { return const_cast<Items*>(this)->at(i); }
    T& front() noexcept { return data_[0]; }
    const T& front() const noexcept { return data_[0]; }
    T& back() noexcept { return data_[size_ - 1]; }
    const T& back() const noexcept { return data_[size_ - 1]; }

    void reserve(size_type n) {
        if (n > capacity_) reallocate(n);
    }
    void shrink_to_fit() {
        if (capacity_ > size_) reallocate(size_);
    }
    void clear() noexcept {
        destroy(data_, data_ + size_);
        size_ = 0;
    }
    void resize(size_type n) {
        if (n < size_) {
            destroy(data_ + n, data_ + size_);
            size_ = static_cast<std::uint32_t>(n);
            return;
        }
        reserve(n);
        while (size_ < n) {
            new (data_ + size_) T();
            ++size_;
        }
    }

    template <typename... Args>
    T& emplace_back(Args&&... args) {
        if (size_ < capacity_) {
            T* slot = new (data_ + size_) T(std::forward<Args>(args)...);
            ++size_;
            return *slot;
        }
        // The new element is made in the new block before the old ones move there: its
        // arguments may be one of them.
        const size_type n = grown(size_ + 1);
        T* block = allocate(n);
        try {
            new (block + size_) T(std::forward<Args>(args)...);
        } catch (...) {
            std::free(block);
            throw;
        }
        adopt(block, n);
        ++size_;
        return back();
    }
    void push_back(const T& item) { emplace_back(item); }
    void push_back(T&& item) { emplace_back(std::move(item)); }
    void pop_back() noexcept {
        --size_;
        data_[size_].~T();
    }

    template <typename... Args>
    iterator emplace(const_iterator at, Args&&... args) {
        const size_type i = static_cast<size_type>(at - data_);
        // Made aside first, as the arguments may be elements that the insertion moves.
        alignas(T) unsigned char made[sizeof(T)];
        new (made) T(std::forward<Args>(args)...);
        if (size_ == capacity_) {
            try {
                reallocate(grown(size_ + 1));
            } catch (...) {
                std::launder(reinterpret_cast<T*>(made))->~T();
                throw;
            }
        }
        std::memmove(static_cast<void*>(data_ + i + 1), static_cast<const void*>(data_ + i), (size_ - i) * sizeof(T));
        std::memcpy(static_cast<void*>(data_ + i), made, sizeof(T));
        ++size_;
        return data_ + i;
    }
    iterator insert(const_iterator at, const T& item) { return emplace(at, item); }
    iterator insert(const_iterator at, T&& item) { return emplace(at, std::move(item)); }

    iterator erase(const_iterator at) { return erase(at, at + 1); }
    iterator erase(const_iterator first, const_iterator last) {
        T* from = data_ + (first - data_);
        T* to = data_ + (last - data_);
        destroy(from, to);
        std::memmove(static_cast<void*>(from), static_cast<const void*>(to),
                     static_cast<size_type>(end() - to) * sizeof(T));
        size_ -= static_cast<std::uint32_t>(to - from);
        return from;
    }

    friend bool operator==(const Items& a, const Items& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    static T* allocate(size_type n) {
        if (n > max_size()) throw std::length_error("json items: too many elements");
        void* block = std::malloc(n * sizeof(T));
        if (block == nullptr) throw std::bad_alloc();
        return static_cast<T*>(block);
    }
    static void destroy(T* first, T* last) noexcept {
        if constexpr (!std::is_trivially_destructible_v<T>) {
            for (; first != last; ++first) first->~T();
        }
    }
    size_type grown(size_type needed) const {
        return std::max<size_type>(needed, std::min<size_type>(max_size(), std::max<size_type>(4, 2 * size_type{capacity_})));
    }
    // Moves the elements into `block` (of `n` elements) by their bytes.
    void adopt(T* block, size_type n) noexcept {
        if (size_ != 0) std::memcpy(static_cast<void*>(block), static_cast<const void*>(data_), size_ * sizeof(T));
        std::free(data_);
        data_ = block;
        capacity_ = static_cast<std::uint32_t>(n);
    }
    void reallocate(size_type n) { adopt(n == 0 ? nullptr : allocate(n), n); }

    T* data_ = nullptr;
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = 0;
};

}  // namespace qelt_core::json
