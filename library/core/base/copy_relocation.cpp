// SPDX-License-Identifier: MIT
// Finding the main program's copy of an exported object: the ELF dynamic
// sections of the loaded objects, read in load order.
#include "base/copy_relocation.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstdint>
#include <cstring>

namespace kovra {
namespace {

// The copy relocation of each architecture. One missing here would never
// find the main program's copy, and the library would write storage that the
// program never reads; so an unknown architecture is a build error.
#if defined(__x86_64__)
constexpr unsigned kCopyRelocation = R_X86_64_COPY;  // also x32
#elif defined(__i386__)
constexpr unsigned kCopyRelocation = R_386_COPY;
#elif defined(__aarch64__) && defined(__ILP32__)
constexpr unsigned kCopyRelocation = R_AARCH64_P32_COPY;
#elif defined(__aarch64__)
constexpr unsigned kCopyRelocation = R_AARCH64_COPY;
#elif defined(__arm__)
constexpr unsigned kCopyRelocation = R_ARM_COPY;  // armel, armhf
#elif defined(__powerpc64__)
constexpr unsigned kCopyRelocation = R_PPC64_COPY;  // ppc64el, ppc64
#elif defined(__powerpc__)
constexpr unsigned kCopyRelocation = R_PPC_COPY;
#elif defined(__s390__)
constexpr unsigned kCopyRelocation = R_390_COPY;  // s390x
#elif defined(__riscv)
constexpr unsigned kCopyRelocation = R_RISCV_COPY;
#elif defined(__loongarch__)
constexpr unsigned kCopyRelocation = R_LARCH_COPY;
#elif defined(__mips__)
constexpr unsigned kCopyRelocation = R_MIPS_COPY;  // mipsel, mips64el
#else
#error "the copy relocation of this architecture is unknown: add it to copy_relocation.cpp"
#endif

#if defined(__mips__) && __WORDSIZE == 64
// MIPS64 splits r_info into a 32-bit symbol and four one-byte types, in the
// file's byte order: the symbol first, the (first) type in the last byte.
inline unsigned relocation_type(ElfW(Xword) info) {
    unsigned char bytes[sizeof info];
    std::memcpy(bytes, &info, sizeof info);
    return bytes[sizeof info - 1];
}
inline unsigned relocation_symbol(ElfW(Xword) info) {
    std::uint32_t symbol;
    std::memcpy(&symbol, &info, sizeof symbol);
    return symbol;
}
#elif __WORDSIZE == 64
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

}  // namespace

void* main_program_copy(const char* name, const void* own, std::size_t size) noexcept {
    void* bound = dlsym(RTLD_DEFAULT, name);
    if (bound == nullptr || bound == own) return nullptr;
    CopyScan scan{name};
    dl_iterate_phdr(scan_object, &scan);
    const bool copy_of_own = scan.copy == reinterpret_cast<ElfW(Addr)>(bound) &&
                             scan.source == reinterpret_cast<ElfW(Addr)>(own) &&
                             scan.copy_size == size && scan.source_size == size;
    return copy_of_own ? bound : nullptr;
}

}  // namespace kovra
