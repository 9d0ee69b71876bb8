// object_carousel.h - one object carousel of the manager: its download, its
// PIDs and services, and the objects attached to it.
#ifndef DSMCC_MANAGER_OBJECT_CAROUSEL_H
#define DSMCC_MANAGER_OBJECT_CAROUSEL_H

#include <list>
#include <unordered_map>
#include <vector>

#include "carousel/dc/DSMCC_DC.h"
#include "carousel/oc/DSMCC_OC.h"
#include "manager/lumeq_dsmcc.h"

namespace VornaHbbTV {

// One object carousel of a service: its carousel id, the PIDs that carry
// it, its carousel handle and the objects attached to it.
class LumeqDSMCC::ObjectCarousel {
  public:
    // Starts the download (DSMCCOC_StartDownload(id, 1, malloc, free)),
    // registers the manager's callbacks with this carousel as context and
    // hands the handle its manager's memory budget and request-list lock.
    // manager is the owner (null for a carousel of no manager: no budget,
    // no lock, and its reports reach no object).
    ObjectCarousel(LumeqDSMCC* manager, unsigned long carouselId);
    // Detaches every attached object and has its manager close it. Does not
    // stop the download: the manager does that first.
    ~ObjectCarousel();
    ObjectCarousel(const ObjectCarousel&) = delete;
    ObjectCarousel& operator=(const ObjectCarousel&) = delete;

    DSMCCOCDL_STATE getState() const { return state; }
    void setState(DSMCCOCDL_STATE newState) { state = newState; }
    unsigned long getCarouselId() const { return carouselId; }
    // Null when the stack could not allocate the handle.
    DSMCCOC_CAROUSEL* getOCHandle() const { return downloadHandle; }
    // DSMCCOC_StopDownload on the handle (which releases it); the handle is
    // null afterwards. The manager calls it just before destroying the
    // carousel.
    void stopDownload();

    // The services whose program map tables name this carousel (the one
    // that made it first): association tags are looked up in their
    // tables, in this order.
    void addService(unsigned short serviceId);
    void removeService(unsigned short serviceId);
    // Takes pid off the list (nothing when it is not there).
    void removePid(unsigned short pid);
    const std::vector<unsigned short>& getServices() const { return services; }

    // Appends pid unless listed; true when appended.
    bool addPid(unsigned short pid);
    std::list<unsigned short> getPids() const { return pids; }
    // The same, without a copy (for walks that must not allocate).
    const std::list<unsigned short>& pidList() const { return pids; }
    bool hasPid(unsigned short pid) const;
    unsigned short firstPid() const { return pids.empty() ? 0 : pids.front(); }

    void addObject(Object* object);
    void removeObject(Object* object);
    // First attached object with this identifier (browser handle), or null.
    Object* getObject(void* identifier) const;
    // First attached object whose request key (Object::requestKey) is key.
    Object* getRequester(void* key) const;
    const std::list<Object*>& getObjects() const { return objects; }

    // Sections of its PIDs dropped for a bad CRC_32 (when the manager
    // checks them).
    void noteSectionCrcError() { ++sectionCrcErrors; }
    unsigned long getSectionCrcErrors() const { return sectionCrcErrors; }
    // Feeds one section to the data-carousel layer. length must be a
    // DSM-CC section length (at most 4096); longer ones are dropped.
    void dropSection(unsigned char* section, int length);
    // requestDownload() of every attached object, in order.
    void requestOpenObjects();
    // The service gateway will not come: every attached open not
    // answered yet ends (event 6; a subscription its "error" event).
    void endUnansweredObjects();

    LumeqDSMCC* getManager() const { return manager; }

  private:
    LumeqDSMCC* manager;
    DSMCCOCDL_STATE state;
    unsigned long carouselId;
    DSMCCOC_CAROUSEL* downloadHandle;
    std::list<Object*> objects;
    // Lookups by key instead of walks of `objects`: each attached object
    // with its place in `objects`, and the attached objects of each
    // request key in the order attached, the first being the key's
    // requester (keys are unique among attached objects in practice: a
    // browser handle has one open object, a handle-less object is its
    // own key).
    std::unordered_map<Object*, std::list<Object*>::iterator> attached;
    std::unordered_map<void*, std::vector<Object*>> requesters;
    std::list<unsigned short> pids;
    std::vector<unsigned short> services;
    unsigned long sectionCrcErrors = 0;
};

}  // namespace VornaHbbTV

#endif  // DSMCC_MANAGER_OBJECT_CAROUSEL_H
