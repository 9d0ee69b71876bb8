// ait.cpp - the application information table, read over the
// bounded cursor (ETSI TS 102 809 clause 5.3).
#include "analysis/ait.h"

#include <cstdio>

#include "common/ByteReader.h"
#include "host/ts_demux.h"

namespace dsmcc_analysis {

namespace {

// Descriptor tags of the AIT (TS 102 809 table 3).
constexpr uint8_t kApplicationDescriptor = 0x00;
// Each tag picks a reader in readAitSection. In the common loop only the transport descriptor is
// read; in an application's own loop all five tags are. A tag without a case is stepped over by
// its length.
constexpr uint8_t kApplicationNameDescriptor = 0x01;
constexpr uint8_t kTransportProtocolDescriptor = 0x02;
constexpr uint8_t kDvbJLocationDescriptor = 0x04;
constexpr uint8_t kSimpleApplicationLocationDescriptor = 0x15;

constexpr uint16_t kProtocolObjectCarousel = 0x0001;
constexpr uint16_t kProtocolHttp = 0x0003;

// Reads n bytes as a string. A null pointer from the cursor turns into an empty string, so the
// result alone can't tell a zero-length field from a cut one; callers look at ok() after the read
// before they rely on the value.
std::string bytesOf(ByteReader& r, size_t n) {
    const uint8_t* p = r.bytes(n);
    return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

// Two bytes are enough because dvbText passes single Latin-1 bytes, at most 0xFF; the two-byte
// form would hold up to 0x7FF. For example 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
void appendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// DVB text (EN 300 468 annex A) as UTF-8: a leading character-table byte is
// dropped; UTF-8 (0x15) is kept; every other table is shown as Latin-1,
// which is exact for its ASCII part. Control codes 0x80..0x9F are dropped.
std::string dvbText(const std::string& raw) {
    std::string body = raw;
    bool utf8 = false;
    if (!body.empty() && static_cast<unsigned char>(body[0]) < 0x20) {
        const unsigned char table = static_cast<unsigned char>(body[0]);
        utf8 = table == 0x15;
        // The selector 0x10 is followed by two more bytes that name the table and 0x1F by one,
        // hence 3, 2 or 1 bytes to drop. A string shorter than that simply becomes empty, since
        // erase stops at its end.
        body.erase(0, table == 0x10 ? 3 : table == 0x1F ? 2 : 1);
    }
    // UTF-8 has to leave before the loop below: there 0x80..0x9F are continuation bytes, and the
    // filter would tear characters apart.
    if (utf8) return body;
    std::string out;
    for (unsigned char c : body) {
        if (c >= 0x80 && c < 0xA0) continue;
        appendUtf8(out, c);
    }
    return out;
}

// The reader is taken by value, so the descriptor loop's cursor stays where it is whatever happens
// here. The bytes left after the priority are the transport labels, one each, and transportsOf
// later resolves them in this order.
void readApplicationDescriptor(ByteReader d, AitApplication& app) {
    const uint8_t application_profiles_length = d.u8();
    d.skip(application_profiles_length);  // profile (16 bits) and version (3 x 8) each
    const uint8_t flags = d.u8();
    // The top bit is the service-bound flag and bits 6..5 the visibility. A flags byte of 0xBF
    // gives serviceBound true and visibility (0xBF >> 5) & 3 = 1.
    app.serviceBound = (flags & 0x80) != 0;
    app.visibility = (flags >> 5) & 0x3;
    app.priority = d.u8();
    if (!d.ok()) return;
    while (d.remaining() > 0) app.transportLabels.push_back(d.u8());
}

// Each turn reads a three-byte language, a length and the name. An entry that is cut short is
// dropped, while the complete ones before it stay in app.names.
void readNameDescriptor(ByteReader d, AitApplication& app) {
    while (d.ok() && d.remaining() > 0) {
        const std::string language = bytesOf(d, 3);
        const uint8_t application_name_length = d.u8();
        const std::string name = bytesOf(d, application_name_length);
        if (!d.ok()) return;
        app.names.emplace_back(language, dvbText(name));
    }
}

// Fills t as far as the protocol is known. On false the caller throws t away, so a half-read
// transport never reaches an application. A protocol other than the two handled here still returns
// true with its id and label, and can therefore be matched by label and listed by name.
bool readTransportDescriptor(ByteReader d, AitTransport& t) {
    t.protocolId = d.u16();
    t.label = d.u8();
    if (!d.ok()) return false;
    if (t.protocolId == kProtocolObjectCarousel) {
        t.remote = (d.u8() & 0x80) != 0;
        // The three ids are present in the body only when the remote bit is set; otherwise
        // component_tag follows at once. A remote carousel thus takes 2 + 1 + 1 + 6 + 1 = 11 bytes
        // and a local one 5.
        if (t.remote) {
            t.originalNetworkId = d.u16();
            t.transportStreamId = d.u16();
            t.serviceId = d.u16();
        }
        const uint8_t component_tag = d.u8();
        // componentTag stays unset unless the byte was really there. aitCarouselUrl and aitJson
        // take its presence as the sign that a carousel can be named, since 0 is a possible tag
        // value.
        if (d.ok()) t.componentTag = component_tag;
    } else if (t.protocolId == kProtocolHttp) {
        // A list of URL bases in later versions of TS 102 809; the first
        // one with its extensions.
        const uint8_t URL_base_length = d.u8();
        t.urlBase = bytesOf(d, URL_base_length);
        const uint8_t URL_extension_count = d.u8();
        for (unsigned i = 0; d.ok() && i < URL_extension_count; ++i) {
            const uint8_t URL_extension_length = d.u8();
            std::string ext = bytesOf(d, URL_extension_length);
            if (d.ok()) t.urlExtensions.push_back(ext);
        }
    }
    return d.ok();
}

void readDvbJLocation(ByteReader d, AitApplication& app) {
    const uint8_t base_directory_length = d.u8();
    std::string base = bytesOf(d, base_directory_length);
    const uint8_t classpath_extension_length = d.u8();
    std::string classPath = bytesOf(d, classpath_extension_length);
    // Base directory and class path are held in locals until both length fields have proved good,
    // so a cut descriptor leaves app as it was. The initial class has no length of its own and
    // takes whatever remains.
    if (!d.ok()) return;
    app.baseDirectory = base;
    app.classPath = classPath;
    app.initialClass = bytesOf(d, d.remaining());
}

// A descriptor loop: tag, length, body (a body cut short ends the loop
// and fails the reader).
template <typename Visit>
void forEachDescriptor(ByteReader loop, ByteReader& outer, Visit visit) {
    while (loop.ok() && loop.remaining() > 0) {
        const uint8_t tag = loop.u8();
        const uint8_t length = loop.u8();
        ByteReader body = loop.sub(length);
        if (!loop.ok()) break;
        // The body goes to the visitor by value. A descriptor whose inner fields are too short for
        // its own length therefore spoils only itself, and the loop goes on with the next tag.
        visit(tag, body);
    }
    // Only a broken tag/length structure is passed outwards. readAitSection gives s as outer for
    // the common loop and the application loop for an application's descriptors, and rejects the
    // whole section when either has failed.
    if (!loop.ok()) outer.fail();
}

// The transports an application uses: those of its labels, its own
// descriptors before the table's common ones.
std::vector<AitTransport> transportsOf(const AitApplication& app,
                                       const std::vector<AitTransport>& own,
                                       const std::vector<AitTransport>& common) {
    // The application's own transports go first so that they win over common ones with the same
    // label. With labels {1, 2}, an own transport labelled 1 and common ones labelled 1 and 2, the
    // result is the own 1 and the common 2.
    std::vector<AitTransport> all = own;
    all.insert(all.end(), common.begin(), common.end());
    if (app.transportLabels.empty()) return all;
    std::vector<AitTransport> out;
    for (uint8_t label : app.transportLabels)
        for (const AitTransport& t : all)
            if (t.label == label) {
                out.push_back(t);
                // One transport per listed label: the first match ends the search. A label that
                // matches nothing adds no entry.
                break;
            }
    return out;
}

}  // namespace

const char* aitControlName(uint8_t code) {
    switch (code) {
        case kAitAutostart:
            return "AUTOSTART";
        case kAitPresent:
            return "PRESENT";
        case kAitDestroy:
            return "DESTROY";
        case kAitKill:
            return "KILL";
        case kAitPrefetch:
            return "PREFETCH";
        case kAitRemote:
            return "REMOTE";
        case kAitDisabled:
            return "DISABLED";
        case kAitPlaybackAutostart:
            return "PLAYBACK_AUTOSTART";
        default:
            return "unknown";
    }
}

const char* aitProtocolName(uint16_t protocolId) {
    switch (protocolId) {
        case kProtocolObjectCarousel:
            return "object carousel";
        // This protocol is only given a name; readTransportDescriptor reads nothing of its body
        // beyond the id and label.
        case 0x0002:
            return "IP via DVB multiprotocol encapsulation";
        case kProtocolHttp:
            return "HTTP";
        default:
            return "unknown";
    }
}

bool readAitSection(const uint8_t* data, size_t length, AitSectionHeader& header,
                    std::vector<AitApplication>& applications) {
    ByteReader r(data, length);
    const uint8_t table_id = r.u8();
    const uint16_t section_length = r.u16() & 0x0FFF;
    // The 9 is the fixed part after section_length: application_type (2), version (1), two section
    // numbers (2) and the two loop lengths (4). The 4 is the CRC_32, so 13 is the least that fits,
    // and subtracting 4 below can't go negative. Bytes after the section's end are tolerated and
    // ignored.
    if (!r.ok() || table_id != kAitTableId || section_length < 4 + 9 ||
        section_length > r.remaining())
        return false;
    // Everything after section_length up to the CRC_32.
    ByteReader s = r.sub(section_length - 4);
    // Header and applications are gathered in locals and copied to the caller only after the last
    // check, so on false both arguments are untouched.
    AitSectionHeader h;
    const uint16_t type = s.u16();
    // The top bit marks a test application and the other 15 bits are the type: 0x8010 reads as a
    // test application of type 0x0010.
    h.testApplication = (type & 0x8000) != 0;
    h.applicationType = type & 0x7FFF;
    const uint8_t version = s.u8();
    // The version sits in bits 5..1 above the current/next bit. A byte of 0xC7 gives version (0xC7
    // >> 1) & 0x1F = 3 and current true.
    h.version = (version >> 1) & 0x1F;
    h.current = (version & 0x01) != 0;
    h.sectionNumber = s.u8();
    h.lastSectionNumber = s.u8();
    const uint16_t common_descriptors_length = s.u16() & 0x0FFF;
    ByteReader common = s.sub(common_descriptors_length);
    std::vector<AitTransport> commonTransports;
    forEachDescriptor(common, s, [&](uint8_t tag, ByteReader body) {
        AitTransport t;
        if (tag == kTransportProtocolDescriptor && readTransportDescriptor(body, t))
            commonTransports.push_back(t);
    });
    const uint16_t application_loop_length = s.u16() & 0x0FFF;
    ByteReader loop = s.sub(application_loop_length);
    std::vector<AitApplication> apps;
    // s is tested along with loop because a damaged common descriptor loop marks s as failed; no
    // application is then read.
    while (s.ok() && loop.ok() && loop.remaining() > 0) {
        AitApplication app;
        app.organisationId = loop.u32();
        app.applicationId = loop.u16();
        app.controlCode = loop.u8();
        const uint16_t application_descriptors_loop_length = loop.u16() & 0x0FFF;
        ByteReader descriptors = loop.sub(application_descriptors_loop_length);
        if (!loop.ok()) break;
        std::vector<AitTransport> own;
        forEachDescriptor(descriptors, loop, [&](uint8_t tag, ByteReader body) {
            AitTransport t;
            switch (tag) {
                case kApplicationDescriptor:
                    readApplicationDescriptor(body, app);
                    break;
                case kApplicationNameDescriptor:
                    readNameDescriptor(body, app);
                    break;
                case kTransportProtocolDescriptor:
                    if (readTransportDescriptor(body, t)) own.push_back(t);
                    break;
                case kDvbJLocationDescriptor:
                    readDvbJLocation(body, app);
                    break;
                // The path fills the whole descriptor body and has no length field of its own.
                case kSimpleApplicationLocationDescriptor:
                    app.initialPath = bytesOf(body, body.remaining());
                    break;
                default:
                    break;
            }
        });
        // Labels are resolved only after the application's descriptor loop has ended, because the
        // descriptor with the labels and those with the transports may come in either order.
        app.transports = transportsOf(app, own, commonTransports);
        apps.push_back(app);
    }
    if (!s.ok() || !loop.ok()) return false;
    header = h;
    applications.insert(applications.end(), apps.begin(), apps.end());
    return true;
}

// Gathers the sections of one table per PID and application type, and publishes it in complete_
// when the last gap closes. Sections announced for later use (current false) and those numbered
// past the last section are ignored, which the count test below depends on.
void AitCollector::section(uint16_t pid, const uint8_t* data, size_t length) {
    AitSectionHeader h;
    std::vector<AitApplication> apps;
    if (!readAitSection(data, length, h, apps) || !h.current ||
        h.sectionNumber > h.lastSectionNumber)
        return;
    const Key key{pid, h.applicationType};
    Gathering& g = gathering_[key];
    // A first section, a new version or another last section number starts the gathering afresh,
    // so sections of two versions never mix. complete_ is left alone here: the previous table
    // stays available until the new one is whole.
    if (g.sections.empty() || g.version != h.version ||
        g.lastSectionNumber != h.lastSectionNumber) {
        g = Gathering();
        g.version = h.version;
        g.lastSectionNumber = h.lastSectionNumber;
    }
    g.testApplication = h.testApplication;
    // A repeated section replaces its earlier copy and doesn't raise the count.
    g.sections[h.sectionNumber] = apps;
    // Keys are distinct and none exceeds lastSectionNumber, so the count alone proves that there
    // is no gap: with a last number of 2, three entries can only be 0, 1 and 2. The sections are
    // kept afterwards, and a later repetition builds the table again.
    if (g.sections.size() != static_cast<size_t>(g.lastSectionNumber) + 1) return;
    AitTable table;
    table.pid = pid;
    table.applicationType = h.applicationType;
    table.testApplication = g.testApplication;
    table.version = g.version;
    // The map runs by section number, so applications come out in table order even when the
    // sections arrived in another.
    for (const auto& s : g.sections)
        table.applications.insert(table.applications.end(), s.second.begin(), s.second.end());
    complete_[key] = table;
}

std::vector<AitTable> AitCollector::tables() const {
    std::vector<AitTable> out;
    for (const auto& t : complete_) out.push_back(t.second);
    return out;
}

bool AitCollector::complete(const std::vector<uint16_t>& pids) const {
    for (uint16_t pid : pids) {
        // Type 0 is the smallest key of a PID, so lower_bound lands on its first table if there is
        // one. Any application type satisfies the PID; a second type on the same PID is not waited
        // for. An empty list counts as complete.
        auto it = complete_.lower_bound(Key{pid, 0});
        if (it == complete_.end() || it->first.first != pid) return false;
    }
    return true;
}

namespace {

// A demultiplexer that hands the sections of `pids` to `collector` (both
// outlive it).
dsmcc_host::TsDemux aitDemux(const std::vector<uint16_t>& pids, AitCollector& collector) {
    return dsmcc_host::TsDemux(
        [&pids](uint16_t pid) {
            for (uint16_t p : pids)
                if (p == pid) return true;
            return false;
        },
        [&collector](uint16_t pid, const uint8_t* s, size_t n) { collector.section(pid, s, n); });
}

}  // namespace

bool collectApplications(dsmcc_host::InputSource& input, const std::vector<uint16_t>& pids,
                         size_t maxBytes, dsmcc_host::Deadline deadline, bool putBack,
                         std::vector<AitTable>& out, std::string& error) {
    AitCollector collector;
    std::vector<uint8_t> kept;
    dsmcc_host::TsDemux demux = aitDemux(pids, collector);
    std::vector<uint8_t> buffer(dsmcc_host::kInputChunk);
    size_t read = 0;
    // Without PIDs there is nothing to wait for, so the input isn't read at all and the result is
    // an empty list and true.
    const dsmcc_host::PumpResult result =
        pids.empty() ? dsmcc_host::PumpResult::Stopped
                     : dsmcc_host::pump(input, buffer, deadline, [&](const uint8_t* d, size_t n) {
                           if (putBack) kept.insert(kept.end(), d, d + n);
                           demux.push(d, n);
                           read += n;
                           // Both conditions are tested after the chunk has been kept and pushed,
                           // so the last chunk may take the total past maxBytes.
                           return read < maxBytes && !collector.complete(pids);
                       });
    // The bytes go back before the error test, so the input gets them back after a failed read
    // too.
    if (putBack && !kept.empty()) input.unread(kept.data(), kept.size());
    if (result == dsmcc_host::PumpResult::Error) {
        error = input.error();
        return false;
    }
    // True means the input could be read, not that every PID was found: after a limit, the
    // deadline or the end of input, out holds just the tables completed so far.
    out = collector.tables();
    return true;
}

std::vector<AitTable> collectApplications(const uint8_t* data, size_t size,
                                          const std::vector<uint16_t>& pids) {
    AitCollector collector;
    dsmcc_host::TsDemux demux = aitDemux(pids, collector);
    // The whole buffer is pushed with no early stop, so when a version changes within it, the last
    // complete one is returned.
    demux.push(data, size);
    return collector.tables();
}

std::string aitCarouselUrl(const AitTransport& t, uint16_t onid, uint16_t tsid, uint16_t sid) {
    if (t.protocolId != kProtocolObjectCarousel || !t.componentTag) return "";
    char url[64];
    std::snprintf(url, sizeof url, "dvb://%x.%x.%x.%x/", t.remote ? t.originalNetworkId : onid,
                  t.remote ? t.transportStreamId : tsid, t.remote ? t.serviceId : sid,
                  *t.componentTag);
    return url;
}

namespace {

// A PID the map doesn't know gets service 0, which then also stands in the carousel URLs of its
// transports that aren't remote.
uint16_t serviceOfPid(const std::map<uint16_t, uint16_t>& serviceOf, uint16_t pid) {
    auto it = serviceOf.find(pid);
    return it == serviceOf.end() ? 0 : it->second;
}

}  // namespace

nlohmann::json aitJson(const std::vector<AitTable>& tables,
                       const std::map<uint16_t, uint16_t>& serviceOf, uint16_t onid,
                       uint16_t tsid) {
    nlohmann::json out = nlohmann::json::array();
    for (const AitTable& t : tables) {
        const uint16_t sid = serviceOfPid(serviceOf, t.pid);
        // The result is a flat list with the table's fields repeated in each application. A table
        // without applications leaves no trace here, whereas aitText still prints its heading
        // line.
        for (const AitApplication& a : t.applications) {
            nlohmann::json j;
            j["pid"] = t.pid;
            j["service_id"] = sid;
            j["application_type"] = t.applicationType;
            j["test_application"] = t.testApplication;
            j["ait_version"] = t.version;
            j["organisation_id"] = a.organisationId;
            j["application_id"] = a.applicationId;
            j["control_code"] = a.controlCode;
            j["control"] = aitControlName(a.controlCode);
            j["names"] = nlohmann::json::array();
            for (const auto& n : a.names)
                j["names"].push_back({{"language", n.first}, {"name", n.second}});
            j["priority"] = a.priority;
            j["visibility"] = a.visibility;
            j["service_bound"] = a.serviceBound;
            j["transports"] = nlohmann::json::array();
            for (const AitTransport& tr : a.transports) {
                nlohmann::json jt;
                jt["protocol_id"] = tr.protocolId;
                jt["protocol"] = aitProtocolName(tr.protocolId);
                jt["label"] = tr.label;
                if (tr.componentTag) {
                    jt["component_tag"] = *tr.componentTag;
                    jt["remote"] = tr.remote;
                    jt["carousel"] = aitCarouselUrl(tr, onid, tsid, sid);
                }
                if (tr.protocolId == kProtocolHttp) {
                    jt["url_base"] = tr.urlBase;
                    jt["url_extensions"] = tr.urlExtensions;
                }
                j["transports"].push_back(jt);
            }
            if (!a.initialPath.empty()) j["initial_path"] = a.initialPath;
            // A base directory alone is enough to write all three keys; the text form asks for an
            // initial class.
            if (!a.initialClass.empty() || !a.baseDirectory.empty()) {
                j["base_directory"] = a.baseDirectory;
                j["class_path"] = a.classPath;
                j["initial_class"] = a.initialClass;
            }
            out.push_back(j);
        }
    }
    return out;
}

std::string aitText(const std::vector<AitTable>& tables,
                    const std::map<uint16_t, uint16_t>& serviceOf, uint16_t onid, uint16_t tsid) {
    std::string out;
    // Only numbers and fixed words are formatted into this buffer. Names, URLs and paths, whose
    // length the stream decides, are appended to the string directly.
    char line[256];
    for (const AitTable& t : tables) {
        const uint16_t sid = serviceOfPid(serviceOf, t.pid);
        std::snprintf(line, sizeof line,
                      "AIT on PID 0x%04x (service 0x%04x): application_type 0x%04x%s, version %u\n",
                      t.pid, sid, t.applicationType, t.testApplication ? " (test)" : "", t.version);
        out += line;
        for (const AitApplication& a : t.applications) {
            std::snprintf(line, sizeof line, "  application 0x%08x.0x%04x %s", a.organisationId,
                          a.applicationId, aitControlName(a.controlCode));
            out += line;
            // Only the first name is shown; the JSON form lists them all with their languages.
            if (!a.names.empty()) out += " \"" + a.names.front().second + "\"";
            for (const AitTransport& tr : a.transports) {
                const std::string url = aitCarouselUrl(tr, onid, tsid, sid);
                out += std::string(", ") + aitProtocolName(tr.protocolId);
                if (!url.empty()) out += " " + url;
                if (!tr.urlBase.empty()) out += " " + tr.urlBase;
            }
            if (!a.initialPath.empty()) out += ", initial path " + a.initialPath;
            if (!a.initialClass.empty())
                out += ", base " + a.baseDirectory + ", initial class " + a.initialClass;
            out += "\n";
        }
    }
    return out;
}

}  // namespace dsmcc_analysis
