// Handle and section intake: whole-section test, dispatch by table and
// message type, malformed headers, DSI storage and the one-layer start.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "carousel/dc/DSMCC_DC.h"
#include "carousel/dc/DSMCC_DC_internal.h"
#include "carousel/dc/DSMCC_DSI.h"
#include "tests/dc/dc_test_support.h"

namespace dw = dsmcc_writer;
using dctest::Bytes;
using dctest::Carousel;

namespace {

// A one-layer DII (identification 0) announcing one 10-byte module.
dw::Dii OneLayerDii() {
    dw::Dii dii;
    // Only the low bits matter to the one-layer start: the tests below change them and the top bit
    // of this value.
    dii.transactionId = 0x80000000;
    dii.downloadId = 7;
    dii.blockSize = 64;
    dii.modules = {{1, 10, 0, {}}};
    return dii;
}

// One parser call, held as copies. hadPrevious is kept apart from previous because an empty vector
// could not tell a null pointer from a previous block of zero bytes.
struct DsiCall {
    Bytes data;
    bool hadPrevious;
    Bytes previous;
};
// RecordDsi is a plain function that ignores its context argument, so it finds the running test's
// vector here. It does not check for null: a RecordDsiInto must exist before the first DSI with
// private data is dropped.
std::vector<DsiCall>* g_dsiCalls = nullptr;

// Points RecordDsi at a test's vector for the guard's lifetime (so an
// ASSERT that ends the test leaves no pointer to a dead vector behind).
class RecordDsiInto {
  public:
    explicit RecordDsiInto(std::vector<DsiCall>* calls) { g_dsiCalls = calls; }
    // Sets null rather than the pointer held before, so two guards must not be nested.
    ~RecordDsiInto() { g_dsiCalls = nullptr; }
    // A copy would clear the pointer when destroyed, while the first guard is still in use.
    RecordDsiInto(const RecordDsiInto&) = delete;
    RecordDsiInto& operator=(const RecordDsiInto&) = delete;
};

// Returns 1 where the default debug output returns 0, so the return value alone shows which
// function was called.
int LoudPrint(const char*, ...) { return 1; }

bool RecordDsi(void*, const uint8_t* data, uint32_t length, const uint8_t* previous,
               uint32_t previousLength) {
    g_dsiCalls->push_back({Bytes(data, data + length), previous != nullptr,
                           previous ? Bytes(previous, previous + previousLength) : Bytes()});
    return true;
}

Bytes DsiWith(uint32_t transactionId, const std::string& privateData) {
    dw::Dsi dsi;
    dsi.transactionId = transactionId;
    dsi.privateData = dw::toBytes(privateData);
    return dw::dsiSection(dsi);
}

}  // namespace

TEST(Intake, OneLayerDiiStartsTheCarouselWithoutADsi) {
    Carousel c;
    c.drop(dw::diiSection(OneLayerDii()));
    ASSERT_EQ(c.h->diiCount, 1u);
    EXPECT_NE(c.h->diiTable[0].section, nullptr);
    ASSERT_EQ(c.h->moduleCount, 1u);
    // The module is already in the table, yet the state still waits for a DSI: a one-layer DII
    // does not advance it further.
    EXPECT_EQ(c.h->state, static_cast<uint32_t>(DSMCCDCDL_WAITFORDSI));
    ASSERT_EQ(c.rec.diis.size(), 1u);
    EXPECT_EQ(c.rec.diis[0].transactionId, 0x80000000u);
}

TEST(Intake, OneLayerStartNeedsIdentificationZeroOrOne) {
    // 0x80000001 sets bit 0 and 0x00000000 clears the top bit. Both are still taken, so neither
    // bit decides the matter; 0x00000002 below sets bit 1 and is refused.
    for (uint32_t transactionId : {0x80000001u, 0x00000000u}) {
        Carousel c;
        dw::Dii dii = OneLayerDii();
        dii.transactionId = transactionId;
        c.drop(dw::diiSection(dii));
        EXPECT_EQ(c.h->diiCount, 1u) << std::hex << transactionId;
    }
    Carousel c;
    dw::Dii dii = OneLayerDii();
    dii.transactionId = 0x00000002;
    c.drop(dw::diiSection(dii));
    EXPECT_EQ(c.h->diiCount, 0u);
    EXPECT_EQ(c.h->moduleCount, 0u);
    EXPECT_TRUE(c.rec.diis.empty());
}

TEST(Intake, UnrequestedDiiIsIgnoredWithoutOneLayer) {
    Carousel c;
    c.h->allowOneLayer = 0;
    c.drop(dw::diiSection(OneLayerDii()));
    EXPECT_EQ(c.h->diiCount, 0u);
    EXPECT_TRUE(c.rec.diis.empty());
}

// Every variant must leave the handle as it was, except that a whole
// section moves NODATA to WAITFORDSI.
TEST(Intake, MalformedOrMisplacedSectionsAreDropped) {
    const dw::Dii dii = OneLayerDii();
    // The lambdas below capture dii and good by reference, so both must stay in scope until the
    // loop has run.
    const Bytes good = dw::diiSection(dii);
    struct Case {
        const char* name;
        std::function<Bytes()> make;
        bool whole;  // length matches section_length + 3
    };
    const std::vector<Case> cases = {
        {"one byte more",
         [&] {
             Bytes s = good;
             s.push_back(0);
             return s;
         },
         false},
        {"one byte less", [&] { return Bytes(good.begin(), good.end() - 1); }, false},
        {"three bytes", [&] { return Bytes(good.begin(), good.begin() + 3); }, false},
        {"empty", [] { return Bytes(); }, false},
        {"header cut short (section_length 10)",
         [&] {
             // A section_length of 10 plus 3 gives the 13 bytes kept here, so the section counts
             // as whole. They hold the 8-byte section header and only 5 of the 12 bytes of the
             // message header.
             dw::SectionOverrides o;
             o.section_length = 10;
             Bytes s = dw::diiSection(dii, {}, o);
             s.resize(13);
             return s;
         },
         true},
        {"protocolDiscriminator 0x12",
         [&] {
             dw::HeaderOptions h;
             h.protocolDiscriminator = 0x12;
             return dw::diiSection(dii, h);
         },
         true},
        {"DII in table 0x3C",
         [&] {
             // The message is still a DII; only the table differs. Dispatch has to check both, and
             // the loop also checks that this section is not counted as a DDB.
             dw::SectionOverrides o;
             o.table_id = 0x3C;
             return dw::diiSection(dii, {}, o);
         },
         true},
        {"DII in table 0x3D",
         [&] {
             dw::SectionOverrides o;
             o.table_id = 0x3D;
             return dw::diiSection(dii, {}, o);
         },
         true},
        {"messageId 0x1001 in 0x3B",
         [&] {
             // Table 0x3B carries the DSI (0x1006) and the DII (0x1002); 0x1001 is neither.
             dw::HeaderOptions h;
             h.messageId = 0x1001;
             return dw::diiSection(dii, h);
         },
         true},
        {"adaptationLength above messageLength",
         [&] {
             dw::HeaderOptions h;
             h.adaptationLength = 255;
             return dw::diiSection(dii, h);
         },
         true},
        {"messageLength past the section",
         [&] {
             dw::HeaderOptions h;
             h.messageLength = 0x0FFF;
             return dw::diiSection(dii, h);
         },
         true},
        {"messageLength running into the CRC_32",
         [&] {
             dw::HeaderOptions h;
             // One byte more than the body ends on the first byte of the CRC_32. That byte is
             // inside the section, so a check against the full section length would pass; the
             // limit has to leave out the last 4 bytes.
             h.messageLength = static_cast<uint16_t>(dw::diiBody(dii).size() + 1);
             return dw::diiSection(dii, h);
         },
         true},
    };
    for (const Case& k : cases) {
        // A new handle for each case, so that the state starts at NODATA and shows whether this
        // section moved it.
        Carousel c;
        Bytes s = k.make();
        c.drop(s);
        EXPECT_EQ(c.h->state,
                  static_cast<uint32_t>(k.whole ? DSMCCDCDL_WAITFORDSI : DSMCCDCDL_NODATA))
            << k.name;
        EXPECT_EQ(c.h->diiCount, 0u) << k.name;
        EXPECT_EQ(c.h->moduleCount, 0u) << k.name;
        EXPECT_EQ(c.h->ddbSectionCount, 0u) << k.name;
        // The handle still takes the good section afterwards.
        c.drop(good);
        // Fails if the bad section left anything behind that blocks a later DII.
        EXPECT_EQ(c.h->moduleCount, 1u) << k.name;
    }
}

TEST(Intake, DdbInTable0x3BIsNotCounted) {
    Carousel c;
    dw::Ddb ddb;
    dw::SectionOverrides o;
    o.table_id = 0x3B;
    // The two DDBs differ only in table_id, so a count of 1 means that the first was left out. No
    // DII came before them: a DDB is counted even when its module is not in the table.
    c.drop(dw::ddbSection(ddb, {}, o));
    c.drop(dw::ddbSection(ddb));
    EXPECT_EQ(c.h->ddbSectionCount, 1u);
}

TEST(Intake, DsiIsStoredOnceAndEachNewVersionSeesThePreviousPrivateData) {
    std::vector<DsiCall> calls;
    const RecordDsiInto recording(&calls);
    Carousel c;
    c.h->dsiInfoParser = RecordDsi;
    const Bytes v0 = DsiWith(0x80000000, "first");
    c.drop(v0);
    // The same transactionId again: no second parser call.
    c.drop(v0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].data, dw::toBytes("first"));
    EXPECT_FALSE(calls[0].hadPrevious);
    EXPECT_EQ(c.h->dsiTransactionId, 0x80000000u);
    // The whole section is stored, headers and CRC_32 included, not just the private data.
    EXPECT_EQ(Bytes(c.h->dsiSection, c.h->dsiSection + c.h->dsiSectionLength), v0);

    c.drop(DsiWith(0x80010000, "second"));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].data, dw::toBytes("second"));
    EXPECT_TRUE(calls[1].hadPrevious);
    EXPECT_EQ(calls[1].previous, dw::toBytes("first"));

    // No private data: stored, but the parser is not called.
    c.drop(DsiWith(0x80020000, ""));
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_EQ(c.h->dsiTransactionId, 0x80020000u);
    // The next one has no previous private data to compare with.
    c.drop(DsiWith(0x80030000, "third"));
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_FALSE(calls[2].hadPrevious);
}

TEST(Intake, FailedDsiCopyStoresNothingAndTheNextDsiIsNew) {
    std::vector<DsiCall> calls;
    const RecordDsiInto recording(&calls);
    Carousel c;
    c.h->dsiInfoParser = RecordDsi;
    c.drop(DsiWith(0x80000000, "first"));
    // Armed only after the first DSI is stored, because it makes the next allocation through the
    // counting allocator fail.
    dctest::ResetAlloc(1);  // the copy of the next DSI
    const Bytes v1 = DsiWith(0x80010000, "second");
    c.drop(v1);
    dctest::ResetAlloc();
    EXPECT_EQ(c.h->dsiSection, nullptr);
    // The new transactionId is kept although no section is stored. The id alone therefore cannot
    // mark the repeat below as already known, or the DSI would never be stored.
    EXPECT_EQ(c.h->dsiTransactionId, 0x80010000u);
    EXPECT_EQ(calls.size(), 1u);
    c.drop(v1);
    ASSERT_EQ(calls.size(), 2u);
    // The failed copy had already cost the handle "first", so there is nothing to pass as
    // previous.
    EXPECT_FALSE(calls[1].hadPrevious);
}

// The default debug output is the library's log at debug level: silent
// without a sink, and what a sink set for that level gets.
TEST(Intake, DebugPrintFuncNullRestoresTheLogDefault) {
    Carousel c;
    EXPECT_EQ(c.h->debugPrintFunc, &DSMCCDC_LogDebugPrint);
    DSMCCDC_DEBUG_PRINT_FUNC loud = LoudPrint;
    DSMCCDC_SetDebugPrintFunc(c.h, loud);
    EXPECT_EQ(c.h->debugPrintFunc("x"), 1);
    DSMCCDC_SetDebugPrintFunc(c.h, nullptr);
    EXPECT_EQ(c.h->debugPrintFunc, &DSMCCDC_LogDebugPrint);
    std::string got;
    // The lambda captures nothing, so it converts to a plain function pointer; the string reaches
    // it through the context argument.
    auto sink = [](void* context, int level, const char* message) {
        *static_cast<std::string*>(context) += std::to_string(level) + ":" + message + "|";
    };
    EXPECT_EQ(c.h->debugPrintFunc("%d\r\n", 5), 0);  // no sink: nothing
    DSMCCDC_SetLogSink(sink, &got, DSMCCDC_LOG_INFO);
    EXPECT_EQ(c.h->debugPrintFunc("%d\r\n", 6), 0);  // not at this level
    DSMCCDC_SetLogSink(sink, &got, DSMCCDC_LOG_DEBUG);
    EXPECT_EQ(c.h->debugPrintFunc("%d\tx\r\n", 7), 0);
    // The sink holds a pointer to the local string, so it has to be removed before the test ends.
    DSMCCDC_SetLogSink(nullptr, nullptr, DSMCCDC_LOG_DEBUG);
    EXPECT_EQ(c.h->debugPrintFunc("%d", 8), 0);
    // Only the call with 7 arrived, at level 4: the tab became a question mark and the line end
    // was dropped.
    EXPECT_EQ(got, "4:7?x|");
    DSMCCDC_SetDebugPrintFunc(nullptr, loud);  // no handle: nothing happens
}

TEST(Intake, NullHandleAndNullSectionAreHarmless) {
    Bytes s = dw::diiSection(OneLayerDii());
    DSMCCDC_DropSection(nullptr, s.data(), static_cast<uint16_t>(s.size()));
    DSMCCDC_StopDownload(nullptr);
    Carousel c;
    DSMCCDC_DropSection(c.h, nullptr, 0);
    // A null section is refused even with a length that claims 100 bytes, and it does not count as
    // a whole section, so the state stays NODATA.
    DSMCCDC_DropSection(c.h, nullptr, 100);
    EXPECT_EQ(c.h->state, static_cast<uint32_t>(DSMCCDCDL_NODATA));
}

TEST(Intake, StartWithDefaultAllocatorsAndStopReleaseEverything) {
    DSMCCDC_HANDLE* h = DSMCCDC_StartDownload(0xFFFFFFFFu, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    // Without a context set by the caller, the hooks get the handle itself.
    EXPECT_EQ(h->hookContext, h);
    Bytes dii = dw::diiSection(OneLayerDii());
    DSMCCDC_DropSection(h, dii.data(), static_cast<uint16_t>(dii.size()));
    EXPECT_EQ(h->moduleCount, 1u);
    DSMCCDC_StopDownload(h);  // the sanitizer run checks that nothing leaks
}

TEST(Intake, FailedHandleAllocationGivesNull) {
    dctest::ResetAlloc(1);
    EXPECT_EQ(DSMCCDC_StartDownload(1, dctest::CountingAlloc, dctest::CountingFree), nullptr);
    // The failure setting is shared by all tests, so it is reset here for those that follow.
    dctest::ResetAlloc();
}

TEST(Intake, StopReportsEveryModuleOnceAndReleasesAllMemory) {
    // The counter is shared between tests, so memory is compared with this starting value rather
    // than with zero.
    const long before = dctest::g_alloc.live;
    {
        Carousel c;
        dw::Dii dii = OneLayerDii();
        // With 1-byte blocks, module 2 has 1000 blocks and needs 125 bytes of map at one bit each,
        // while module 1 needs 2 bytes for its 10.
        dii.blockSize = 1;
        dii.modules = {{1, 10, 0, {}}, {2, 1000, 0, {}}, {3, 0, 0, {}}};  // module 2: own map
        c.drop(dw::diiSection(dii));
        ASSERT_EQ(c.h->moduleCount, 3u);
        // Empties the handle but leaves the record itself allocated, which is why c.h can still be
        // read and stopped again below.
        DSMCCDC_StopDownload2(c.h);
        EXPECT_EQ(c.rec.removed, (std::vector<uint16_t>{1, 2, 3}));
        EXPECT_EQ(c.h->moduleCount, 0u);
        EXPECT_EQ(c.h->diiCount, 0u);
        EXPECT_EQ(dctest::g_alloc.live, before + 1);  // the record itself
        DSMCCDC_StopDownload2(c.h);                   // a second stop finds nothing
        EXPECT_EQ(c.rec.removed.size(), 3u);
    }
    // Checked outside the inner block, because the record is released only when the Carousel is
    // destroyed.
    EXPECT_EQ(dctest::g_alloc.live, before);
}
