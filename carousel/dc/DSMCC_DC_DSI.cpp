// DSMCC_DC_DSI.cpp - DSI processing of the data-carousel handle: the DSI's
// group list, compared with the previous one, asks for and drops DIIs.
#include "carousel/dc/DSMCC_DC.h"
#include "carousel/dc/DSMCC_DC_internal.h"
#include "carousel/dc/DSMCC_DSI.h"
#include "common/ByteReader.h"

namespace {

// --- group list of a data-carousel DSI (GroupInfoIndication, carried as
// the DSI's privateData) ------------------------------------------------

struct GroupInfo {
    uint32_t groupId;
    uint32_t groupSize;
    uint16_t groupInfoLength;
};

// Walks the groups of a group list in order: at most numberOfGroups, and a
// group is taken only when it lies wholly inside the list.
class GroupList {
  public:
    GroupList(const uint8_t* groups, uint32_t length) : reader_(groups, length) {
        numberOfGroups_ = reader_.u16();
        if (!reader_.ok()) numberOfGroups_ = 0;
    }

    bool next(GroupInfo* group) {
        if (taken_ >= numberOfGroups_) return false;
        GroupInfo g{};
        g.groupId = reader_.u32();
        g.groupSize = reader_.u32();
        uint16_t compatibilityDescriptorLength = reader_.u16();
        reader_.skip(compatibilityDescriptorLength);
        g.groupInfoLength = reader_.u16();
        ByteReader groupInfo = reader_.sub(g.groupInfoLength);
        if (!reader_.ok()) {
            numberOfGroups_ = 0;
            return false;
        }
        // groupInfo holds descriptors (tag, length, data); none of them
        // changes what this layer does, so they are only stepped over.
        while (groupInfo.remaining() >= 2) {
            groupInfo.u8();  // descriptor_tag
            if (!groupInfo.skip(groupInfo.u8())) break;
        }
        ++taken_;
        *group = g;
        return true;
    }

  private:
    ByteReader reader_;
    uint32_t numberOfGroups_ = 0;
    uint32_t taken_ = 0;
};

// First group of the list with the same identification as groupId.
bool FindGroup(const uint8_t* groups, uint32_t length, uint32_t groupId, GroupInfo* found) {
    if (!groups) return false;
    GroupList list(groups, length);
    GroupInfo g{};
    while (list.next(&g)) {
        if (DSMCC_SameIdentification(g.groupId, groupId)) {
            *found = g;
            return true;
        }
    }
    return false;
}

}  // namespace

// --- DSI ----------------------------------------------------------------------

bool DSMCCDC_ProcessDSI(DSMCCDC_HANDLE* handle, const uint8_t* previousSection,
                        uint32_t previousLength) {
    if (!handle || !handle->dsiSection) return true;
    const uint8_t* previousData = nullptr;
    uint32_t previousDataLength = 0;
    if (previousSection && DSMCCDSI_GetPrivateDataLen(previousSection, previousLength) != 0) {
        if (!DSMCCDSI_GetPrivateData(previousSection, previousLength, &previousData,
                                     &previousDataLength)) {
            previousData = nullptr;
            previousDataLength = 0;
        }
    }
    if (DSMCCDSI_GetPrivateDataLen(handle->dsiSection, handle->dsiSectionLength) == 0) return true;
    const uint8_t* data = nullptr;
    uint32_t dataLength = 0;
    if (!DSMCCDSI_GetPrivateData(handle->dsiSection, handle->dsiSectionLength, &data,
                                 &dataLength)) {
        return true;
    }
    if (handle->dsiInfoParser) {
        return handle->dsiInfoParser(handle->hookContext, data, dataLength, previousData,
                                     previousDataLength);
    }
    return true;
}

bool DSMCCDC_DSIInfoParser(void* hookContext, const uint8_t* groups, uint32_t groupsLength,
                           const uint8_t* previousGroups, uint32_t previousGroupsLength) {
    DSMCCDC_HANDLE* handle = static_cast<DSMCCDC_HANDLE*>(hookContext);
    if (!handle) return true;
    if (handle->state == DSMCCDCDL_WAITFORDSI) DSMCCDC_SetState(handle, DSMCCDCDL_WAITFORDII);

    GroupInfo g{};
    if (previousGroups) {
        GroupList previous(previousGroups, previousGroupsLength);
        GroupInfo p{};
        while (previous.next(&p)) {
            if (!FindGroup(groups, groupsLength, p.groupId, &g)) {
                DSMCCDC_RemoveDII(handle, 0, p.groupId);
                continue;
            }
            bool changed = !DSMCC_SameVersion(p.groupId, g.groupId) ||
                           !DSMCC_SameUpdateFlag(p.groupId, g.groupId) ||
                           p.groupInfoLength != g.groupInfoLength || p.groupSize != g.groupSize;
            if (!changed) continue;
            // Same groupId with another size: the group was rebuilt without a
            // version change, so its DII and modules are dropped and asked
            // for again.
            if (p.groupId == g.groupId && p.groupSize != g.groupSize) {
                DSMCCDC_RemoveDII(handle, 0, p.groupId);
            }
            DSMCCDC_RequestDII(handle, 0, g.groupId, DSMCCDC_NO_TIMEOUT);
        }
    }
    if (groups) {
        GroupList current(groups, groupsLength);
        while (current.next(&g)) {
            GroupInfo p{};
            if (!FindGroup(previousGroups, previousGroupsLength, g.groupId, &p)) {
                DSMCCDC_RequestDII(handle, 0, g.groupId, DSMCCDC_NO_TIMEOUT);
            }
        }
    }
    return true;
}
