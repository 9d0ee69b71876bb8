// oc_support.h - fixtures of the object-carousel tests: the request-list
// lock (counting, non-recursive, a test failure when one thread takes it
// twice), a fake clock, recording callbacks, and carousels assembled from
// hand-made BIOP modules with the writer's building blocks.
#ifndef DSMCC_TESTS_OC_SUPPORT_H
#define DSMCC_TESTS_OC_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "carousel/dc/DSMCC_DC_internal.h"
#include "carousel/oc/DSMCC_OC.h"
#include "carousel/oc/DSMCC_OC_internal.h"
#include "writer/dsmcc_writer.h"

namespace octest {

using dsmcc_writer::Bytes;

// --- the request-list lock ---------------------------------------------------
struct LockStats {
    unsigned acquisitions = 0;
    unsigned recursiveAttempts = 0;  // a thread asked for the lock it held
    bool held = false;
};
LockStats& Lock();
void ResetLock();

// --- clock and debug output ----------------------------------------------------
extern uint32_t g_tick;
uint32_t FakeClock();
extern std::string g_debugOutput;
int CaptureDebug(const char* format, ...);

// --- one recorded object report ----------------------------------------------
struct Report {
    void* key;
    DSMCCOCDL_OBJSTATE state;
    Bytes data;
    bool dataNull;
    unsigned long length;
    unsigned long kind;
};

// A handle with recording callbacks. Sections go in through Feed.
class Carousel {
  public:
    explicit Carousel(uint32_t carouselId = 0xFFFFFFFFu, uint32_t downloadAll = 1,
                      DSMCCDC_ALLOC_FUNC alloc = nullptr, DSMCCDC_FREE_FUNC free = nullptr,
                      bool withClock = true);
    ~Carousel();
    Carousel(const Carousel&) = delete;
    Carousel& operator=(const Carousel&) = delete;

    void Feed(const Bytes& section);
    void Feed(const std::vector<Bytes>& sections);
    DSMCCOC_CAROUSEL* h() const { return h_; }
    DSMCCDC_HANDLE* dc() const { return DSMCCOC_GetDataCarouselHandle(h_); }
    void Stop();  // stops now (the destructor then does nothing)

    uint32_t state() const { return h_->oc.ocState; }
    // Requests an object and returns the reports it produced at once.
    std::vector<Report> Request(const std::string& path, void* key, uint32_t allowCached = 1);
    std::vector<Report> TakeReports();
    const DSMCCDC_MODULE* Module(uint16_t moduleId) const;
    size_t RequestCount() const;

    std::vector<uint32_t> states;          // every state notification
    std::vector<uint16_t> streamRequests;  // association tags asked for
    std::vector<Report> reports;
    // Called inside objectStateNotifyFunc after the report is recorded.
    void (*onReport)(Carousel& c, const Report& r) = nullptr;
    void* userData = nullptr;

  private:
    static void StateNotify(void* ctx, DSMCCOCDL_STATE state);
    static int StreamRequest(void* ctx, uint16_t tag);
    static void ObjectNotify(void* ctx, void* key, DSMCCOCDL_OBJSTATE state,
                             const unsigned char* data, unsigned long length, unsigned long kind);
    DSMCCOC_CAROUSEL* h_;
};

// --- carousels made of hand-built modules --------------------------------------
struct ModuleDef {
    uint16_t moduleId = 1;
    uint8_t version = 0;
    Bytes payload;                  // the BIOP message chain
    uint32_t diiTransactionId = 0;  // 0: the first DII
    Bytes moduleInfo;               // empty: a BIOP::ModuleInfo with one tap
};
struct Assembled {
    Bytes dsi;
    std::map<uint32_t, Bytes> dii;                // by transactionId
    std::map<uint16_t, std::vector<Bytes>> ddbs;  // by moduleId
    std::vector<Bytes> cycle() const;             // DSI, DIIs, DDBs
};
constexpr uint32_t kCarouselId = 1;
constexpr uint32_t kDownloadId = 1;
constexpr uint16_t kTag = 0x0001;
constexpr uint32_t kDii1 = 0x80000002;
constexpr uint32_t kDii2 = 0x80000004;
// The carousel whose service gateway is `srgKey` in module `srgModule`.
Assembled Assemble(const std::vector<ModuleDef>& modules, uint16_t srgModule, const Bytes& srgKey,
                   uint32_t carouselId = kCarouselId, uint16_t blockSize = 512);
// Two hand-made modules: the service gateway (module 1, key 1) binds `name`
// to the file (module 2, key 2, announced in the DII `fileDii`) that holds
// `content`. A test may still change either, a moduleInfo say, before
// Assemble(modules, 1, Key(1)).
std::vector<ModuleDef> GatewayAndFile(const std::string& name, const std::string& content,
                                      uint32_t fileDii = kDii1);
// An IOR of this carousel for an object of `kind`.
Bytes Ior(uint32_t kind, uint16_t moduleId, const Bytes& key, uint32_t diiTid = kDii1,
          uint32_t timeout = 0xFFFFFFFF);
Bytes Key(uint32_t k);  // a 4-byte object key
dsmcc_writer::Binding Bind(const std::string& name, uint32_t kind, uint16_t moduleId, uint32_t key,
                           uint32_t diiTid = kDii1);
Bytes Cat(const std::vector<Bytes>& parts);

// --- writer-built carousels ------------------------------------------------------
// The DDB sections of one module of a built carousel.
std::vector<Bytes> DdbsOf(const dsmcc_writer::ObjectCarousel& oc, uint16_t moduleId);
// One carousel in two versions: "a.txt" alone, then "b.txt" beside it. The
// second is built on the first, so its DII announces the changed module
// with a new version.
struct TwoVersions {
    dsmcc_writer::ObjectCarousel first, second;
};
TwoVersions TwoVersionCarousel();
// The address of another carousel (0x99 on 0x0304.0x0102.0x0506), for
// external objects.
dsmcc_writer::LiteOptionsProfile Elsewhere();

// --- fixture -----------------------------------------------------------------------
// A fresh lock record, clock at 0 and no debug output at the start; at the
// end the lock was never taken twice by one thread and is not held.
class OcFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
};

}  // namespace octest

#endif  // DSMCC_TESTS_OC_SUPPORT_H
