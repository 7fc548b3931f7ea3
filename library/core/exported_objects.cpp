// The exported objects, and which storage the library itself uses for each.
//
// An application may define an object of the same name for its own use; the
// dynamic linker would then bind the library's references to it, and the
// library would write into the application's variable. So the library
// reaches its objects through hidden aliases of its own definitions, with
// one exception: when the main program merely uses the library's object
// through a copy relocation, that copy is the object everyone reads, and the
// library keeps it up to date by using it.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstring>

#include "exported_objects.h"

extern "C" {
KOVRA_API char DevX[20];
KOVRA_API char DevY[20];
KOVRA_API interface_data* main_data = nullptr;
KOVRA_API void (*callbackRec)(int) = nullptr;
KOVRA_API int internalreadFlag = 1;
KOVRA_API volatile unsigned char ackNakFlag = 0;

// The same storage under names the dynamic linker never rebinds.
extern char kovra_own_DevX[20] __attribute__((alias("DevX"), visibility("hidden")));
extern char kovra_own_DevY[20] __attribute__((alias("DevY"), visibility("hidden")));
extern interface_data* kovra_own_main_data __attribute__((alias("main_data"), visibility("hidden")));
extern void (*kovra_own_callbackRec)(int) __attribute__((alias("callbackRec"), visibility("hidden")));
extern int kovra_own_internalreadFlag __attribute__((alias("internalreadFlag"), visibility("hidden")));
extern volatile unsigned char kovra_own_ackNakFlag
    __attribute__((alias("ackNakFlag"), visibility("hidden")));
}

namespace kovra {

// Constant-initialised to the library's own storage, so they are right
// before any constructor runs; resolve_exported_objects may redirect them
// once at load, before any thread of the library exists.
ExportedObjects g_exported{kovra_own_DevX,        kovra_own_DevY,
                           &kovra_own_main_data,  &kovra_own_callbackRec,
                           &kovra_own_internalreadFlag, &kovra_own_ackNakFlag};

namespace {

#if defined(__x86_64__)
constexpr unsigned kCopyRelocation = R_X86_64_COPY;
#elif defined(__aarch64__)
constexpr unsigned kCopyRelocation = R_AARCH64_COPY;
#elif defined(__i386__)
constexpr unsigned kCopyRelocation = R_386_COPY;
#elif defined(__arm__)
constexpr unsigned kCopyRelocation = R_ARM_COPY;
#else
constexpr unsigned kCopyRelocation = 0;  // unknown: never taken for a copy
#endif

#if __WORDSIZE == 64
inline unsigned relocation_type(ElfW(Xword) info) { return ELF64_R_TYPE(info); }
inline unsigned relocation_symbol(ElfW(Xword) info) { return ELF64_R_SYM(info); }
#else
inline unsigned relocation_type(ElfW(Word) info) { return ELF32_R_TYPE(info); }
inline unsigned relocation_symbol(ElfW(Word) info) { return ELF32_R_SYM(info); }
#endif

struct CopyScan {
    const char* name;
    bool copied = false;
};

template <class Relocation>
void scan_relocations(const Relocation* begin, std::size_t bytes, const ElfW(Sym)* symbols,
                      const char* strings, CopyScan& scan) {
    for (std::size_t i = 0; i < bytes / sizeof(Relocation); ++i) {
        if (relocation_type(begin[i].r_info) != kCopyRelocation) continue;
        const ElfW(Sym)& sym = symbols[relocation_symbol(begin[i].r_info)];
        if (std::strcmp(strings + sym.st_name, scan.name) == 0) scan.copied = true;
    }
}

// Looks only at the first object, which is the main program.
int scan_main_program(dl_phdr_info* info, std::size_t, void* data) {
    auto& scan = *static_cast<CopyScan*>(data);
    const ElfW(Dyn)* dynamic = nullptr;
    for (int i = 0; i < info->dlpi_phnum; ++i)
        if (info->dlpi_phdr[i].p_type == PT_DYNAMIC)
            dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
    if (dynamic == nullptr || kCopyRelocation == 0) return 1;
    // Some loaders relocate these entries in place, others leave offsets.
    const auto at = [info](ElfW(Addr) p) { return p < info->dlpi_addr ? p + info->dlpi_addr : p; };
    ElfW(Addr) rela = 0, rel = 0, symtab = 0, strtab = 0;
    std::size_t rela_size = 0, rel_size = 0;
    for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
        switch (d->d_tag) {
            case DT_RELA: rela = at(d->d_un.d_ptr); break;
            case DT_RELASZ: rela_size = d->d_un.d_val; break;
            case DT_REL: rel = at(d->d_un.d_ptr); break;
            case DT_RELSZ: rel_size = d->d_un.d_val; break;
            case DT_SYMTAB: symtab = at(d->d_un.d_ptr); break;
            case DT_STRTAB: strtab = at(d->d_un.d_ptr); break;
            default: break;
        }
    }
    if (symtab == 0 || strtab == 0) return 1;
    const auto* symbols = reinterpret_cast<const ElfW(Sym)*>(symtab);
    const auto* strings = reinterpret_cast<const char*>(strtab);
    if (rela != 0)
        scan_relocations(reinterpret_cast<const ElfW(Rela)*>(rela), rela_size, symbols, strings, scan);
    if (rel != 0)
        scan_relocations(reinterpret_cast<const ElfW(Rel)*>(rel), rel_size, symbols, strings, scan);
    return 1;
}

// The storage to use for the exported object `name` whose own storage is `own`.
template <class T>
T* choose(const char* name, T* own) {
    void* bound = dlsym(RTLD_DEFAULT, name);
    if (bound == nullptr || bound == static_cast<const volatile void*>(own)) return own;
    CopyScan scan{name};
    dl_iterate_phdr(scan_main_program, &scan);
    return scan.copied ? static_cast<T*>(bound) : own;
}

__attribute__((constructor)) void resolve_exported_objects() {
    g_exported.dev_x = choose("DevX", kovra_own_DevX);
    g_exported.dev_y = choose("DevY", kovra_own_DevY);
    g_exported.main_data = choose("main_data", &kovra_own_main_data);
    g_exported.callback = choose("callbackRec", &kovra_own_callbackRec);
    g_exported.internal_read_flag = choose("internalreadFlag", &kovra_own_internalreadFlag);
    g_exported.ack_nak = choose("ackNakFlag", &kovra_own_ackNakFlag);
}

}  // namespace
}  // namespace kovra
