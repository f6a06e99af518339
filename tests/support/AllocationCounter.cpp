#include "AllocationCounter.h"

#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>
#include <cstdlib>
#include <new>

/*  Every heap allocation of the test binary passes through here: the C
    allocation functions are replaced for the whole process (the codec
    libraries' calls included, as the executable's definitions come first in
    symbol lookup) and forward to glibc's own entry points; operator new and
    delete go through malloc and free. A sanitizer runtime brings its own
    allocator, so a sanitizer build leaves this file out.
*/

extern "C"
{
    void* __libc_malloc (std::size_t);
    void* __libc_calloc (std::size_t, std::size_t);
    void* __libc_realloc (void*, std::size_t);
    void* __libc_memalign (std::size_t, std::size_t);
    void* __libc_valloc (std::size_t);
    void* __libc_pvalloc (std::size_t);
    void __libc_free (void*);
}

namespace
{
    // Plain thread-local integers: no constructor, so reading them inside
    // malloc never allocates.
    thread_local bool counting = false;
    thread_local std::size_t allocations = 0;
    thread_local bool tracing = false;

    // With ZORV_ALLOCATION_TRACE set, every counted allocation prints the
    // call stack that made it (to find whose it is).
    const bool traceWanted = std::getenv ("ZORV_ALLOCATION_TRACE") != nullptr;

    void trace() noexcept
    {
        if (tracing)
            return;

        tracing = true;   // the unwinder may allocate the first time
        void* frames[24];
        const int depth = ::backtrace (frames, 24);
        static const char separator[] = "---- allocation on a counted thread\n";
        [[maybe_unused]] auto written = ::write (2, separator, sizeof (separator) - 1);
        ::backtrace_symbols_fd (frames, depth, 2);
        tracing = false;
    }

    std::atomic<const void*> exemptModule { nullptr };

    /** Whether the allocation comes from inside the exempt shared object. */
    bool fromExemptModule() noexcept
    {
        const auto* module = exemptModule.load();

        if (module == nullptr)
            return false;

        tracing = true;   // the unwinder may allocate the first time
        void* frames[32];
        const int depth = ::backtrace (frames, 32);
        tracing = false;

        for (int i = 0; i < depth; ++i)
        {
            Dl_info info;

            if (::dladdr (frames[i], &info) != 0 && info.dli_fbase == module)
                return true;
        }

        return false;
    }

    inline void note() noexcept
    {
        if (counting && ! tracing && ! fromExemptModule())
        {
            ++allocations;

            if (traceWanted)
                trace();
        }
    }

    void* newOrThrow (std::size_t size)
    {
        if (auto* p = std::malloc (size == 0 ? 1 : size))
            return p;

        throw std::bad_alloc();
    }

    void* newAlignedOrThrow (std::size_t size, std::align_val_t alignment)
    {
        if (auto* p = __libc_memalign (static_cast<std::size_t> (alignment), size == 0 ? 1 : size))
        {
            note();
            return p;
        }

        throw std::bad_alloc();
    }
}

extern "C"
{
    void* malloc (std::size_t size)                   { note(); return __libc_malloc (size); }
    void* calloc (std::size_t count, std::size_t size) { note(); return __libc_calloc (count, size); }
    void* realloc (void* p, std::size_t size)         { note(); return __libc_realloc (p, size); }
    void* memalign (std::size_t a, std::size_t size)  { note(); return __libc_memalign (a, size); }
    void* aligned_alloc (std::size_t a, std::size_t size) { note(); return __libc_memalign (a, size); }
    void* valloc (std::size_t size)                   { note(); return __libc_valloc (size); }
    void* pvalloc (std::size_t size)                  { note(); return __libc_pvalloc (size); }
    void free (void* p)                               { __libc_free (p); }

    int posix_memalign (void** result, std::size_t a, std::size_t size)
    {
        if (a < sizeof (void*) || (a & (a - 1)) != 0)
            return EINVAL;

        note();
        auto* p = __libc_memalign (a, size);

        if (p == nullptr)
            return ENOMEM;

        *result = p;
        return 0;
    }
}

void* operator new (std::size_t size) { return newOrThrow (size); }
void* operator new[] (std::size_t size) { return newOrThrow (size); }
void* operator new (std::size_t size, std::align_val_t a) { return newAlignedOrThrow (size, a); }
void* operator new[] (std::size_t size, std::align_val_t a) { return newAlignedOrThrow (size, a); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept { return std::malloc (size == 0 ? 1 : size); }
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept { return std::malloc (size == 0 ? 1 : size); }
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }
void operator delete (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }

ScopedAllocationCounter::ScopedAllocationCounter() noexcept : startCount (allocations)
{
    counting = true;
}

ScopedAllocationCounter::~ScopedAllocationCounter() noexcept
{
    counting = false;
}

std::size_t ScopedAllocationCounter::count() const noexcept
{
    return allocations - startCount;
}

void ScopedAllocationCounter::exemptModuleOf (const void* address) noexcept
{
    Dl_info info;
    exemptModule.store (address != nullptr && ::dladdr (address, &info) != 0 ? info.dli_fbase : nullptr);
}
