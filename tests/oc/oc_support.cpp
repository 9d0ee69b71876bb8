// oc_support.cpp - see oc_support.h.
#include "tests/oc/oc_support.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

using namespace dsmcc_writer;

namespace octest {

namespace {
std::mutex g_mutex;  // not recursive: a second take by one thread would hang
thread_local bool t_holding = false;
LockStats g_stats;
}  // namespace

LockStats& Lock() { return g_stats; }
void ResetLock() { g_stats = LockStats(); }

uint32_t g_tick = 0;
uint32_t FakeClock() { return g_tick; }

std::string g_debugOutput;
int CaptureDebug(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    g_debugOutput += buffer;
    return n;
}

// The request-list lock handed to the handle, standing in for the
// carousel manager's.
void LockRequestList(void* /*context*/) {
    using namespace octest;
    if (t_holding) {
        ++g_stats.recursiveAttempts;
        ADD_FAILURE() << "request-list lock taken twice by one thread";
        return;
    }
    g_mutex.lock();
    t_holding = true;
    g_stats.held = true;
    ++g_stats.acquisitions;
}

void UnlockRequestList(void* /*context*/) {
    using namespace octest;
    if (!t_holding) {
        ADD_FAILURE() << "request-list lock released without being held";
        return;
    }
    t_holding = false;
    g_stats.held = false;
    g_mutex.unlock();
}

Carousel::Carousel(uint32_t carouselId, uint32_t downloadAll, DSMCCDC_ALLOC_FUNC alloc,
                   DSMCCDC_FREE_FUNC free, bool withClock) {
    h_ = DSMCCOC_StartDownload(carouselId, downloadAll, alloc, free);
    if (h_) {
        DSMCCOC_SetCallbacks(h_, this, StateNotify, StreamRequest, ObjectNotify,
                             withClock ? FakeClock : nullptr);
        DSMCCOC_SetRequestListLock(h_, nullptr, LockRequestList, UnlockRequestList);
    }
}

Carousel::~Carousel() { Stop(); }

void Carousel::Stop() {
    if (h_) DSMCCOC_StopDownload(h_);
    h_ = nullptr;
}

void Carousel::Feed(const Bytes& section) {
    DSMCCDC_DropSection(dc(), section.data(), static_cast<uint16_t>(section.size()));
}
void Carousel::Feed(const std::vector<Bytes>& sections) {
    for (const Bytes& s : sections) Feed(s);
}

std::vector<Report> Carousel::Request(const std::string& path, void* key, uint32_t allowCached) {
    reports.clear();
    EXPECT_EQ(1, DSMCCOC_RequestObject(h_, path.c_str(), key, allowCached));
    return TakeReports();
}

std::vector<Report> Carousel::TakeReports() {
    std::vector<Report> r;
    r.swap(reports);
    return r;
}

const DSMCCDC_MODULE* Carousel::Module(uint16_t moduleId) const {
    uint32_t i = DSMCCDC_FindModuleIndex(&h_->dc, 0, moduleId);
    return i == DSMCCDC_NO_MODULE ? nullptr : &h_->dc.moduleTable[i];
}

size_t Carousel::RequestCount() const {
    size_t n = 0;
    for (DSMCCOC_REQUEST* r = h_->oc.requestList; r; r = r->next) ++n;
    return n;
}

void Carousel::StateNotify(void* ctx, DSMCCOCDL_STATE state) {
    EXPECT_FALSE(Lock().held) << "stateNotifyFunc runs without the request-list lock";
    static_cast<Carousel*>(ctx)->states.push_back(state);
}

int Carousel::StreamRequest(void* ctx, uint16_t tag) {
    static_cast<Carousel*>(ctx)->streamRequests.push_back(tag);
    return 1;
}

void Carousel::ObjectNotify(void* ctx, void* key, DSMCCOCDL_OBJSTATE state,
                            const unsigned char* data, unsigned long length, unsigned long kind) {
    EXPECT_TRUE(Lock().held) << "objectStateNotifyFunc runs with the request-list lock";
    auto* c = static_cast<Carousel*>(ctx);
    Report r{key,    state, data ? Bytes(data, data + length) : Bytes(), data == nullptr,
             length, kind};
    c->reports.push_back(r);
    if (c->onReport) c->onReport(*c, r);
}

// --- assembling ----------------------------------------------------------------

std::vector<Bytes> Assembled::cycle() const {
    std::vector<Bytes> out{dsi};
    for (const auto& d : dii) out.push_back(d.second);
    for (const auto& m : ddbs) out.insert(out.end(), m.second.begin(), m.second.end());
    return out;
}

Bytes Key(uint32_t k) {
    Bytes b;
    put32(b, k);
    return b;
}

Bytes Ior(uint32_t kind, uint16_t moduleId, const Bytes& key, uint32_t diiTid, uint32_t timeout) {
    return biopIor(kind, kCarouselId, moduleId, key, kTag, diiTid, timeout);
}

Binding Bind(const std::string& name, uint32_t kind, uint16_t moduleId, uint32_t key,
             uint32_t diiTid) {
    Binding b;
    b.name = name;
    b.kind = kind;
    b.bindingType = (kind == kKindDir || kind == kKindSrg) ? 0x02 : 0x01;
    b.ior = Ior(kind, moduleId, Key(key), diiTid);
    return b;
}

Bytes Cat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& p : parts) putBytes(out, p);
    return out;
}

std::vector<ModuleDef> GatewayAndFile(const std::string& name, const std::string& content,
                                      uint32_t fileDii) {
    ModuleDef root;
    root.moduleId = 1;
    root.payload = directoryMessage(Key(1), {Bind(name, kKindFil, 2, 2, fileDii)}, true);
    ModuleDef leaf;
    leaf.moduleId = 2;
    leaf.diiTransactionId = fileDii;
    leaf.payload = fileMessage(Key(2), toBytes(content));
    return {root, leaf};
}

Assembled Assemble(const std::vector<ModuleDef>& modules, uint16_t srgModule, const Bytes& srgKey,
                   uint32_t carouselId, uint16_t blockSize) {
    Assembled a;
    Dsi dsi;
    dsi.privateData = serviceGatewayInfo(
        biopIor(kKindSrg, carouselId, srgModule, srgKey, kTag, kDii1, 0xFFFFFFFF));
    a.dsi = dsiSection(dsi);
    std::map<uint32_t, Dii> diis;
    for (const ModuleDef& m : modules) {
        uint32_t tid = m.diiTransactionId ? m.diiTransactionId : kDii1;
        Dii& d = diis[tid];
        d.transactionId = tid;
        d.downloadId = kDownloadId;
        d.blockSize = blockSize;
        DiiModule dm;
        dm.moduleId = m.moduleId;
        dm.moduleSize = static_cast<uint32_t>(m.payload.size());
        dm.moduleVersion = m.version;
        if (m.moduleInfo.empty()) {
            BiopModuleInfo info;
            Tap t;
            t.id = 0;
            t.use = kBiopObjectUse;
            t.association_tag = kTag;
            info.taps.push_back(t);
            dm.moduleInfo = biopModuleInfo(info);
        } else {
            dm.moduleInfo = m.moduleInfo;
        }
        d.modules.push_back(dm);
        a.ddbs[m.moduleId] =
            moduleDdbSections(kDownloadId, m.moduleId, m.version, m.payload, blockSize);
    }
    for (const auto& d : diis) a.dii[d.first] = diiSection(d.second);
    return a;
}

std::vector<Bytes> DdbsOf(const ObjectCarousel& oc, uint16_t moduleId) {
    std::vector<Bytes> out;
    for (const Bytes& s : oc.sections.ddb) {
        if (s.size() > 4 && ((s[3] << 8) | s[4]) == moduleId) out.push_back(s);
    }
    return out;
}

TwoVersions TwoVersionCarousel() {
    TwoVersions v;
    v.first = buildObjectCarousel(directory("", {file("a.txt", "A")}), CarouselOptions());
    v.second = buildObjectCarousel(directory("", {file("a.txt", "A"), file("b.txt", "B")}),
                                   CarouselOptions(), &v.first);
    return v;
}

LiteOptionsProfile Elsewhere() {
    LiteOptionsProfile w;
    w.carouselId = 0x99;
    w.transport_stream_id = 0x0102;
    w.original_network_id = 0x0304;
    w.service_id = 0x0506;
    return w;
}

void OcFixture::SetUp() {
    ResetLock();
    g_tick = 0;
    g_debugOutput.clear();
}

void OcFixture::TearDown() {
    EXPECT_EQ(0u, Lock().recursiveAttempts);
    EXPECT_FALSE(Lock().held);
}

}  // namespace octest
