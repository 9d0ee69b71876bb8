// biop.cpp - BIOP messages, IORs, taps and BIOP::ModuleInfo (ISO/IEC 13818-6
// clause 11, ETSI TR 101 202 clause 4.7), and ServiceGatewayInfo.
#include <stdexcept>

#include "writer/dsmcc_writer.h"

namespace dsmcc_writer {

namespace {

void checkLength8(size_t n, const char* what) {
    if (n > 255) throw std::invalid_argument(std::string(what) + " over 255 bytes");
}

void putKind(Bytes& out, uint32_t kind) { put32(out, kind); }

}  // namespace

Bytes tapBytes(const Tap& tap) {
    checkLength8(tap.selector.size(), "tap selector");
    Bytes t;
    put16(t, tap.id);
    put16(t, tap.use);
    put16(t, tap.association_tag);
    put8(t, static_cast<uint32_t>(tap.selector.size()));
    putBytes(t, tap.selector);
    return t;
}

Tap deliveryParaTap(uint16_t association_tag, uint32_t transactionId, uint32_t timeout) {
    Tap t;
    t.use = kBiopDeliveryParaUse;
    t.association_tag = association_tag;
    put16(t.selector, 0x0001);  // selector_type: MessageSelector
    put32(t.selector, transactionId);
    put32(t.selector, timeout);
    return t;
}

Bytes biopModuleInfo(const BiopModuleInfo& info) {
    checkLength8(info.taps.size(), "taps_count");
    checkLength8(info.userInfo.size(), "userInfo");
    Bytes m;
    put32(m, info.moduleTimeOut);
    put32(m, info.blockTimeOut);
    put32(m, info.minBlockTime);
    put8(m, static_cast<uint32_t>(info.taps.size()));
    for (const Tap& t : info.taps) putBytes(m, tapBytes(t));
    put8(m, static_cast<uint32_t>(info.userInfo.size()));
    putBytes(m, info.userInfo);
    return m;
}

Bytes biopProfile(const BiopProfile& profile) {
    checkLength8(profile.objectKey.size(), "objectKey");
    checkLength8(profile.taps.size(), "taps_count");
    // BIOP::ObjectLocation (TR 101 202 table 4.5).
    Bytes location;
    put32(location, profile.carouselId);
    put16(location, profile.moduleId);
    put8(location, 0x01);  // version.major
    put8(location, 0x00);  // version.minor
    put8(location, static_cast<uint32_t>(profile.objectKey.size()));
    putBytes(location, profile.objectKey);
    // DSM::ConnBinder.
    Bytes binder;
    put8(binder, static_cast<uint32_t>(profile.taps.size()));
    for (const Tap& t : profile.taps) putBytes(binder, tapBytes(t));
    checkLength8(location.size(), "ObjectLocation");
    checkLength8(binder.size(), "ConnBinder");

    Bytes data;
    put8(data, 0x00);  // profile_data_byte_order: big-endian
    put8(data, 2);     // lite_component_count
    put32(data, kTagObjectLocation);
    put8(data, static_cast<uint32_t>(location.size()));
    putBytes(data, location);
    put32(data, kTagConnBinder);
    put8(data, static_cast<uint32_t>(binder.size()));
    putBytes(data, binder);

    Bytes p;
    put32(p, kTagBiop);
    put32(p, static_cast<uint32_t>(data.size()));
    putBytes(p, data);
    return p;
}

Bytes liteOptionsProfile(const LiteOptionsProfile& profile) {
    // DSM::ServiceLocation (TR 101 202 table 4.7): serviceDomain (a 20-byte
    // NSAP address, carousel NSAP of 13818-6 table 11-x), CosNaming::Name
    // pathName, initialContext.
    Bytes location;
    put8(location, 20);    // serviceDomain_length
    put8(location, 0x00);  // AFI: NSAP for private use
    put8(location, 0x00);  // type: object carousel NSAP
    put32(location, profile.carouselId);
    put8(location, 0x01);       // specifierType: IEEE OUI
    put24(location, 0x00015A);  // specifierData: DVB
    put16(location, profile.transport_stream_id);
    put16(location, profile.original_network_id);
    put16(location, profile.service_id);
    put32(location, 0xFFFFFFFF);                                  // reserved
    put32(location, static_cast<uint32_t>(profile.path.size()));  // nameComponents_count
    for (const PathComponent& c : profile.path) {
        put32(location, static_cast<uint32_t>(c.id.size() + 1));
        putBytes(location, c.id);
        put8(location, 0);
        put32(location, static_cast<uint32_t>(c.kind.size() + 1));
        putBytes(location, c.kind);
        put8(location, 0);
    }
    put32(location, 0);  // initialContext_length
    checkLength8(location.size(), "ServiceLocation");

    Bytes data;
    put8(data, 0x00);  // profile_data_byte_order
    put8(data, 1);     // component_count
    put32(data, kTagServiceLocation);
    put8(data, static_cast<uint32_t>(location.size()));
    putBytes(data, location);

    Bytes p;
    put32(p, kTagLiteOptions);
    put32(p, static_cast<uint32_t>(data.size()));
    putBytes(p, data);
    return p;
}

Bytes ior(uint32_t typeId, const std::vector<Bytes>& taggedProfiles) {
    Bytes i;
    put32(i, 4);  // type_id_length
    putKind(i, typeId);
    put32(i, static_cast<uint32_t>(taggedProfiles.size()));
    for (const Bytes& p : taggedProfiles) putBytes(i, p);
    return i;
}

Bytes biopIor(uint32_t typeId, uint32_t carouselId, uint16_t moduleId, const Bytes& objectKey,
              uint16_t association_tag, uint32_t diiTransactionId, uint32_t timeout) {
    BiopProfile p;
    p.carouselId = carouselId;
    p.moduleId = moduleId;
    p.objectKey = objectKey;
    p.taps.push_back(deliveryParaTap(association_tag, diiTransactionId, timeout));
    return ior(typeId, {biopProfile(p)});
}

Bytes biopMessage(const Bytes& objectKey, uint32_t kind, const Bytes& objectInfo,
                  const Bytes& messageBody, const std::vector<ServiceContext>& contexts) {
    checkLength8(objectKey.size(), "objectKey");
    checkLength8(contexts.size(), "serviceContextList_count");
    if (objectInfo.size() > 0xFFFF) throw std::invalid_argument("objectInfo over 65535 bytes");
    Bytes after;  // everything after message_size
    put8(after, static_cast<uint32_t>(objectKey.size()));
    putBytes(after, objectKey);
    put32(after, 4);  // objectKind_length
    putKind(after, kind);
    put16(after, static_cast<uint32_t>(objectInfo.size()));
    putBytes(after, objectInfo);
    put8(after, static_cast<uint32_t>(contexts.size()));
    for (const ServiceContext& c : contexts) {
        if (c.data.size() > 0xFFFF) throw std::invalid_argument("context_data over 65535 bytes");
        put32(after, c.context_id);
        put16(after, static_cast<uint32_t>(c.data.size()));
        putBytes(after, c.data);
    }
    put32(after, static_cast<uint32_t>(messageBody.size()));
    putBytes(after, messageBody);

    Bytes m;
    putBytes(m, std::string("BIOP"));
    put8(m, 0x01);                                  // biop_version.major
    put8(m, 0x00);                                  // biop_version.minor
    put8(m, 0x00);                                  // byte_order: big-endian
    put8(m, 0x00);                                  // message_type
    put32(m, static_cast<uint32_t>(after.size()));  // message_size
    putBytes(m, after);
    return m;
}

Bytes bindingBytes(const Binding& b) {
    size_t idLength = b.name.size() + (b.nameWithZero ? 1 : 0);
    checkLength8(idLength, "binding name");
    if (b.objectInfo.size() > 0xFFFF) throw std::invalid_argument("objectInfo over 65535 bytes");
    Bytes out;
    put8(out, 1);  // nameComponents_count
    put8(out, static_cast<uint32_t>(idLength));
    putBytes(out, b.name);
    if (b.nameWithZero) put8(out, 0);
    put8(out, 4);  // kind_length
    putKind(out, b.kind);
    put8(out, b.bindingType);
    putBytes(out, b.ior);
    put16(out, static_cast<uint32_t>(b.objectInfo.size()));
    putBytes(out, b.objectInfo);
    return out;
}

Bytes directoryMessage(const Bytes& objectKey, const std::vector<Binding>& bindings,
                       bool serviceGateway, const Bytes& objectInfo) {
    if (bindings.size() > 0xFFFF) throw std::invalid_argument("too many bindings");
    Bytes body;
    put16(body, static_cast<uint32_t>(bindings.size()));
    for (const Binding& b : bindings) putBytes(body, bindingBytes(b));
    return biopMessage(objectKey, serviceGateway ? kKindSrg : kKindDir, objectInfo, body);
}

Bytes fileMessage(const Bytes& objectKey, const Bytes& content, const Bytes& extraObjectInfo) {
    Bytes info;
    // DSM::File::ContentSize, 64 bits.
    put32(info, static_cast<uint32_t>(static_cast<uint64_t>(content.size()) >> 32));
    put32(info, static_cast<uint32_t>(content.size()));
    putBytes(info, extraObjectInfo);
    Bytes body;
    put32(body, static_cast<uint32_t>(content.size()));  // content_length
    putBytes(body, content);
    return biopMessage(objectKey, kKindFil, info, body);
}

namespace {

Bytes streamInfoBytes(const StreamInfo& s) {
    checkLength8(s.aDescription.size(), "aDescription");
    Bytes b;
    put8(b, static_cast<uint32_t>(s.aDescription.size()));
    putBytes(b, s.aDescription);
    put32(b, s.aSeconds);
    put32(b, s.aMicroSeconds);
    put8(b, s.audio);
    put8(b, s.video);
    put8(b, s.data);
    return b;
}

void putTaps(Bytes& body, const std::vector<Tap>& taps) {
    checkLength8(taps.size(), "taps_count");
    put8(body, static_cast<uint32_t>(taps.size()));
    for (const Tap& t : taps) putBytes(body, tapBytes(t));
}

}  // namespace

Bytes streamMessage(const Bytes& objectKey, const StreamInfo& info, const std::vector<Tap>& taps) {
    Bytes body;
    putTaps(body, taps);
    return biopMessage(objectKey, kKindStr, streamInfoBytes(info), body);
}

Bytes streamEventMessage(const Bytes& objectKey, const StreamEventMessage& message) {
    if (message.eventNames.size() > 0xFFFF) throw std::invalid_argument("too many event names");
    checkLength8(message.eventIds.size(), "eventIds_count");
    Bytes info = streamInfoBytes(message.info);
    put16(info, static_cast<uint32_t>(message.eventNames.size()));
    for (const std::string& name : message.eventNames) {
        checkLength8(name.size() + 1, "eventName");
        put8(info, static_cast<uint32_t>(name.size() + 1));
        putBytes(info, name);
        put8(info, 0);
    }
    Bytes body;
    putTaps(body, message.taps);
    put8(body, static_cast<uint32_t>(message.eventIds.size()));
    for (uint16_t id : message.eventIds) put16(body, id);
    return biopMessage(objectKey, kKindSte, info, body);
}

Bytes serviceGatewayInfo(const Bytes& serviceGatewayIor) {
    Bytes b = serviceGatewayIor;
    put8(b, 0);   // downloadTaps_count
    put8(b, 0);   // serviceContextList_count
    put16(b, 0);  // userInfoLength
    return b;
}

}  // namespace dsmcc_writer
