/* An LD_PRELOAD shim that makes the reads of one folder's files stall or
   fail, as a network share that hangs or a disk that errs, for trying the
   console by hand or from a script:

     ZORV_SHIM_FOLDER=/path/to/share    the folder (and its subfolders)
     ZORV_SHIM_CONTROL=/path/to/file    what its reads do, read at every read:
                                        missing or empty: they go through;
                                        "stall": they wait until it changes;
                                        "fail EIO" / "fail ENODEV": they fail.

   Built with: cc -shared -fPIC -o folder_reads_shim.so folder_reads_shim.c -ldl
   Only descriptors opened through open/open64/openat after start-up are
   followed; stdio's own opens inside the C library are not. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/syscall.h>
#include <unistd.h>

#define MAX_FD 65536
static unsigned char followed[MAX_FD];

static int underFolder (const char* path)
{
    const char* folder = getenv ("ZORV_SHIM_FOLDER");
    size_t n;

    if (folder == NULL || path == NULL || *folder == 0)
        return 0;

    n = strlen (folder);
    return strncmp (path, folder, n) == 0 && (path[n] == '/' || path[n] == 0);
}

/* 0: go through; -1: fail with *error; waits while the control says stall. */
static int ruling (int fd, int* error)
{
    const char* control = getenv ("ZORV_SHIM_CONTROL");

    if (fd < 0 || fd >= MAX_FD || ! followed[fd] || control == NULL)
        return 0;

    for (;;)
    {
        char text[64] = { 0 };
        int cfd = (int) syscall (SYS_open, control, O_RDONLY | O_CLOEXEC);
        struct timespec pause = { 0, 20 * 1000 * 1000 };

        if (cfd >= 0)
        {
            ssize_t got = syscall (SYS_read, cfd, text, sizeof (text) - 1);
            syscall (SYS_close, cfd);
            if (got < 0) text[0] = 0;
        }

        if (strncmp (text, "stall", 5) == 0)
        {
            nanosleep (&pause, NULL);
            continue;
        }

        if (strncmp (text, "fail", 4) == 0)
        {
            *error = strstr (text, "ENODEV") != NULL ? ENODEV : EIO;
            return -1;
        }

        return 0;
    }
}

static void follow (int fd, const char* path)
{
    if (fd >= 0 && fd < MAX_FD)
        followed[fd] = (unsigned char) underFolder (path);
}

#define OPEN_MODE(flags, mode) \
    mode_t mode = 0; \
    if ((flags) & (O_CREAT | O_TMPFILE)) { va_list args; va_start (args, flags); mode = (mode_t) va_arg (args, int); va_end (args); }

int open (const char* path, int flags, ...)
{
    static int (*real) (const char*, int, ...) = NULL;
    OPEN_MODE (flags, mode)
    if (real == NULL) real = dlsym (RTLD_NEXT, "open");
    int fd = real (path, flags, mode);
    follow (fd, path);
    return fd;
}

int open64 (const char* path, int flags, ...)
{
    static int (*real) (const char*, int, ...) = NULL;
    OPEN_MODE (flags, mode)
    if (real == NULL) real = dlsym (RTLD_NEXT, "open64");
    int fd = real (path, flags, mode);
    follow (fd, path);
    return fd;
}

int openat (int dir, const char* path, int flags, ...)
{
    static int (*real) (int, const char*, int, ...) = NULL;
    OPEN_MODE (flags, mode)
    if (real == NULL) real = dlsym (RTLD_NEXT, "openat");
    int fd = real (dir, path, flags, mode);
    follow (fd, path);
    return fd;
}

int close (int fd)
{
    static int (*real) (int) = NULL;
    if (real == NULL) real = dlsym (RTLD_NEXT, "close");
    if (fd >= 0 && fd < MAX_FD) followed[fd] = 0;
    return real (fd);
}

ssize_t read (int fd, void* buffer, size_t count)
{
    static ssize_t (*real) (int, void*, size_t) = NULL;
    int error = 0;
    if (real == NULL) real = dlsym (RTLD_NEXT, "read");
    if (ruling (fd, &error) < 0) { errno = error; return -1; }
    return real (fd, buffer, count);
}

ssize_t pread (int fd, void* buffer, size_t count, off_t offset)
{
    static ssize_t (*real) (int, void*, size_t, off_t) = NULL;
    int error = 0;
    if (real == NULL) real = dlsym (RTLD_NEXT, "pread");
    if (ruling (fd, &error) < 0) { errno = error; return -1; }
    return real (fd, buffer, count, offset);
}

ssize_t pread64 (int fd, void* buffer, size_t count, off_t offset)
{
    static ssize_t (*real) (int, void*, size_t, off_t) = NULL;
    int error = 0;
    if (real == NULL) real = dlsym (RTLD_NEXT, "pread64");
    if (ruling (fd, &error) < 0) { errno = error; return -1; }
    return real (fd, buffer, count, offset);
}
