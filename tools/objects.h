// objects.h - carousel objects through the library's browser interface:
// open and wait for the outcome, kind, data, directory listings.
#ifndef DSMCC_TOOLS_OBJECTS_H
#define DSMCC_TOOLS_OBJECTS_H

#include <cstdint>
#include <string>
#include <vector>

#include "dsmcc/dsmcc.h"
#include "tools/session.h"

namespace dsmcc_tool {

constexpr unsigned long kKindSrg = DSMCC_KIND_SRG;
constexpr unsigned long kKindDir = DSMCC_KIND_DIR;
constexpr unsigned long kKindFil = DSMCC_KIND_FIL;
constexpr unsigned long kKindStr = DSMCC_KIND_STR;
constexpr unsigned long kKindSte = DSMCC_KIND_STE;

inline void* handleOf(uintptr_t n) { return reinterpret_cast<void*>(n); }

// Opens url and waits for its outcome: true when it arrived, false when the
// carousel has no such object; throws Failure when the run ends first.
bool openAndWait(Session& session, const std::string& url, void* handle);
// "; " and the modules the input did not wholly carry, or "".
std::string missingModulesText(const Session& session);
// Why the library answered url with "no such object": the service has no
// such component tag, a module was refused over the memory budget, or
// "no such object".
std::string notFoundReason(const Session& session, const std::string& url);
// The BIOP kind of an acquired object (DSMCC_KIND_*), 0 when unknown.
unsigned long kindOf(void* handle);
inline bool isDirectoryKind(unsigned long kind) { return kind == kKindDir || kind == kKindSrg; }
// Where an acquired object lies in its carousel (carouselId, moduleId and
// objectKey), as bytes to compare; false when the library cannot say.
bool objectIdentity(void* handle, std::string& id);
// The object's data (false when the library has none).
bool readData(void* handle, std::string& out);
// The names of a directory listing as the library joins them (",").
std::vector<std::string> splitListing(const std::string& listing);

}  // namespace dsmcc_tool

#endif  // DSMCC_TOOLS_OBJECTS_H
