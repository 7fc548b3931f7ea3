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

#include <cstdint>
#include <cstring>

#include "base/exported_objects.h"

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
const ExportedObjects g_own_exported{kovra_own_DevX,        kovra_own_DevY,
                                     &kovra_own_main_data,  &kovra_own_callbackRec,
                                     &kovra_own_internalreadFlag, &kovra_own_ackNakFlag};

void mirror_alias_paths() noexcept {
    // Under the alias lock; the copies are read by the application only.
    if (g_exported.dev_x != g_own_exported.dev_x)
        std::memcpy(g_own_exported.dev_x, g_exported.dev_x, sizeof kovra_own_DevX);
    if (g_exported.dev_y != g_own_exported.dev_y)
        std::memcpy(g_own_exported.dev_y, g_exported.dev_y, sizeof kovra_own_DevY);
}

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

// The parts of an object's dynamic section that the scan reads.
struct DynamicInfo {
    const ElfW(Sym)* symbols = nullptr;
    const char* strings = nullptr;
    const ElfW(Rela)* rela = nullptr;
    std::size_t rela_size = 0;
    const ElfW(Rel)* rel = nullptr;
    std::size_t rel_size = 0;
    const std::uint32_t* gnu_hash = nullptr;
    const std::uint32_t* sysv_hash = nullptr;
};

bool read_dynamic(const dl_phdr_info* info, DynamicInfo& out) {
    const ElfW(Dyn)* dynamic = nullptr;
    for (int i = 0; i < info->dlpi_phnum; ++i)
        if (info->dlpi_phdr[i].p_type == PT_DYNAMIC)
            dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
    if (dynamic == nullptr) return false;
    // Some loaders relocate these entries in place, others leave offsets.
    const auto at = [info](ElfW(Addr) p) { return p < info->dlpi_addr ? p + info->dlpi_addr : p; };
    for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
        switch (d->d_tag) {
            case DT_SYMTAB: out.symbols = reinterpret_cast<const ElfW(Sym)*>(at(d->d_un.d_ptr)); break;
            case DT_STRTAB: out.strings = reinterpret_cast<const char*>(at(d->d_un.d_ptr)); break;
            case DT_RELA: out.rela = reinterpret_cast<const ElfW(Rela)*>(at(d->d_un.d_ptr)); break;
            case DT_RELASZ: out.rela_size = d->d_un.d_val; break;
            case DT_REL: out.rel = reinterpret_cast<const ElfW(Rel)*>(at(d->d_un.d_ptr)); break;
            case DT_RELSZ: out.rel_size = d->d_un.d_val; break;
            case DT_GNU_HASH: out.gnu_hash = reinterpret_cast<const std::uint32_t*>(at(d->d_un.d_ptr)); break;
            case DT_HASH: out.sysv_hash = reinterpret_cast<const std::uint32_t*>(at(d->d_un.d_ptr)); break;
            default: break;
        }
    }
    return out.symbols != nullptr && out.strings != nullptr;
}

// ELF32_ST_BIND reads st_info of either class (the 64-bit macro is the same).
bool defines(const DynamicInfo& dyn, const ElfW(Sym)& sym, const char* name) {
    return sym.st_shndx != SHN_UNDEF && sym.st_value != 0 &&
           (ELF32_ST_BIND(sym.st_info) == STB_GLOBAL || ELF32_ST_BIND(sym.st_info) == STB_WEAK) &&
           std::strcmp(dyn.strings + sym.st_name, name) == 0;
}

// The object's own definition of `name` from its hash table, or null.
const ElfW(Sym)* find_definition(const DynamicInfo& dyn, const char* name) {
    if (dyn.gnu_hash != nullptr) {
        const std::uint32_t buckets = dyn.gnu_hash[0], first = dyn.gnu_hash[1];
        const std::uint32_t bloom_words = dyn.gnu_hash[2];
        if (buckets == 0) return nullptr;
        const auto* bucket = dyn.gnu_hash + 4 + bloom_words * (sizeof(ElfW(Addr)) / 4);
        const std::uint32_t* chain = bucket + buckets;
        std::uint32_t h = 5381;
        for (const char* c = name; *c != '\0'; ++c) h = h * 33 + static_cast<unsigned char>(*c);
        for (std::uint32_t i = bucket[h % buckets]; i >= first && i != 0; ++i) {
            const std::uint32_t entry = chain[i - first];
            if ((entry | 1) == (h | 1) && defines(dyn, dyn.symbols[i], name)) return &dyn.symbols[i];
            if (entry & 1) break;
        }
        return nullptr;
    }
    if (dyn.sysv_hash != nullptr) {
        const std::uint32_t buckets = dyn.sysv_hash[0];
        if (buckets == 0) return nullptr;
        const std::uint32_t* bucket = dyn.sysv_hash + 2;
        const std::uint32_t* chain = bucket + buckets;
        std::uint32_t h = 0;
        for (const char* c = name; *c != '\0'; ++c) {
            h = (h << 4) + static_cast<unsigned char>(*c);
            const std::uint32_t g = h & 0xf0000000u;
            if (g != 0) h ^= g >> 24;
            h &= ~g;
        }
        for (std::uint32_t i = bucket[h % buckets]; i != STN_UNDEF; i = chain[i])
            if (defines(dyn, dyn.symbols[i], name)) return &dyn.symbols[i];
    }
    return nullptr;
}

// What the scan of the loaded objects found for one name.
struct CopyScan {
    const char* name;
    int objects_seen = 0;
    // The main program's copy relocation of `name`, if any.
    ElfW(Addr) copy = 0;
    std::size_t copy_size = 0;
    // The definition the copy was made from: the first object after the main
    // program, in load order, that defines the name.
    ElfW(Addr) source = 0;
    std::size_t source_size = 0;
};

template <class Relocation>
void find_copy(const Relocation* begin, std::size_t bytes, const DynamicInfo& dyn,
               ElfW(Addr) base, CopyScan& scan) {
    for (std::size_t i = 0; i < bytes / sizeof(Relocation); ++i) {
        if (relocation_type(begin[i].r_info) != kCopyRelocation) continue;
        const ElfW(Sym)& sym = dyn.symbols[relocation_symbol(begin[i].r_info)];
        if (std::strcmp(dyn.strings + sym.st_name, scan.name) != 0) continue;
        scan.copy = base + begin[i].r_offset;
        scan.copy_size = sym.st_size;
    }
}

// Called for each loaded object in load order; the first is the main
// program. Copy relocations are resolved in that order, skipping the main
// program, before anything is loaded at run time.
int scan_object(dl_phdr_info* info, std::size_t, void* data) {
    auto& scan = *static_cast<CopyScan*>(data);
    DynamicInfo dyn;
    const bool main_program = scan.objects_seen++ == 0;
    if (!read_dynamic(info, dyn)) return main_program ? 1 : 0;
    if (main_program) {
        if (kCopyRelocation == 0) return 1;
        if (dyn.rela != nullptr) find_copy(dyn.rela, dyn.rela_size, dyn, info->dlpi_addr, scan);
        if (dyn.rel != nullptr) find_copy(dyn.rel, dyn.rel_size, dyn, info->dlpi_addr, scan);
        return scan.copy == 0 ? 1 : 0;
    }
    const ElfW(Sym)* definition = find_definition(dyn, scan.name);
    if (definition == nullptr) return 0;
    scan.source = info->dlpi_addr + definition->st_value;
    scan.source_size = definition->st_size;
    return 1;
}

// The storage to use for the exported object `name` whose own storage is
// `own`: the main program's copy only when it was made from `own` itself
// (not from another library's object of the same name, nor from another
// copy of this library) and has its size; otherwise `own`.
template <class T>
T* choose(const char* name, T* own, std::size_t size = sizeof(T)) {
    void* bound = dlsym(RTLD_DEFAULT, name);
    if (bound == nullptr || bound == static_cast<const volatile void*>(own)) return own;
    CopyScan scan{name};
    dl_iterate_phdr(scan_object, &scan);
    const auto own_address = reinterpret_cast<ElfW(Addr)>(own);
    const bool copy_of_own = scan.copy == reinterpret_cast<ElfW(Addr)>(bound) &&
                             scan.source == own_address && scan.copy_size == size &&
                             scan.source_size == size;
    return copy_of_own ? static_cast<T*>(bound) : own;
}

__attribute__((constructor)) void resolve_exported_objects() {
    g_exported.dev_x = choose("DevX", kovra_own_DevX, sizeof kovra_own_DevX);
    g_exported.dev_y = choose("DevY", kovra_own_DevY, sizeof kovra_own_DevY);
    g_exported.main_data = choose("main_data", &kovra_own_main_data);
    g_exported.callback = choose("callbackRec", &kovra_own_callbackRec);
    g_exported.internal_read_flag = choose("internalreadFlag", &kovra_own_internalreadFlag);
    g_exported.ack_nak = choose("ackNakFlag", &kovra_own_ackNakFlag);
}

}  // namespace
}  // namespace kovra
