// SPDX-License-Identifier: MIT
// The port list of the C interface: the listing of port/port_list, with C
// strings that live as long as the list.
#include <new>
#include <vector>

#include "base/last_error.h"
#include "kovra.h"
#include "port/port_list.h"

// Turns the C++ port listing into a list that C callers walk by index. KOVRA_ListarPortas moves
// the ports in first, then makes one record per port whose text fields point into that port's
// strings, so the ports must not change afterwards. Counting and lookup read only the records, and
// every pointer handed out ends with KOVRA_LiberarPortas.
struct KOVRA_ListaPortas {
    std::vector<kovra::ListedPort> ports;  // owns the strings
    std::vector<KOVRA_Porta> records;      // point into `ports`
};

namespace {

int kind_code(kovra::PortKind kind) noexcept {
    switch (kind) {
        case kovra::PortKind::uart: return KOVRA_PORTA_UART;
        case kovra::PortKind::usb: return KOVRA_PORTA_USB;
        case kovra::PortKind::acm: return KOVRA_PORTA_ACM;
        // Leaves the switch for the shared return below, which also covers a value outside the
        // enumerators.
        case kovra::PortKind::other: break;
    }
    return KOVRA_PORTA_OUTRA;
}

}  // namespace

extern "C" KOVRA_API KOVRA_ListaPortas* KOVRA_ListarPortas(void) {
    kovra::ErrnoScope errno_scope;
    try {
        auto ports = kovra::list_ports(kovra::system_root());
        // Null means the listing failed; a listing with no ports still gives a list, whose count
        // is 0.
        if (!ports) return nullptr;
        auto* list = new KOVRA_ListaPortas{std::move(*ports), {}};
        list->records.reserve(list->ports.size());
        // By reference: a copy would die with each pass and leave the record's c_str() pointers
        // dangling.
        for (const auto& p : list->ports) {
            list->records.push_back(KOVRA_Porta{sizeof(KOVRA_Porta), p.device.c_str(),
                                                p.stable_name.c_str(), p.com_name.c_str(),
                                                kind_code(p.kind), p.vendor_id, p.product_id,
                                                p.manufacturer.c_str(), p.product.c_str(),
                                                p.serial_number.c_str(), p.description.c_str()});
        }
        return list;
    } catch (...) {
        kovra::fail(ENOMEM, "listing the serial ports: out of memory");
        return nullptr;
    }
}

extern "C" KOVRA_API int KOVRA_ContarPortas(const KOVRA_ListaPortas* list) {
    return list == nullptr ? 0 : static_cast<int>(list->records.size());
}

extern "C" KOVRA_API const KOVRA_Porta* KOVRA_ObterPorta(const KOVRA_ListaPortas* list, int index) {
    kovra::ErrnoScope errno_scope;
    if (list == nullptr) return kovra::fail_with<const KOVRA_Porta*>(nullptr, EINVAL, "KOVRA_ObterPorta: null list");
    // With 3 ports, indexes 0 to 2 pass and 3 is refused; the sign is tested before the cast to an
    // unsigned type.
    if (index < 0 || static_cast<size_t>(index) >= list->records.size()) {
        kovra::fail(EINVAL, "KOVRA_ObterPorta: index %d out of range (the list holds %zu ports)", index,
                    list->records.size());
        return nullptr;
    }
    return &list->records[static_cast<size_t>(index)];
}

extern "C" KOVRA_API void KOVRA_LiberarPortas(KOVRA_ListaPortas* list) { delete list; }
