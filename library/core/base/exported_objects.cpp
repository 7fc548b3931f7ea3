// SPDX-License-Identifier: MIT
// The exported objects, and which storage the library itself uses for each.
//
// An application may define an object of the same name for its own use; the
// dynamic linker would then bind the library's references to it, and the
// library would write into the application's variable. So the library
// reaches its objects through hidden aliases of its own definitions, with
// one exception: when the main program merely uses the library's object
// through a copy relocation, that copy is the object everyone reads, and the
// library keeps it up to date by using it.
#include <cstring>

#include "base/copy_relocation.h"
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

// The storage to use for the exported object `name` whose own storage is
// `own`: the main program's copy only when it was made from `own` itself
// (not from another library's object of the same name, nor from another
// copy of this library) and has its size; otherwise `own`.
template <class T>
T* choose(const char* name, T* own, std::size_t size = sizeof(T)) {
    const void* own_address = const_cast<const void*>(static_cast<const volatile void*>(own));
    void* copy = main_program_copy(name, own_address, size);
    return copy != nullptr ? static_cast<T*>(copy) : own;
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
