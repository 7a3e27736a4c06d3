#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace kv {

// A std::allocator whose resize leaves new elements default-initialised (unset, for plain
// records) instead of zeroed. For tables whose builders write every element: zeroing millions of
// entries first would cost a good part of the build and, being one serial pass, most of a build
// shared out over the cores.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };

    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}

    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible<U>::value) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

}  // namespace kv
