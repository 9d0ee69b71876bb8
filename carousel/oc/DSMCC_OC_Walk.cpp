// DSMCC_OC_Walk.cpp - the one path walk of the layer, shared by object
// requests (which wait for what is missing) and the filesystem view (which
// does not): from a directory down the path, one component per level,
// through the bindings of the BIOP directories.
#include <cstring>

#include "carousel/oc/DSMCC_OC.h"
#include "carousel/oc/DSMCC_OC_internal.h"

// Copies the next path component (text up to "/" or the end, after leading
// "/" characters) into `component`; returns the rest after that "/", or null
// when the component ends the path. A component longer than 255 characters
// is marked by an empty `component` and `tooLong`, and matches no binding.
const char* DSMCCOC_NextPathComponent(const char* path, char* component, bool* tooLong) {
    while (*path == '/') ++path;
    const char* slash = std::strchr(path, '/');
    size_t n = slash ? static_cast<size_t>(slash - path) : std::strlen(path);
    *tooLong = n > 255;
    if (*tooLong) n = 0;
    std::memcpy(component, path, n);
    component[n] = 0;
    return slash ? slash + 1 : nullptr;
}

namespace {

// Finds the message of `a` in its module. Outcomes other than FOUND are left
// in `out` for the caller: the module is not announced (NEED_DII), holds no
// data (NEED_MODULE) or holds no message with that key (NOTFOUND).
const uint8_t* LocateObject(DSMCCOC_CAROUSEL* h, const OBJECTADDRESS& a, uint32_t timeout,
                            DSMCCOC_WALK* out, uint32_t* moduleIndex) {
    uint32_t i = DSMCCDC_FindModuleIndex(&h->dc, a.associationTag, a.moduleId);
    const DSMCCDC_MODULE* module = DSMCCDC_GetModule(&h->dc, i);
    if (!module) {
        out->address = a;
        out->timeout = timeout;
        out->outcome = DSMCCOC_WALK_NEED_DII;
        // The DII the IOR names is in and announces no such module: this
        // version never brings it (a new version of that DII may).
        if (DSMCCDC_HasDII(&h->dc, a.transactionId)) {
            out->outcome = DSMCCOC_WALK_NOTFOUND;
            out->watchDii = 1;
        }
        return nullptr;
    }
    const DSMCCDC_MODULE& m = *module;
    if (!m.data) {
        out->outcome = DSMCCOC_WALK_NEED_MODULE;
        out->moduleIndex = i;
        out->watchModuleId = a.moduleId;
        return nullptr;
    }
    const uint8_t* message = dsmccoc::IndexedMessage(m, a);
    if (!message) {
        // The module is in and the key is not in it: this version of the
        // carousel never holds the object.
        out->outcome = DSMCCOC_WALK_NOTFOUND;
        out->watchModuleId = a.moduleId;
        return nullptr;
    }
    *moduleIndex = i;
    return message;
}

// The directory the walk starts from: the service gateway comes with the
// mount, so until its module is in, the walk waits for that module (no DII is
// asked for here, the DSI did that); any other directory is located like an
// object. Null when it is not at hand (`out` says why).
const uint8_t* StartingDirectory(DSMCCOC_CAROUSEL* handle, const OBJECTADDRESS* directory,
                                 DSMCCOC_WALK* out, uint32_t* dirIndex) {
    OBJECTADDRESS dir = *directory;
    const uint8_t* dirMessage = nullptr;
    if (directory == &handle->oc.srgAddress) {
        uint32_t i = DSMCCDC_FindModuleIndex(&handle->dc, dir.associationTag, dir.moduleId);
        const DSMCCDC_MODULE* m = DSMCCDC_GetModule(&handle->dc, i);
        bool moduleHeld = m && m->data;
        if (moduleHeld) dirMessage = dsmccoc::IndexedMessage(*m, dir);
        if (!dirMessage) {
            out->outcome = moduleHeld ? DSMCCOC_WALK_NOTFOUND : DSMCCOC_WALK_NEED_MODULE;
            out->watchModuleId = dir.moduleId;
        } else {
            *dirIndex = i;
        }
    } else {
        dirMessage = LocateObject(handle, dir, 0, out, dirIndex);
    }
    return dirMessage;
}

// The next binding of `dirMessage` named `component`, from the index of its
// module when there is one, else by scanning from where `it` stands. Fills
// name and kind as DSMCCOC_BIOPDIR_Next does.
struct BindingSource {
    bool indexed = false;
    dsmccoc::NameIndexCursor cursor{};
    DSMCCOC_BINDING_ITER scan{};
};

bool NextNamed(BindingSource& source, const char* component, DSMCCOC_BINDING_ITER* it, char* name,
               uint32_t* kind) {
    if (source.indexed) {
        while (dsmccoc::NextIndexedBinding(&source.cursor, component, it)) {
            if (DSMCCOC_BIOPDIR_Next(it, name, kind, nullptr, nullptr, nullptr) &&
                std::strcmp(name, component) == 0) {
                return true;
            }
        }
        return false;
    }
    while (DSMCCOC_BIOPDIR_Next(&source.scan, name, kind, nullptr, nullptr, nullptr)) {
        if (std::strcmp(name, component) == 0) {
            *it = source.scan;
            return true;
        }
    }
    return false;
}

// One level of the walk: the first component of *path among the bindings of
// `dirMessage`, the message of directory *dir. Answers the message of the
// next directory, with *dir and *path moved on to it, or null when the walk
// ends here (`out` says how).
const uint8_t* WalkStep(DSMCCOC_CAROUSEL* handle, const uint8_t* dirMessage, uint32_t* dirIndex,
                        OBJECTADDRESS* dir, const char** path, DSMCCOC_WALK* out) {
    char component[256];
    char name[256];
    bool tooLong = false;
    const char* rest = DSMCCOC_NextPathComponent(*path, component, &tooLong);
    BindingSource source;
    if (const DSMCCDC_MODULE* m = DSMCCDC_GetModule(&handle->dc, *dirIndex)) {
        source.indexed = dsmccoc::IndexedBindings(*m, dirMessage, &source.cursor);
    }
    if (!source.indexed) DSMCCOC_BIOPDIR_Begin(dirMessage, &source.scan);
    DSMCCOC_BINDING_ITER it;
    uint32_t kind = 0, timeout = 0;
    OBJECTADDRESS a;
    // Names first: only the IOR of a binding that matches is parsed. A
    // component too long for any binding matches none.
    while (!tooLong && NextNamed(source, component, &it, name, &kind)) {
        if (!DSMCCOC_BIOPDIR_ParseIor(&it, &a, &timeout)) continue;
        bool isDirectory = kind == BIOP_KIND_SRG || kind == BIOP_KIND_DIR;
        bool isLeaf = kind == BIOP_KIND_FIL || kind == BIOP_KIND_STR || kind == BIOP_KIND_STE;
        if (!isDirectory && !(isLeaf && !rest)) continue;
        out->kind = kind;
        if (a.external) {
            out->outcome = DSMCCOC_WALK_EXTERNAL;
            out->address = a;
            return nullptr;
        }
        uint32_t index = DSMCCDC_NO_MODULE;
        const uint8_t* message = LocateObject(handle, a, timeout, out, &index);
        if (!message) return nullptr;  // `out` says why
        if (!rest) {
            out->outcome = DSMCCOC_WALK_FOUND;
            out->address = a;
            out->message = message;
            out->moduleIndex = index;
            out->watchModuleId = dir->moduleId;  // the directory that binds it
            return nullptr;
        }
        *dir = a;
        *dirIndex = index;
        *path = rest;
        return message;
    }
    // No binding by that name: the directory's own module is what a later
    // version may change.
    out->outcome = DSMCCOC_WALK_NOTFOUND;
    out->kind = 0;
    out->watchModuleId = dir->moduleId;
    return nullptr;
}

}  // namespace

// The walk from `directory` down the path, one component per level, as a
// loop (the depth is bounded by the path, but no stack is spent on it).
//
// Choices made here:
// - A binding whose IOR does not parse names no object; it is passed over
//   like a binding of unknown kind. So is a file, stream or stream-event
//   binding with more path after it.
// - A path step through a "dir" or "srg" binding whose address is external
//   (a Lite Options profile): the rest of the path lies in another carousel,
//   so the walk ends EXTERNAL with the binding's kind. Naming an external
//   object itself ends the same way.
// - A directory, like a file, is found only with its own message: a
//   directory whose module has no data yet is waited for, and one whose key
//   is not in its module does not exist.
void DSMCCOC_WalkPath(DSMCCOC_CAROUSEL* handle, const OBJECTADDRESS* directory, const char* path,
                      DSMCCOC_WALK_MODE mode, DSMCCOC_WALK* out) {
    std::memset(out, 0, sizeof(*out));
    out->outcome = DSMCCOC_WALK_NOTFOUND;
    out->moduleIndex = DSMCCDC_NO_MODULE;
    if (!handle || !directory || !path) return;
    OBJECTADDRESS dir = *directory;
    uint32_t dirIndex = DSMCCDC_NO_MODULE;
    const uint8_t* dirMessage = StartingDirectory(handle, directory, out, &dirIndex);
    while (dirMessage) dirMessage = WalkStep(handle, dirMessage, &dirIndex, &dir, &path, out);
    if (mode == DSMCCOC_WALK_NOWAIT &&
        (out->outcome == DSMCCOC_WALK_NEED_DII || out->outcome == DSMCCOC_WALK_NEED_MODULE)) {
        out->outcome = DSMCCOC_WALK_NOTFOUND;
    }
}
