// biop_test.cpp - the BIOP, IOR and BIOP::ModuleInfo parsers, on messages
// built with the writer. Truncated and malformed inputs are copied into
// buffers of exactly their size, so a read past them shows under ASan.
#include "carousel/oc/BIOP.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "carousel/oc/DSMCC_OC.h"
#include "tests/oc/oc_support.h"
#include "writer/dsmcc_writer.h"

using namespace dsmcc_writer;
using octest::Key;

namespace {

// A heap copy of the first n bytes, so that ASan sees its end.
struct Exact {
    explicit Exact(const Bytes& b, size_t n) : data(new uint8_t[n ? n : 1]), size(n) {
        if (n) std::memcpy(data, b.data(), n);
    }
    ~Exact() { delete[] data; }
    Exact(const Exact&) = delete;
    Exact& operator=(const Exact&) = delete;
    uint8_t* data;
    uint32_t size;
};

OBJECTADDRESS Filled() {
    OBJECTADDRESS a;
    std::memset(&a, 0xAB, sizeof(a));
    return a;
}

Bytes IorWithTaps(const Bytes& key, std::vector<Tap> taps) {
    BiopProfile p;
    p.carouselId = 0x11223344;
    p.moduleId = 0x0102;
    p.objectKey = key;
    p.taps = std::move(taps);
    return ior(kKindFil, {biopProfile(p)});
}

LiteOptionsProfile Where() {
    LiteOptionsProfile w;
    w.carouselId = 0x0000002A;
    w.transport_stream_id = 0x1111;
    w.original_network_id = 0x2222;
    w.service_id = 0x3333;
    w.path = {{"other", "dir"}, {"x.txt", "fil"}};
    return w;
}

}  // namespace

TEST(IorParse, BiopProfileGivesTheObjectLocationAndFirstTap) {
    Bytes key = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    Bytes i = IorWithTaps(key, {deliveryParaTap(0x0B0C, 0x80000006, 5000000),
                                deliveryParaTap(0x0999, 0x80000008, 7)});
    Exact e(i, i.size());
    EXPECT_EQ(static_cast<int32_t>(i.size()), IOR_GetLength(e.data, e.size));
    OBJECTADDRESS a = Filled();
    uint32_t typeId = 0, timeout = 0;
    ASSERT_EQ(1, IOR_ParseProfileBody(e.data, e.size, &typeId, &a, &timeout));
    EXPECT_EQ(kKindFil, typeId);
    EXPECT_EQ(0, a.external);
    EXPECT_EQ(0x11223344u, a.carouselId);
    EXPECT_EQ(0x0102, a.moduleId);
    EXPECT_EQ(6u, a.objectKeyLength);
    EXPECT_EQ(0x03040506u, a.objectKey);  // a longer key keeps its last four bytes
    EXPECT_EQ(0x0B0C, a.associationTag);
    EXPECT_EQ(0x80000006u, a.transactionId);
    EXPECT_EQ(5000000u, timeout);
    EXPECT_EQ(0xABAB, a.serviceId);  // the other profile's fields are left alone

    Bytes empty = IorWithTaps({}, {deliveryParaTap(1, 2, 3)});
    ASSERT_EQ(1, IOR_ParseProfileBody(empty.data(), static_cast<uint32_t>(empty.size()), nullptr,
                                      &a, &timeout));
    EXPECT_EQ(0u, a.objectKeyLength);
    EXPECT_EQ(0u, a.objectKey);
}

TEST(IorParse, LiteOptionsProfileFirstIsExternalAndLaterProfilesAreIgnored) {
    BiopProfile p;
    p.moduleId = 9;
    p.objectKey = Key(7);
    p.taps = {deliveryParaTap(5, 6, 7)};
    Bytes i = ior(kKindDir, {liteOptionsProfile(Where()), biopProfile(p)});
    Exact e(i, i.size());
    EXPECT_EQ(static_cast<int32_t>(i.size()), IOR_GetLength(e.data, e.size));
    OBJECTADDRESS a = Filled();
    uint32_t timeout = 0x5A5A5A5A;
    ASSERT_EQ(1, IOR_ParseProfileBody(e.data, e.size, nullptr, &a, &timeout));
    EXPECT_EQ(1, a.external);
    EXPECT_EQ(0x2Au, a.carouselId);
    EXPECT_EQ(0x1111, a.transportStreamId);
    EXPECT_EQ(0x2222, a.originalNetworkId);
    EXPECT_EQ(0x3333, a.serviceId);
    EXPECT_EQ(0xABAB, a.moduleId);    // BIOP fields keep what the record held
    EXPECT_EQ(0x5A5A5A5Au, timeout);  // not written for a Lite Options profile
}

// Malformed IORs: each fails in the function(s) named, and a failed parse
// leaves the caller's record untouched.
TEST(IorParse, MalformedVariants) {
    Bytes good = IorWithTaps(Key(1), {deliveryParaTap(1, 2, 3)});
    struct Case {
        const char* what;
        Bytes bytes;
        bool lengthFails;
        int32_t length;  // when it does not fail
        bool parses;     // only the first profile is read; its length is not checked
    };
    Bytes typeIdLength5 = good;
    typeIdLength5[3] = 5;
    Bytes noTaps = IorWithTaps(Key(1), {});
    Bytes unknownTag = good;
    unknownTag[15] = 0x07;  // profileId_tag 0x49534F07
    Bytes profileTooLong = good;
    profileTooLong[19] += 1;  // profile_data_length one more than there is
    Bytes hugeCount = good;
    hugeCount[8] = hugeCount[9] = hugeCount[10] = hugeCount[11] = 0xFF;
    Bytes liteShort = ior(kKindFil, {liteOptionsProfile(Where())});
    liteShort.resize(47);
    Case cases[] = {
        {"taggedProfiles_count 0", ior(kKindFil, {}), false, 12, false},
        {"type_id_length 5", typeIdLength5, true, 0, false},
        {"BIOP profile with taps_count 0", noTaps, false, static_cast<int32_t>(noTaps.size()),
         false},
        {"unknown profile tag", unknownTag, false, static_cast<int32_t>(good.size()), false},
        {"profile_data_length past the end", profileTooLong, true, 0, true},
        {"taggedProfiles_count 0xFFFFFFFF", hugeCount, true, 0, true},
        {"Lite Options profile cut at 47 bytes", liteShort, true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Exact e(c.bytes, c.bytes.size());
        int32_t n = IOR_GetLength(e.data, e.size);
        if (c.lengthFails) {
            EXPECT_EQ(-1, n);
        } else {
            EXPECT_EQ(c.length, n);
        }
        OBJECTADDRESS a = Filled(), before = a;
        uint32_t typeId = 0x77, timeout = 0x66;
        EXPECT_EQ(c.parses ? 1 : 0, IOR_ParseProfileBody(e.data, e.size, &typeId, &a, &timeout));
        if (c.parses) continue;
        EXPECT_EQ(0, std::memcmp(&a, &before, sizeof(a)));
        EXPECT_EQ(0x77u, typeId);
        EXPECT_EQ(0x66u, timeout);
    }
}

TEST(IorParse, EveryTruncationFailsWithoutReadingPastIt) {
    Bytes biop = IorWithTaps(Bytes{1, 2, 3}, {deliveryParaTap(1, 2, 3)});
    Bytes lite = ior(kKindFil, {liteOptionsProfile(Where())});
    for (const Bytes* full : {&biop, &lite}) {
        for (size_t n = 0; n < full->size(); ++n) {
            Exact e(*full, n);
            EXPECT_EQ(-1, IOR_GetLength(e.data, e.size)) << n;
            OBJECTADDRESS a = Filled();
            uint32_t t = 0;
            // The BIOP body is read through the first tap's timeout (59 + K
            // bytes), the Lite Options body through its 48 bytes; a shorter
            // IOR fails, a longer prefix still parses.
            size_t needed = full == &biop ? 59 + 3 : 48;
            EXPECT_EQ(n >= needed ? 1 : 0, IOR_ParseProfileBody(e.data, e.size, nullptr, &a, &t))
                << n;
        }
    }
}

TEST(ModuleInfoDecode, ReadsTimeoutsFirstTapAndDescriptors) {
    BiopModuleInfo info;
    info.moduleTimeOut = 1000;
    info.blockTimeOut = 2000;
    info.minBlockTime = 3000;
    Tap t;
    t.use = kBiopObjectUse;
    t.association_tag = 0x0042;
    t.selector = {9, 9};
    Tap t2 = t;
    t2.association_tag = 0x0043;
    info.taps = {t, t2};
    info.userInfo = octest::Cat(
        {nameDescriptor("m"), crc32Descriptor(0xDEADBEEF), compressedModuleDescriptor(12345)});
    Bytes mi = biopModuleInfo(info);
    Exact e(mi, mi.size());
    uint32_t mto = 0, bto = 0, mbt = 0, size = 0, crc = 0;
    uint16_t tag = 0;
    uint8_t compressed = 0, crcPresent = 0;
    ASSERT_EQ(1, BIOP_ModuleInfo_Decode(e.data, e.size, &mto, &bto, &mbt, &tag, &compressed, &size,
                                        &crcPresent, &crc));
    EXPECT_EQ(1000u, mto);
    EXPECT_EQ(2000u, bto);
    EXPECT_EQ(3000u, mbt);
    EXPECT_EQ(0x0042, tag);
    EXPECT_EQ(1, compressed);
    EXPECT_EQ(12345u, size);
    EXPECT_EQ(1, crcPresent);
    EXPECT_EQ(0xDEADBEEFu, crc);
    // Every output may be null.
    EXPECT_EQ(1, BIOP_ModuleInfo_Decode(e.data, e.size, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr));
}

TEST(ModuleInfoDecode, Variants) {
    auto make = [](std::vector<Tap> taps, Bytes userInfo) {
        BiopModuleInfo info;
        info.taps = std::move(taps);
        info.userInfo = std::move(userInfo);
        return biopModuleInfo(info);
    };
    Tap t;
    t.association_tag = 0x0042;
    Bytes pastUserInfo = make({t}, descriptor(0x02, {1, 2, 3}));
    pastUserInfo.back() = 0;                    // keep bytes, shorten ...
    pastUserInfo[pastUserInfo.size() - 4] = 5;  // ... descriptor_length 5 > what userInfo holds
    Bytes userInfoPastEnd = make({t}, {});
    userInfoPastEnd.back() = 3;  // userInfoLength 3, no bytes follow
    Bytes oneByteLeft = make({t}, {0x02});
    struct Case {
        const char* what;
        Bytes bytes;
        int result;
        uint16_t tag;  // 0x5555: left as it was
        uint8_t compressed, crcPresent;
    };
    Case cases[] = {
        {"taps_count 0 leaves the association tag", make({}, {}), 1, 0x5555, 0, 0},
        {"compression_method 0x00 is not compressed",
         make({t}, compressedModuleDescriptor(100, 0x00)), 1, 0x0042, 0, 0},
        {"a CRC32 descriptor of 3 bytes is stepped over", make({t}, descriptor(0x05, {1, 2, 3})), 1,
         0x0042, 0, 0},
        {"a compressed module descriptor of 4 bytes is stepped over",
         make({t}, descriptor(0x09, {0x08, 0, 0, 1})), 1, 0x0042, 0, 0},
        {"descriptor_length past userInfoLength", pastUserInfo, 0, 0x5555, 0, 0},
        {"userInfoLength past the end", userInfoPastEnd, 0, 0x5555, 0, 0},
        {"one byte of userInfo", oneByteLeft, 0, 0x5555, 0, 0},
        {"12 bytes", Bytes(12, 0), 0, 0x5555, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Exact e(c.bytes, c.bytes.size());
        uint16_t tag = 0x5555;
        uint8_t compressed = 7, crcPresent = 7;
        uint32_t size = 0, crc = 0;
        EXPECT_EQ(c.result, BIOP_ModuleInfo_Decode(e.data, e.size, nullptr, nullptr, nullptr, &tag,
                                                   &compressed, &size, &crcPresent, &crc));
        EXPECT_EQ(c.tag, tag);
        if (c.result) {
            EXPECT_EQ(c.compressed, compressed);
            EXPECT_EQ(c.crcPresent, crcPresent);
        }
    }
    // Truncating a good moduleInfo anywhere fails.
    Bytes good = make({t, t}, crc32Descriptor(1));
    for (size_t n = 0; n < good.size(); ++n) {
        Exact e(good, n);
        EXPECT_EQ(0, BIOP_ModuleInfo_Decode(e.data, e.size, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, nullptr, nullptr))
            << n;
    }
}

TEST(BiopMessage, KindKeyAndExtent) {
    Bytes f = fileMessage(Key(0x01020304), toBytes("hello"));
    Exact e(f, f.size());
    EXPECT_EQ(f.size(), BIOP_GetBlockLen(e.data, 13));
    EXPECT_EQ(kKindFil, BIOP_GetObjectKind(e.data, e.size));
    EXPECT_EQ(0x01020304u, BIOP_GetObjectKey(e.data, e.size));
    Bytes three = octest::Cat({f, directoryMessage(Key(2), {}), fileMessage(Key(3), {})});
    Exact chain(three, three.size());
    EXPECT_EQ(3u, BIOP_VerifyChainAndCountObjects(chain.data, chain.size));
    OBJECTADDRESS k{};
    k.objectKeyLength = 4;
    k.objectKey = 3;
    const uint8_t* m = FindBIOPFromKey(chain.data, chain.size, &k);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(kKindFil, BIOP_GetObjectKind(m, static_cast<uint32_t>(chain.data + chain.size - m)));
    EXPECT_EQ(chain.data + f.size(), FindBIOPFromObjKind(chain.data, chain.size, kKindDir));
    EXPECT_EQ(nullptr, FindBIOPFromObjKind(chain.data, chain.size, kKindSte));
    k.objectKeyLength = 3;  // same value, other length: no match
    EXPECT_EQ(nullptr, FindBIOPFromKey(chain.data, chain.size, &k));

    Bytes stray = three;
    stray.push_back(0);
    Exact s(stray, stray.size());
    EXPECT_EQ(0u, BIOP_VerifyChainAndCountObjects(s.data, s.size));
}

// One message, broken in ways a module might hold; no function reads past
// the message, and a message too short for its own key or kind matches
// nothing, while a good message after it in the chain is still found.
TEST(BiopMessage, MalformedVariants) {
    Bytes good = fileMessage(Key(9), toBytes("data"));
    auto with = [&](size_t offset, uint8_t value) {
        Bytes b = good;
        b[offset] = value;
        return b;
    };
    auto sized = [&](uint32_t messageSize) {  // message_size rewritten, bytes cut to match
        Bytes b = good;
        b.resize(12 + messageSize);
        b[8] = static_cast<uint8_t>(messageSize >> 24);
        b[9] = static_cast<uint8_t>(messageSize >> 16);
        b[10] = static_cast<uint8_t>(messageSize >> 8);
        b[11] = static_cast<uint8_t>(messageSize);
        return b;
    };
    struct Case {
        const char* what;
        Bytes message;
        uint32_t blockLen;  // BIOP_GetBlockLen(message, 13)
        bool hasKind;
        bool hasKey;  // objectKey_length and its bytes lie in the message
        bool rawKey;  // BIOP_GetObjectKey: the four bytes at 13..16 lie in the message
    };
    Case cases[] = {
        {"version 2.0", with(4, 0x02), 0, false, false, false},
        {"little-endian byte order", with(6, 0x01), 0, false, false, false},
        {"message_type 1", with(7, 0x01), 0, false, false, false},
        {"key runs past the message", with(12, 200), static_cast<uint32_t>(good.size()), false,
         false, true},
        {"objectKind_length 3", with(20, 3), static_cast<uint32_t>(good.size()), false, true, true},
        {"message of 13 bytes", sized(1), 13, false, false, false},
        {"message ends inside the kind", sized(10), 22, false, true, true},
    };
    Bytes follower = fileMessage(Key(0x77), toBytes("next"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Exact e(c.message, c.message.size());
        EXPECT_EQ(c.blockLen, BIOP_GetBlockLen(e.data, 13));
        EXPECT_EQ(c.hasKind ? kKindFil : 0u, BIOP_GetObjectKind(e.data, e.size));
        EXPECT_EQ(c.rawKey ? 9u : 0u, BIOP_GetObjectKey(e.data, e.size));
        OBJECTADDRESS k{};
        k.objectKeyLength = 4;
        k.objectKey = 9;
        EXPECT_EQ(c.hasKey ? e.data : nullptr, FindBIOPFromKey(e.data, e.size, &k));
        EXPECT_EQ(nullptr, FindBIOPFromObjKind(e.data, e.size, kKindFil));
        BIOPMESSAGE m;
        EXPECT_EQ(0, BIOP_SplitMessage(e.data, e.size, &m));
        // Followed by a good message: found when the broken one still has a
        // valid header and extent.
        Bytes chain = octest::Cat({c.message, follower});
        Exact ce(chain, chain.size());
        k.objectKey = 0x77;
        const uint8_t* found = FindBIOPFromKey(ce.data, ce.size, &k);
        if (c.blockLen != 0) {
            EXPECT_EQ(ce.data + c.message.size(), found);
        } else {
            EXPECT_EQ(nullptr, found);
        }
    }
    // Every truncation of a good message: no kind, no key, no split.
    for (size_t n = 0; n < good.size(); ++n) {
        Exact e(good, n);
        EXPECT_EQ(0u, BIOP_GetObjectKind(e.data, e.size)) << n;
        EXPECT_EQ(0u, BIOP_GetObjectKey(e.data, e.size)) << n;
        EXPECT_EQ(0u, BIOP_VerifyChainAndCountObjects(e.data, e.size)) << n;
        BIOPMESSAGE m;
        EXPECT_EQ(0, BIOP_SplitMessage(e.data, e.size, &m)) << n;
    }
    // A message_size so large that 12 + message_size overflows 32 bits.
    Bytes huge = good;
    huge[8] = huge[9] = huge[10] = huge[11] = 0xFF;
    Exact h(huge, huge.size());
    EXPECT_EQ(0u, BIOP_GetBlockLen(h.data, 13));
    EXPECT_EQ(0u, BIOP_VerifyChainAndCountObjects(h.data, h.size));
}

TEST(BiopMessage, ServiceContextListEntries) {
    std::vector<ServiceContext> contexts(2);
    contexts[0].context_id = 0x11111111;
    contexts[0].data = {1, 2, 3};
    contexts[1].context_id = 0x22222222;
    Bytes m = biopMessage(Key(1), kKindFil, {}, Bytes(4, 0), contexts);
    Exact e(m, m.size());
    const uint8_t* entry = nullptr;
    ASSERT_EQ(1, BIOP_GetServiceContextListEntry(e.data, 1, &entry));
    EXPECT_EQ(0x22, entry[0]);
    ASSERT_EQ(1, BIOP_GetServiceContextListEntry(e.data, 0, &entry));
    EXPECT_EQ(0x11, entry[0]);
    EXPECT_EQ(0, BIOP_GetServiceContextListEntry(e.data, 2, &entry));
    Bytes bad = m;
    bad[4] = 2;
    Exact b(bad, bad.size());
    EXPECT_EQ(0, BIOP_GetServiceContextListEntry(b.data, 0, &entry));
}

TEST(BiopMessage, TapNames) {
    struct {
        uint16_t use;
        const char* name;
    } table[] = {{0x000B, "STR_NPT_USE"},
                 {0x000C, "STR_STATUS_AND_EVENT_USE"},
                 {0x000D, "STR_EVENT_USE"},
                 {0x000E, "STR_STATUS_USE"},
                 {0x0016, "BIOP_DELIVERY_PARA_USE"},
                 {0x0017, "[unknown tap]"},
                 {0x0018, "BIOP_ES_USE"},
                 {0x0019, "BIOP_PROGRAM_USE"},
                 {0xFFFF, "[unknown tap]"}};
    for (const auto& t : table) EXPECT_STREQ(t.name, BIOP_GetTapName(t.use)) << t.use;
}

TEST(BiopDirectory, BindingsByIndex) {
    Binding bare = octest::Bind("bare", kKindFil, 3, 30);
    bare.nameWithZero = false;
    const std::vector<Binding> bindings = {octest::Bind("a.txt", kKindFil, 2, 20),
                                           octest::Bind("sub", kKindDir, 4, 40), bare};
    Bytes d = directoryMessage(Key(1), bindings);
    Exact e(d, d.size());
    char name[256];
    uint32_t kind = 0, timeout = 0;
    OBJECTADDRESS a{};
    ASSERT_EQ(1, DSMCCOC_BIOPDIR_GetObject(e.data, 0, 1, name, &kind, &a, &timeout));
    EXPECT_STREQ("sub", name);
    EXPECT_EQ(kKindDir, kind);
    EXPECT_EQ(4, a.moduleId);
    EXPECT_EQ(40u, a.objectKey);
    ASSERT_EQ(1, DSMCCOC_BIOPDIR_GetObject(e.data, 0, 2, name, &kind, &a, &timeout));
    EXPECT_STREQ("bare", name);  // with or without its zero, the same name
    EXPECT_EQ(0, DSMCCOC_BIOPDIR_GetObject(e.data, 0, 3, name, &kind, &a, &timeout));

    // nameComponents_count 2 in the second binding ends the walk there.
    Bytes two = d;
    const size_t bodyAt = 12 + 1 + 4 + 4 + 4 + 2 + 1 + 4;  // header .. messageBody_length
    size_t at = bodyAt + 2;                                // after bindings_count
    at += octest::Bytes(bindingBytes(octest::Bind("a.txt", kKindFil, 2, 20))).size();
    ASSERT_EQ(1, two[at]);
    two[at] = 2;
    Exact t(two, two.size());
    EXPECT_EQ(1, DSMCCOC_BIOPDIR_GetObject(t.data, 0, 0, name, &kind, &a, &timeout));
    EXPECT_EQ(0, DSMCCOC_BIOPDIR_GetObject(t.data, 0, 1, name, &kind, &a, &timeout));

    // Where each binding's IOR ends (its objectInfo_length and objectInfo
    // follow): a binding is delivered when the message holds it up to there.
    std::vector<size_t> iorEnds;
    size_t next = bodyAt + 2;
    for (const Binding& b : bindings) {
        const size_t size = bindingBytes(b).size();
        iorEnds.push_back(next + size - 2 - b.objectInfo.size());
        next += size;
    }
    ASSERT_EQ(next, d.size()) << "the bindings end the message";

    // The message's own message_size bounds the walk. A directory cut short
    // with only message_size to match: messageBody_length then claims more
    // than the message holds, the split fails and no binding is delivered.
    // With messageBody_length matched too, the bindings that lie wholly in
    // the cut (the objectInfo of the last one aside) are delivered, and
    // nothing past the cut is read (each cut is its own exact allocation).
    auto put32 = [](Bytes& b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
    };
    for (size_t n = 12; n < d.size(); ++n) {
        SCOPED_TRACE(n);
        Bytes cut(d.begin(), d.begin() + static_cast<long>(n));
        put32(cut, 8, static_cast<uint32_t>(n - 12));
        Exact c(cut, cut.size());
        EXPECT_EQ(0, DSMCCOC_BIOPDIR_GetObject(c.data, 0, 0, name, &kind, &a, &timeout));

        if (n < bodyAt) continue;
        put32(cut, bodyAt - 4, static_cast<uint32_t>(n - bodyAt));
        Exact matched(cut, cut.size());
        uint32_t whole = 0;
        while (whole < iorEnds.size() && iorEnds[whole] <= n) ++whole;
        for (uint32_t k = 0; k < whole; ++k) {
            EXPECT_EQ(1, DSMCCOC_BIOPDIR_GetObject(matched.data, 0, k, name, &kind, &a, &timeout))
                << "binding " << k;
            EXPECT_EQ(bindings[k].name, name);
        }
        EXPECT_EQ(0, DSMCCOC_BIOPDIR_GetObject(matched.data, 0, whole, name, &kind, &a, &timeout))
            << "binding " << whole << " does not fit";
    }
    // bindings_count larger than the bindings present: the walk ends at the
    // end of the body.
    Bytes more = d;
    more[bodyAt + 1] = 9;
    Exact m(more, more.size());
    EXPECT_EQ(1, DSMCCOC_BIOPDIR_GetObject(m.data, 0, 2, name, &kind, &a, &timeout));
    EXPECT_EQ(0, DSMCCOC_BIOPDIR_GetObject(m.data, 0, 3, name, &kind, &a, &timeout));
}
