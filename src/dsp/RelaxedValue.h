#pragma once

#include <atomic>

/** A value one thread stores and another loads whenever it likes, each as a
    single relaxed atomic access, so it reads and writes like the plain value
    it holds. Nothing orders it against other values: a reader may see a
    newer value here beside an older one elsewhere. Copying loads and stores
    the value. */
template <typename T>
class RelaxedValue
{
public:
    constexpr RelaxedValue() noexcept = default;
    constexpr RelaxedValue (T initial) noexcept : value (initial) {}
    RelaxedValue (const RelaxedValue& other) noexcept : value (other.load()) {}

    RelaxedValue& operator= (const RelaxedValue& other) noexcept { store (other.load()); return *this; }
    RelaxedValue& operator= (T newValue) noexcept                { store (newValue); return *this; }

    operator T() const noexcept                                  { return load(); }
    T load() const noexcept                                      { return value.load (std::memory_order_relaxed); }
    void store (T newValue) noexcept                             { value.store (newValue, std::memory_order_relaxed); }

private:
    static_assert (std::atomic<T>::is_always_lock_free, "a relaxed value must be lock-free");
    std::atomic<T> value {};
};
