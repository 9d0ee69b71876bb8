// DSMCC_OC_Bindings.cpp - the bindings of a BIOP directory or service gateway
// message (TR 101 202 table 4.10) one by one, a binding by index, and the
// message of an object address in its module.
#include <cstring>

#include "carousel/oc/DSMCC_OC.h"
#include "carousel/oc/DSMCC_OC_internal.h"
#include "common/ByteReader.h"

// Bindings are read through a cursor that points into the message itself, so the message must stay
// in place while the cursor is in use. Begin sets it just past the bindings count; each successful
// Next decodes one binding and moves on, and once the cursor is stopped Next returns false until
// Begin runs again. Next also records where the binding's IOR lies, so ParseIor can decode the
// address later. GetObject repeats this walk from the start for each index, while FindBIOPFromKey
// looks an address up in module data already held.
bool DSMCCOC_BIOPDIR_Begin(const uint8_t* directoryMessage, DSMCCOC_BINDING_ITER* it) {
    if (!directoryMessage || !it) return false;
    std::memset(it, 0, sizeof(*it));
    // Set before the checks, so after a failed parse Next refuses the cursor.
    it->stopped = 1;
    uint32_t n = BIOP_GetBlockLen(directoryMessage, 13);
    BIOPMESSAGE m;
    if (n == 0 || !BIOP_SplitMessage(directoryMessage, n, &m)) return false;
    ByteReader body(m.messageBody, m.messageBodyLength);
    uint16_t bindingsCount = body.u16();
    if (!body.ok()) return false;
    it->next = body.here();
    it->remaining = static_cast<uint32_t>(body.remaining());
    it->bindingsLeft = bindingsCount;
    it->stopped = 0;
    return true;
}

bool DSMCCOC_BIOPDIR_Next(DSMCCOC_BINDING_ITER* it, char* nameOut, uint32_t* kindOut,
                          OBJECTADDRESS* addressOut, uint32_t* timeoutOut, bool* iorParsedOut) {
    if (!it || it->stopped || !nameOut) return false;
    ByteReader r(it->next, it->remaining);
    // The previous binding's object info is skipped only now, so a binding whose object info is
    // cut short is still delivered and the walk ends on the following call.
    if (it->skipObjectInfo) {
        uint16_t objectInfoLength = r.u16();
        r.skip(objectInfoLength);
        it->skipObjectInfo = 0;
    }
    if (it->bindingsLeft == 0 || !r.ok()) {
        it->stopped = 1;
        return false;
    }
    uint8_t nameComponentsCount = r.u8();
    // A name of several components ends the whole walk, so the bindings after it are not returned
    // either.
    if (!r.ok() || nameComponentsCount != 1) {
        it->stopped = 1;
        return false;
    }
    uint8_t idLength = r.u8();
    const uint8_t* id = r.bytes(idLength);
    uint8_t kindLength = r.u8();
    const uint8_t* kindData = r.bytes(kindLength);
    r.skip(1);  // bindingType
    if (!r.ok()) {
        it->stopped = 1;
        return false;
    }
    // The kind is the first four bytes of kind_data; a shorter kind_data is
    // taken as if padded with zero bytes, so nothing past it is read.
    uint32_t kind = 0;
    // Bytes 64 69 72 (hex) with kindLength 3 give 0x64697200.
    for (uint32_t i = 0; i < 4; ++i) kind = (kind << 8) | (i < kindLength ? kindData[i] : 0);
    const uint8_t* ior = r.here();
    uint32_t iorRoom = static_cast<uint32_t>(r.remaining());
    int32_t iorLength = IOR_GetLength(ior, iorRoom);
    if (iorLength == IOR_NO_LENGTH || !r.skip(static_cast<uint32_t>(iorLength))) {
        it->stopped = 1;
        return false;
    }
    it->ior = ior;
    it->iorRoom = iorRoom;
    if (addressOut) {
        OBJECTADDRESS address;
        uint32_t timeout = 0;
        // A failed parse does not end the walk, because iorLength already tells where this
        // binding's IOR stops.
        const bool parsed = DSMCCOC_BIOPDIR_ParseIor(it, &address, &timeout);
        *addressOut = address;
        if (timeoutOut) *timeoutOut = timeout;
        if (iorParsedOut) *iorParsedOut = parsed;
    }
    // idLength can reach 255, so nameOut needs room for 256 bytes with the terminating zero.
    std::memcpy(nameOut, id, idLength);
    nameOut[idLength] = 0;
    if (kindOut) *kindOut = kind;
    it->next = r.here();
    it->remaining = static_cast<uint32_t>(r.remaining());
    it->bindingsLeft--;
    it->skipObjectInfo = 1;
    return true;
}

bool DSMCCOC_BIOPDIR_ParseIor(const DSMCCOC_BINDING_ITER* it, OBJECTADDRESS* addressOut,
                              uint32_t* timeoutOut) {
    // ior is null between Begin and the first successful Next.
    if (!it || !it->ior || !addressOut) return false;
    std::memset(addressOut, 0, sizeof(*addressOut));
    uint32_t timeout = 0;
    const bool parsed = IOR_ParseProfileBody(it->ior, it->iorRoom, nullptr, addressOut, &timeout);
    if (timeoutOut) *timeoutOut = timeout;
    return parsed;
}

bool DSMCCOC_BIOPDIR_GetObject(const uint8_t* directoryMessage, uint32_t /*length*/, uint32_t index,
                               char* nameOut, uint32_t* kindOut, OBJECTADDRESS* addressOut,
                               uint32_t* timeoutOut) {
    DSMCCOC_BINDING_ITER it;
    if (!nameOut || !addressOut || !DSMCCOC_BIOPDIR_Begin(directoryMessage, &it)) return false;
    char name[256];
    uint32_t kind = 0, timeout = 0;
    OBJECTADDRESS address;
    for (uint32_t i = 0;; ++i) {
        // An index past the last binding ends here, with the caller's outputs untouched.
        if (!DSMCCOC_BIOPDIR_Next(&it, name, &kind, &address, &timeout, nullptr)) return false;
        if (i == index) {
            // Copies all 256 bytes however short the name is, so nameOut must be that large.
            std::memcpy(nameOut, name, sizeof(name));
            if (kindOut) *kindOut = kind;
            *addressOut = address;
            if (timeoutOut) *timeoutOut = timeout;
            return true;
        }
    }
}

const uint8_t* DSMCCOC_FindBIOPFromKey(DSMCCOC_CAROUSEL* handle, const OBJECTADDRESS* address) {
    if (!handle || !address) return nullptr;
    uint32_t i = DSMCCDC_FindModuleIndex(&handle->dc, address->associationTag, address->moduleId);
    const DSMCCDC_MODULE* m = DSMCCDC_GetModule(&handle->dc, i);
    if (!m || !m->data) return nullptr;
    return dsmccoc::IndexedMessage(*m, *address);
}
