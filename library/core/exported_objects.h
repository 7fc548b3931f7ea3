// Where the library keeps the objects it exports (see exported_objects.cpp):
// every use inside the library goes through these pointers, never through
// the exported names, which an application may define for itself.
#pragma once

#include "kovra.h"

namespace kovra {

struct ExportedObjects {
    char* dev_x;                        // DevX, 20 bytes
    char* dev_y;                        // DevY, 20 bytes
    interface_data** main_data;
    kovra_callback* callback;           // callbackRec
    int* internal_read_flag;            // internalreadFlag
    volatile unsigned char* ack_nak;    // ackNakFlag
};

extern ExportedObjects g_exported;

}  // namespace kovra
