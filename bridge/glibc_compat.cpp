// Linked into each shipped Linux library (never into the test programs), beside the statically
// linked libstdc++ and libgcc: definitions of the few glibc symbols that those archives, built
// against this machine's glibc, would otherwise need in versions newer than the library's
// oldest hosts have (glibc 2.28). The linker prefers these definitions to the C library's, and
// the export map keeps them inside the library, so nothing else in the process sees them.
//
//   __libc_single_threaded  (2.32)  libstdc++'s reference counts: always "not known to be single
//                                   threaded", so they always use atomic operations, as before 2.32
//   arc4random              (2.36)  std::random_device, which the library does not use; from
//                                   getrandom (2.25)
//   pthread_once,           (2.34)  the unwinder's one-time initialisation: the same functions at
//   __pthread_key_create            the version they have had since the first glibc of the target
//   _dl_find_object         (2.35)  the unwinder's lookup of a code address's unwind table: the
//                                   same answer from dl_iterate_phdr, which it used before 2.35
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

extern "C" {

char __libc_single_threaded = 0;

unsigned int arc4random() noexcept {
    unsigned int value = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&value);
    std::size_t filled = 0;
    while (filled < sizeof value) {
        ssize_t got = getrandom(bytes + filled, sizeof value - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (errno != EINTR) {
            std::abort();  // arc4random has no way to fail
        }
    }
    return value;
}

}  // extern "C"

// The versions these functions have had since the first glibc of each target.
#if defined(__x86_64__)
#define TIDEWIRE_GLIBC_BASE "GLIBC_2.2.5"
#elif defined(__i386__)
#define TIDEWIRE_GLIBC_BASE "GLIBC_2.0"
#elif defined(__aarch64__)
#define TIDEWIRE_GLIBC_BASE "GLIBC_2.17"
#endif

#ifdef TIDEWIRE_GLIBC_BASE
__asm__(".symver tidewire_base_pthread_once, pthread_once@" TIDEWIRE_GLIBC_BASE);
__asm__(".symver tidewire_base_pthread_key_create, __pthread_key_create@" TIDEWIRE_GLIBC_BASE);

extern "C" {
int tidewire_base_pthread_once(pthread_once_t* once, void (*init)()) noexcept;
int tidewire_base_pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) noexcept;

int pthread_once(pthread_once_t* once, void (*init)()) noexcept {
    return tidewire_base_pthread_once(once, init);
}

int __pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) noexcept {
    return tidewire_base_pthread_key_create(key, destructor);
}
}  // extern "C"
#endif

#ifdef DLFO_STRUCT_HAS_EH_DBASE
namespace {

struct Search {
    std::uintptr_t address;
    dl_find_object* result;
};

int findObject(dl_phdr_info* info, std::size_t, void* data) noexcept {
    auto* search = static_cast<Search*>(data);
    std::uintptr_t start = UINTPTR_MAX;
    std::uintptr_t end = 0;
    bool inside = false;
    void* ehFrame = nullptr;
    const ElfW(Dyn)* dynamic = nullptr;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        std::uintptr_t begin = info->dlpi_addr + header.p_vaddr;
        if (header.p_type == PT_LOAD) {
            if (begin < start) start = begin;
            if (begin + header.p_memsz > end) end = begin + header.p_memsz;
            if (search->address >= begin && search->address < begin + header.p_memsz) inside = true;
        } else if (header.p_type == PT_GNU_EH_FRAME) {
            ehFrame = reinterpret_cast<void*>(begin);
        } else if (header.p_type == PT_DYNAMIC) {
            dynamic = reinterpret_cast<const ElfW(Dyn)*>(begin);
        }
    }
    if (!inside) return 0;
    dl_find_object* result = search->result;
    *result = dl_find_object{};
    result->dlfo_map_start = reinterpret_cast<void*>(start);
    result->dlfo_map_end = reinterpret_cast<void*>(end);
    result->dlfo_eh_frame = ehFrame;
#if DLFO_STRUCT_HAS_EH_DBASE
    // The base of data-relative encodings: the GOT, which glibc has relocated in place.
    for (; dynamic != nullptr && dynamic->d_tag != DT_NULL; dynamic++) {
        if (dynamic->d_tag == DT_PLTGOT) result->dlfo_eh_dbase = reinterpret_cast<void*>(dynamic->d_un.d_ptr);
    }
#else
    static_cast<void>(dynamic);
#endif
    return 1;
}

}  // namespace

extern "C" int _dl_find_object(void* address, dl_find_object* result) noexcept {
    Search search{reinterpret_cast<std::uintptr_t>(address), result};
    return dl_iterate_phdr(findObject, &search) != 0 ? 0 : -1;
}
#endif
