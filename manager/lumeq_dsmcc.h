// lumeq_dsmcc.h - the carousel manager: object carousels found through the
// program map tables (ISO/IEC 13818-1), the objects the browser opens in them
// by dvb:// URL, stream-event subscriptions, PID filter counts, section
// routing, and the callbacks of the carousel stack (ISO/IEC 13818-6, ETSI EN
// 301 192, ETSI TR 101 202).
//
// Threads and locks. tableMutex is held for the whole of every operation
// entered from outside (the VornaDSMCC operations, pmtChanged, dropSection,
// the destructor); every other operation, the nested classes and the stack
// callbacks expect the caller to hold it and never lock. requestListMutex is
// taken only through lockRequestList / unlockRequestList (handed to the stack
// with each carousel handle, and exported by api/ as DSMCCOC_LockRequestList /
// DSMCCOC_UnlockRequestList); lock order: tableMutex, then requestListMutex.
// Neither is recursive.
//
// This header is what the C interface (api/) and the tests of the manager
// use; the nested classes, the guard, the URL reader and the state texts are
// declared in the manager's own headers (lumeq_dsmcc_internal.h).
//
// Ownership of objects (files, directories and stream-event subscriptions):
//  - `objects` owns every live Object from its creation to its destruction:
//    pending objects, objects attached to a carousel, and every subscription
//    (StreamEvent and XMLStreamEvent, resolved or not). It is a multimap keyed
//    by identifier: a non-null browser handle has at most one entry (opening a
//    handle that is still open closes the earlier object first); the null key
//    holds any number of handle-less objects, so none replaces another.
//  - Enter an object with enterObject (no second entry for the same object).
//    Destroy it only through close(Object*) (marked closed: no type-6 event)
//    or destroyObject(Object*) (not closed: an unread object reports type 6);
//    both remove its entry and take it off `streamEvents`, so neither table
//    ever keeps a destroyed object. They may thus change `streamEvents`:
//    walk a copy when closing subscriptions in a loop.
//  - `streamEvents` lists the subscriptions (StreamEvent*, stored as Object*)
//    in subscription order; it owns nothing.
//  - Clearing the cache destroys every object: attached ones are closed by
//    their carousel's destruction; of the rest, pending ones are destroyed
//    unclosed (type 6), others (resolved XMLStreamEvents) are closed.
//  - pmtChanged keeps the entries of the pending objects it re-opens (it does
//    not take them out): an XMLStreamEvent whose resolution fails stays
//    pending in `objects` and is tried again at the next delivery.
#ifndef DSMCC_LUMEQ_DSMCC_H
#define DSMCC_LUMEQ_DSMCC_H

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/base/vorna_dsmcc.h"
#include "carousel/dc/DSMCC_DC.h"
#include "carousel/oc/DSMCC_OC.h"
#include "carousel/oc/DSMCC_OC_Filesystem.h"
#include "dsmcc/dsmcc.h"
#include "dsmcc/host_pmt.h"
#include "stream_event/stream_event.h"

namespace VornaHbbTV {

class DvbUrl;

class LumeqDSMCC : public VornaDSMCC {
  public:
    // Defined in object_carousel.h, object.h and lumeq_stream_events.h.
    class ObjectCarousel;
    class Object;
    class StreamEvent;
    class XMLStreamEvent;

    // Initialises the mutexes, then dvb_init(); isReady() false (and no
    // dvb_init) when a mutex cannot be made.
    LumeqDSMCC();
    bool isReady() const { return ready; }
    // Clears everything and calls dvb_shutdown() under tableMutex.
    ~LumeqDSMCC() override;

    // --- VornaDSMCC operations (take tableMutex) ---------------------------
    int open(const char* url, void* handle) override;
    int close(void* handle) override;
    int read(void* handle, void** data, int* length) override;
    int getMimeType(void* handle, char** mimeType) override;
    int clearCache() override;
    int subscribeStreamEvent(const char* url, const char* eventName, void* value1, void* value2,
                             void* value3) override;
    int subscribeXMLStreamEvent(const char* eventName, unsigned short eventId,
                                unsigned short serviceId, unsigned char componentTag, void* value1,
                                void* value2, void* value3) override;
    int unsubscribeStreamEvent(const char* eventName, void* value) override;
    int unsubscribeAllStreamEvents(void* value) override;
    // sameCarouselResult's answer as a boolean (false also for no answer).
    bool sameCarousel(const char* url1, const char* url2) override;
    // dsmcc_same_carousel: 0 with *result 1 or 0; 1 without an answer (a URL
    // the reader refuses, tables that do not come within 10 s, the cache
    // cleared during the wait, no lock), *result untouched.
    int sameCarouselResult(const char* url1, const char* url2, int* result);
    VornaDSMCCObject* createObject(const char* url, void* handle) override;
    // 0 with the BIOP kind of an acquired object, 2 before arrival, 1 unknown handle.
    int getObjectKind(void* handle, unsigned long* kind) override;
    // Whether requests made from now on may be answered from module data
    // already held for the carousel's current version (allowCached). 0.
    int setCachedReads(bool allow) override;
    // Whether a module is given back once every file in it has been
    // delivered (DSMCCOC_SetReleaseReadFiles), from the next section or
    // request of each carousel on. 0.
    int setReleaseReadFiles(bool release) override;
    // 0 with the carousel id, moduleId and objectKey of an acquired object's
    // BIOP message; 2 before arrival; 1 unknown handle.
    int getObjectId(void* handle, unsigned long* carouselId, unsigned long* moduleId,
                    unsigned char* key, unsigned int* keyLength) override;
    // dsmcc_get_directory_names for the browser's object under handle.
    int getDirectoryNames(void* handle, char** names, unsigned long* length);
    // dsmcc_get_carousel_status: the records of up to capacity carousels,
    // in the order they were made, and how many there are. 0.
    int getCarouselStatus(DsmccCarouselStatus* records, unsigned int capacity, unsigned int* count);
    // dsmcc_set_section_crc_check: whether dropSection checks CRC_32. 0.
    int setSectionCrcCheck(bool check);
    // Module memory limits of each carousel and of all together (0 keeps a
    // limit); 1 when the carousel limit would exceed the total. 0.
    int setMemoryBudget(unsigned long perCarousel, unsigned long total) override;
    // Bytes the carousels hold for modules, acquisitions refused so far. 0.
    int getMemoryUse(unsigned long* heldBytes, unsigned long* refusedModules) override;

    // dsmcc_tick: runs the deadline checks (checkDeadlines). 0.
    int tick() override;
    // dsmcc_set_pmt_timeout: how long an open waits for its service's PMT,
    // in ticks (ms) of the stack's clock; 0 waits for ever. 0.
    int setPmtTimeout(unsigned long milliseconds) override;
    // Default of setPmtTimeout: a few repetition periods of a PMT (TR 101
    // 290 lets 500 ms pass between two).
    static constexpr uint32_t kDefaultPmtTimeoutMs = 2000;
    // Deadlines are checked at most this often, on the stack's clock.
    static constexpr uint32_t kDeadlineCheckPeriodMs = 100;

    // --- entered by the DVB layer (take tableMutex) --------------------------
    // section/length already checked by dvb_pmt_changed.
    void pmtChanged(unsigned short serviceId, unsigned char* section, int length);
    // section/length already checked by dvb_drop_section (kMinSectionLength..
    // kMaxSectionLength bytes, and the 0x3D fixed fields present).
    void dropSection(unsigned short pid, unsigned char* section, int length);

    // --- the request-list lock (requestListMutex alone) ----------------------
    // Taken by the exported hooks DSMCCOC_LockRequestList/UnlockRequestList;
    // the carousels of this manager are handed it with their handle.
    void lockRequestList();
    void unlockRequestList();

    // Milliseconds of CLOCK_MONOTONIC, modulo 2^32 (the tick wraps every
    // 49.7 days; the stack compares ticks wrap-safe). The wall clock would
    // step with every time update.
    static uint32_t monotonicMilliseconds();
    // Where the clock's ticks come from (tests put a clock of their own here).
    static uint32_t (*clockSource)();

    // Bounds of what dvb_drop_section passes on: the 8-byte section header
    // (table_id .. last_section_number, which also holds the fixed fields of a
    // 0x3D section) at least, a DSM-CC section (3 + 4093 bytes) at most.
    static constexpr int kMinSectionLength = 8;
    static constexpr int kMaxSectionLength = 4096;

  private:
    // The tests of the manager reach its tables and internal operations.
    friend struct LumeqDSMCCTestAccess;

    bool cachedReadsAllowed() const { return cachedReads; }
    bool releaseReadFilesAllowed() const { return releaseReadFiles; }

    // --- internal (caller holds tableMutex) ----------------------------------
    // The clearing behind clearCache and the destructor; answers 0.
    int _clearCache();
    // Module time-outs of every carousel (their waiting opens end with 6)
    // and PMT requests past the PMT time-out (their pending opens end with
    // 6, and the request is stopped), at most every kDeadlineCheckPeriodMs.
    // Run at every entry that takes tableMutex for a section, a PMT, an
    // open, a subscription or dsmcc_tick: the library has no thread.
    void checkDeadlines();
    // Ends the pending opens and subscriptions of a service whose PMT did
    // not come.
    void endPendingOf(unsigned short serviceId);
    void startPmtRequest(unsigned short serviceId);
    void stopPmtRequest(unsigned short serviceId);
    void filterPid(unsigned short pid);
    void unfilterPid(unsigned short pid);
    // The first carousel that lists pid, or that has carouselId.
    ObjectCarousel* findObjectCarousel(unsigned short pid);
    ObjectCarousel* findObjectCarousel(unsigned long carouselId);
    // The carousel a service's table names by carouselId on these PIDs: one
    // with that carousel_id on one of the PIDs (two services may share a
    // carousel), or null. Services choose their carousel ids and component
    // tags on their own, so the id alone does not tell one carousel.
    ObjectCarousel* findObjectCarousel(unsigned long carouselId,
                                       const std::vector<unsigned short>& pids);
    int openObject(Object* object);
    // An open (or subscription) that ran out of memory part-way: ended with
    // its one event (6, or "error"), and no part of it left in a table.
    // Nothing of it may be touched afterwards unless the objects table
    // holds it.
    void abandonOpen(Object* object) noexcept;
    // Attaches the object to the carousel carouselId on pids (made when
    // missing) and opens it there; 2.
    int attachObject(Object* object, const std::vector<unsigned short>& pids,
                     unsigned long carouselId);
    // The service's new PMT: opens not yet answered whose tag now leads to
    // another carousel, or to none, are attached there or ended with event
    // 6; carousels no service names any more are stopped (filters and all);
    // resolved stream-event subscriptions follow their stream's PID.
    void followPmtChange(unsigned short serviceId);
    // Whether the service's cached table names the carousel: a stream with
    // a component tag, the carousel's carousel_id and one of its PIDs.
    bool namesCarousel(unsigned short serviceId, const ObjectCarousel* carousel);
    // Whether changes of the service's table still matter: a carousel it
    // names is in use, or a resolved subscription follows its streams. A
    // given-up open then leaves the table and its request in place.
    bool followsTable(unsigned short serviceId) const;
    // Stops a carousel's download and filters and destroys it; its objects
    // (all answered) stay open, detached, with what they hold.
    void retireCarousel(ObjectCarousel* carousel);
    // 1 when `objects` does not hold it; otherwise marks it closed, removes
    // its entry (and its place in streamEvents), destroys it and answers 0.
    int close(Object* object);
    // Removes its entry (and its place in streamEvents) and destroys it
    // without marking it closed. Nothing when `objects` does not hold it.
    void destroyObject(Object* object);
    // Enters the object under its identifier unless it has an entry already.
    void enterObject(Object* object);
    bool holdsObject(Object* object) const;
    // The browser's object under handle (subscriptions are never found), or null.
    Object* findObject(void* handle) const;

    bool getCarousel(unsigned short serviceId, unsigned char componentTag,
                     std::vector<unsigned short>& pids, unsigned long& carouselId);
    bool getElementaryPid(unsigned short serviceId, unsigned char componentTag,
                          unsigned short& pid);

    // Stream-event subscriptions and dispatch (lumeq_stream_events.cpp).
    void removeStreamEvent(VornaStreamEvent* subscription);
    // Puts a subscription at the end of streamEvents / takes it off (nothing
    // when it is not there).
    void listSubscription(Object* subscription);
    void unlistSubscription(Object* subscription);
    // removeStreamEvent for an object that may be a listed subscription:
    // sends its "error" event and takes it off streamEvents, without a walk.
    void retireSubscription(Object* object);
    // A subscription that can never fire: its one "error" event, then it is
    // destroyed. Nothing of it may be touched afterwards.
    void endSubscription(Object* subscription);
    // Resolves `subscription` alone: the PID of `tag` in the service's
    // table, and the event if its name is the subscription's.
    bool addStreamEvent(STREAMEVENTINFO* event, unsigned short serviceId, unsigned short tag,
                        StreamEvent* subscription);
    // Private data of the stream event descriptors of a 0x3D section whose
    // eventId is the section's event id; length is the number of bytes given
    // (no byte past it is read).
    std::string getDsmccDescData(unsigned char* section, int length);
    // The event reaches the subscriptions resolved to eventId on this PID.
    void handleStreamEvent(unsigned short pid, unsigned short eventId, char version,
                           std::string data);

    // --- callbacks of the carousel stack (context: the ObjectCarousel) -------
    // The stack's clock: clockSource(), by default monotonicMilliseconds.
    static uint32_t get_clock_tick_function();
    static void state_change_notify(void* context, DSMCCOCDL_STATE state);
    static int stream_request_func(void* context, uint16_t associationTag);
    static void object_state_notify(void* context, void* key, DSMCCOCDL_OBJSTATE state,
                                    const unsigned char* data, unsigned long length,
                                    unsigned long kind);
    // The request-list lock handed to the stack with each carousel handle;
    // the context is the manager.
    static void lockRequestListHook(void* context);
    static void unlockRequestListHook(void* context);

    // False for a section whose CRC_32 does not match, while the check is on.
    bool sectionCrcMatches(const unsigned char* section, int length) const;

    // Gives an object up whose service's table names no carousel for its tag.
    void giveUp(Object* object);

    // One dsmcc_same_carousel call waiting for tables (same_carousel.cpp):
    // its services, the PMT requests it started, and its own condition
    // variable (CLOCK_MONOTONIC, on tableMutex), signalled when a table of
    // one of its services arrives or the cache is cleared.
    struct PmtWaiter {
        std::vector<unsigned short> services;
        std::vector<unsigned short> started;
        pthread_cond_t arrived;
        bool cleared = false;
    };
    bool pmtMissing(unsigned short serviceId) const;
    // Whether an object, a carousel or a waiting call needs the service.
    bool serviceInUse(unsigned short serviceId) const;
    PmtWaiter* waiterFor(unsigned short serviceId) const;
    void wakePmtWaiters(unsigned short serviceId);
    // Clearing the cache ends every wait without an answer.
    void cancelPmtWaiters();
    bool carouselsMatch(const DvbUrl& first, const DvbUrl& second);

    pthread_mutex_t requestListMutex;
    pthread_mutex_t tableMutex;
    std::vector<ObjectCarousel*> carousels;
    std::multimap<void*, Object*> objects;
    // Where each object of `objects` is entered (iterators of a multimap stay
    // valid until their own entry is erased).
    std::unordered_map<Object*, std::multimap<void*, Object*>::iterator> objectEntries;
    std::map<unsigned short, int32_t> pidFilterCounts;
    std::map<unsigned short, PMT*> pmts;
    std::list<Object*> streamEvents;
    // Where each subscription stands in streamEvents and in the two lookups
    // below, so that taking one off walks none of the others.
    struct SubscriptionEntry {
        std::list<Object*>::iterator inOrder;  // in streamEvents
        std::list<Object*>::iterator inVideo;  // in subscriptionsByVideo
        std::list<Object*>::iterator inMatch;  // in subscriptionsByMatch
        // The entry of subscriptionsByMatch (map iterators stay valid), so
        // that taking a subscription off needs no key made (no memory).
        std::map<std::pair<void*, std::string>, std::list<Object*>>::iterator matchList;
    };
    std::unordered_map<Object*, SubscriptionEntry> streamEventEntries;
    // The subscriptions of each videoId, and of each listener and name
    // (what unsubscription matches), each in subscription order.
    std::unordered_map<void*, std::list<Object*>> subscriptionsByVideo;
    std::map<std::pair<void*, std::string>, std::list<Object*>> subscriptionsByMatch;
    std::list<PmtWaiter*> pmtWaiters;
    // Whether the constructor's mutexes could be made; when not, every
    // operation fails with 1.
    bool ready = false;

    // While pmtChanged re-opens the pending objects of a service, giving one
    // up does not drop the table the others of the walk still need: the
    // request is stopped after the walk, when nothing of the service waits.
    static constexpr int kNoService = -1;
    int reopeningService = kNoService;
    bool giveUpDuringReopen = false;
    // dsmcc_set_cached_reads; off by default.
    bool cachedReads = false;
    // dsmcc_set_release_read_files; off by default.
    bool releaseReadFiles = false;
    // dsmcc_set_section_crc_check; off by default (the host's filters check).
    bool checkSectionCrc = false;
    // Sections dropped for a bad CRC_32 on PIDs no carousel lists (stream
    // events).
    unsigned long otherCrcErrors = 0;
    // When each PMT request was started (stack's clock), while its table
    // has not arrived; the PMT time-out; the last deadline check.
    std::map<unsigned short, uint32_t> pmtRequestTicks;
    uint32_t pmtTimeoutMs = kDefaultPmtTimeoutMs;
    uint32_t lastDeadlineCheck = 0;
    bool deadlinesChecked = false;
    // dsmcc_set_memory_budget: every carousel's module memory counts here.
    DSMCCDC_BUDGET memoryBudget;
};

}  // namespace VornaHbbTV

#endif  // DSMCC_LUMEQ_DSMCC_H
