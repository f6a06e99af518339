#include "platform/Platform.h"

#include <gtest/gtest.h>

#include <cstdint>

#include <fcntl.h>
#include <link.h>
#include <unistd.h>

/*  A code path's first run on the audio thread (a stage variant the desk
    had not used yet) faulted its page of code in: the engine's preparation
    maps all of the program's code first. Checked with the kernel's own
    table of the pages present in this process.
*/

namespace
{
    struct CodePages
    {
        int pages = 0, absent = 0;
    };

    CodePages codePagesOfThisProgram()
    {
        CodePages found;
        const int pagemap = ::open ("/proc/self/pagemap", O_RDONLY);

        if (pagemap < 0)
            return found;

        struct Walk { int fd; uintptr_t page; CodePages* found; } walk { pagemap, (uintptr_t) ::sysconf (_SC_PAGESIZE), &found };

        ::dl_iterate_phdr ([] (dl_phdr_info* info, size_t, void* data) -> int
        {
            auto& w = *static_cast<Walk*> (data);

            for (int i = 0; i < (int) info->dlpi_phnum; ++i)
            {
                const auto& segment = info->dlpi_phdr[i];

                if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0)
                    continue;

                const auto start = (uintptr_t) info->dlpi_addr + (uintptr_t) segment.p_vaddr;

                for (auto address = start & ~(w.page - 1); address < start + segment.p_memsz; address += w.page)
                {
                    uint64_t entry = 0;
                    const bool read = ::pread (w.fd, &entry, sizeof (entry), (off_t) (address / w.page * sizeof (entry))) == (ssize_t) sizeof (entry);
                    ++w.found->pages;
                    w.found->absent += read && (entry >> 63) == 0 ? 1 : 0;
                }
            }

            return 1;   // the program itself only: it is listed first
        }, &walk);

        ::close (pagemap);
        return found;
    }
}

TEST (OwnCode, EveryPageOfTheProgramsCodeIsMappedOnceAsked)
{
    Platform::mapOwnCode();
    const auto pages = codePagesOfThisProgram();

    ASSERT_GT (pages.pages, 100) << "the program's code was not found";
    EXPECT_EQ (pages.absent, 0) << "of " << pages.pages << " pages of code";

    // Asking again costs nothing and changes nothing.
    Platform::mapOwnCode();
    EXPECT_EQ (codePagesOfThisProgram().absent, 0);
}
