// urls.h - dvb:// URLs as the tool takes them from the command line, and the
// carousel a run starts from.
#ifndef DSMCC_TOOLS_URLS_H
#define DSMCC_TOOLS_URLS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tools/session.h"

namespace dsmcc_tool {

// The library answers requests for object paths of at most this many bytes
// and cuts a longer one (it would name another object).
constexpr size_t kMaxObjectPath = 255;

// A dvb://onid.tsid.sid.tag/path URL (scheme in any case, four fields of
// hexadecimal digits): anything else throws UsageError. Answers the URL as
// the library is asked for it: "dvb://a.b.c.d" is the root "dvb://a.b.c.d/",
// and "dir/" is "dir".
std::string checkUrl(const std::string& url);
// checkUrl, and an object path the library can look up.
std::string checkObjectUrl(const std::string& url);
// The length of the object path of a URL that checkUrl accepted.
size_t objectPathLength(const std::string& url);
// Service id of a dvb:// URL (the third number), for the made-up service.
uint16_t serviceIdOfUrl(const std::string& url);
// Component tag of a dvb:// URL (the fourth number).
uint8_t tagOfUrl(const std::string& url);

// FILE opened once (a path, "-" or udp://ADDRESS:PORT): o.input, opened
// now when it is not yet; throws Failure when it cannot be.
std::shared_ptr<dsmcc_host::InputSource> openInputOnce(CommonOptions& o);

// What must be known before playback starts (the player may reach the end of
// a small file within a millisecond): the default URL (the root of the
// file's first object carousel), and for --pid the component tag and
// carousel id from the first DSI on that PID.
void prepare(CommonOptions& o, std::string& url);
// url, or with --pid the made-up service's root once its DSI was seen.
std::string urlOrDefault(Session& session, const std::string& url);

}  // namespace dsmcc_tool

#endif  // DSMCC_TOOLS_URLS_H
