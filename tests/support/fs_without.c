// fs_without: a library for the tests to preload (LD_PRELOAD) into ramwright-sim, so that the file system the run
// sees lacks what RAMWRIGHT_FS_WITHOUT names, a list separated by commas:
//   exchange  renameat2 with RENAME_EXCHANGE answers EINVAL, as on a file system that cannot exchange two names
//   marks     the extended attribute calls on a descriptor answer ENOTSUP, as on a file system that keeps none
//   rename    renameat, a plain rename of one name over another, answers EIO, as a disk that fails it
// Every other call goes on to the C library unchanged.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/xattr.h>

// Whether RAMWRIGHT_FS_WITHOUT names `what`.
static int without(const char* what) {
    const char* list = getenv("RAMWRIGHT_FS_WITHOUT");
    const size_t n = strlen(what);
    for (const char* at = list; at && *at;) {
        const char* end = strchr(at, ',');
        const size_t len = end ? (size_t)(end - at) : strlen(at);
        if (len == n && strncmp(at, what, n) == 0) return 1;
        at = end ? end + 1 : NULL;
    }
    return 0;
}

static int refused(int err) {
    errno = err;
    return -1;
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    if ((flags & RENAME_EXCHANGE) && without("exchange")) return refused(EINVAL);
    int (*real)(int, const char*, int, const char*, unsigned int) =
        (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
    return real(from_dir, from, to_dir, to, flags);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    if (without("rename")) return refused(EIO);
    int (*real)(int, const char*, int, const char*) =
        (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
    return real(from_dir, from, to_dir, to);
}

ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
    if (without("marks")) return refused(ENOTSUP);
    ssize_t (*real)(int, const char*, void*, size_t) =
        (ssize_t (*)(int, const char*, void*, size_t))dlsym(RTLD_NEXT, "fgetxattr");
    return real(fd, name, value, size);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
    if (without("marks")) return refused(ENOTSUP);
    int (*real)(int, const char*, const void*, size_t, int) =
        (int (*)(int, const char*, const void*, size_t, int))dlsym(RTLD_NEXT, "fsetxattr");
    return real(fd, name, value, size, flags);
}

int fremovexattr(int fd, const char* name) {
    if (without("marks")) return refused(ENOTSUP);
    int (*real)(int, const char*) = (int (*)(int, const char*))dlsym(RTLD_NEXT, "fremovexattr");
    return real(fd, name);
}
