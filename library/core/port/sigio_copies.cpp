// SPDX-License-Identifier: MIT
#include "port/sigio_copies.h"

#include <link.h>

#include <cstring>

namespace kovra {
namespace {

constexpr std::uint64_t kMagic = 0x6b6f7672615f696fULL;  // "kovra_io"
constexpr std::uint32_t kNoteType = 0x4b56;
constexpr char kNoteName[] = "kovra";  // name and type as in the asm below

}  // namespace
}  // namespace kovra

extern "C" {
// Constant-initialised: right before any constructor runs.
__attribute__((visibility("hidden"))) kovra::SigioCopy kovra_sigio_copy{
    kovra::kMagic, nullptr, {0}, {false}, {}};
}

// The note that leads another copy from this object to kovra_sigio_copy: its
// descriptor holds the record's offset from the descriptor itself, fixed at
// link time, so it needs no relocation when the object is loaded.
#if __SIZEOF_POINTER__ == 8
#define KOVRA_NOTE_OFFSET ".8byte kovra_sigio_copy - .\n"
#else
#define KOVRA_NOTE_OFFSET ".4byte kovra_sigio_copy - .\n.4byte 0\n"
#endif
asm(".pushsection .note.kovra.sigio,\"a\",%note\n"
    ".balign 4\n"
    ".4byte 6\n"       // name size, "kovra" and its NUL
    ".4byte 8\n"       // descriptor size
    ".4byte 0x4b56\n"  // type
    ".asciz \"kovra\"\n"
    ".balign 4\n" KOVRA_NOTE_OFFSET ".popsection\n");

namespace kovra {

SigioCopy& this_copy() noexcept { return kovra_sigio_copy; }

namespace {

struct Search {
    ElfW(Addr) handler;
    const SigioCopy* found;
};

const SigioCopy* record_in_notes(const dl_phdr_info* info, const ElfW(Phdr)& note) {
    const auto* at = reinterpret_cast<const unsigned char*>(info->dlpi_addr + note.p_vaddr);
    const unsigned char* const end = at + note.p_memsz;
    const std::size_t align = note.p_align == 8 ? 8 : 4;
    const auto up = [align](std::size_t n) { return (n + align - 1) & ~(align - 1); };
    while (end - at >= 12) {
        std::uint32_t name_size, desc_size, type;
        std::memcpy(&name_size, at, 4);
        std::memcpy(&desc_size, at + 4, 4);
        std::memcpy(&type, at + 8, 4);
        const unsigned char* name = at + 12;
        const unsigned char* desc = name + up(name_size);
        if (desc > end || desc + up(desc_size) > end) break;
        if (type == kNoteType && name_size == sizeof kNoteName && desc_size == 8 &&
            std::memcmp(name, kNoteName, sizeof kNoteName) == 0) {
            std::intptr_t offset = 0;
            std::memcpy(&offset, desc, sizeof offset);
            return reinterpret_cast<const SigioCopy*>(desc + offset);
        }
        at = desc + up(desc_size);
    }
    return nullptr;
}

int search_object(dl_phdr_info* info, std::size_t, void* data) {
    auto& search = *static_cast<Search*>(data);
    bool holds = false;
    for (int i = 0; i < info->dlpi_phnum && !holds; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        const ElfW(Addr) start = info->dlpi_addr + ph.p_vaddr;
        holds = ph.p_type == PT_LOAD && search.handler >= start && search.handler - start < ph.p_memsz;
    }
    if (!holds) return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type != PT_NOTE) continue;
        const SigioCopy* copy = record_in_notes(info, info->dlpi_phdr[i]);
        if (copy != nullptr && copy->magic == kMagic &&
            reinterpret_cast<ElfW(Addr)>(copy->action) == search.handler)
            search.found = copy;
    }
    return 1;  // the object that holds the handler: no other one can
}

}  // namespace

const SigioCopy* copy_owning(const void* handler) noexcept {
    if (handler == nullptr) return nullptr;
    Search search{reinterpret_cast<ElfW(Addr)>(handler), nullptr};
    dl_iterate_phdr(search_object, &search);
    return search.found;
}

}  // namespace kovra
