// object.h - a file, directory or stream-event object the browser opens by
// dvb:// URL, as the manager keeps it.
#ifndef DSMCC_MANAGER_OBJECT_H
#define DSMCC_MANAGER_OBJECT_H

#include <cstddef>
#include <string>
#include <vector>

#include "api/base/vorna_dsmcc.h"
#include "carousel/dc/DSMCC_DC.h"
#include "carousel/oc/DSMCC_OC.h"
#include "manager/lumeq_dsmcc.h"

namespace VornaHbbTV {

// One object the browser opened by URL and handle: a file, a directory
// or a stream-event object read as a file. Base of the subscriptions.
class LumeqDSMCC::Object : public VornaDSMCCObject {
  public:
    // manager is the owner: its objects table holds the object, its memory
    // budget counts the data copy, and a pending object opens again through
    // it. Null for an object of no manager (no budget, never re-opened).
    Object(LumeqDSMCC* manager, const char* url, void* handle);
    // Leaves its carousel, releases its data; an object destroyed unread
    // and not closed, and that has not reported yet, sends type 6.
    ~Object() override;

    // 1 when not attached; 2 otherwise. Requests at once when the carousel
    // is mounted (DSMCCOCDL_MOUNTED or DSMCCOCDL_MOUNTED_DOWNLOADED: its
    // service gateway is in, the walk waits for whatever else it needs),
    // else at its next mounted report.
    int open() override;
    // 2 not acquired; 1 no data; 0 the data once, then null and 0.
    int read(void** data, int* length) override;
    // 0 with a strdup copy of the MIME type or null.
    int getMimeType(char** mimeType) override;
    // dsmcc_get_directory_names: 0 with a malloc'ed copy of the binding
    // names, each followed by a zero byte (null and 0 for none); 2 before
    // arrival; 1 not a directory or no memory.
    int getDirectoryNames(char** names, unsigned long* namesLength) const;

    // The stack reports arrival (data valid only during the call).
    virtual void handleAcquired(const unsigned char* data, int length, unsigned long kind);
    // The stack reports that the object does not exist.
    virtual void handleDoesNotExist();
    // The service's program map table arrived while the object was pending.
    virtual void pmtChangedAction();

    // Asks the stack for the object, at most once while attached to one
    // carousel.
    void requestDownload();
    // Leaves its carousel before it is told anything (the PMT moved the
    // object to another carousel or removed its carousel): its request
    // with the stack is cancelled, and a later attachment requests anew.
    void detachUnanswered();
    // Ends the open with event 6 unless it had an outcome already; no
    // later report of any carousel reaches it.
    void endWithFailure();
    // Type 5 was sent, or the open was ended: nothing more comes.
    bool isAnswered() const { return acquiredFinal || ended; }

    // Replaces the data with a copy of length bytes; false (and no data)
    // when the copy cannot be allocated or the library's memory budget
    // has no room for it.
    bool setData(const unsigned char* bytes, int length);
    // Frees the data and gives its bytes back to the budget.
    void dropData();
    void setCarousel(ObjectCarousel* newCarousel) { carousel = newCarousel; }
    ObjectCarousel* getCarousel() const { return carousel; }
    DSMCCOCDL_OBJSTATE getState() const { return state; }
    void setState(DSMCCOCDL_OBJSTATE newState) { state = newState; }
    unsigned short getServiceId() const { return serviceId; }
    unsigned char getComponentTag() const { return componentTag; }
    const std::string& getPath() const { return path; }
    // False when the URL was refused by the reader: such an object is
    // never looked up (no table is requested for it).
    bool hasValidUrl() const { return urlValid; }
    // Ends an object whose URL was refused: type 6 at once.
    void refuseUrl() { handleDoesNotExist(); }
    void setPending(bool value) { pending = value; }
    bool getPending() const { return pending; }
    bool getRequested() const { return requested; }
    // The object is closed by the browser or the manager: no type-6 event
    // on destruction.
    void setClosed() { reportOnDestruction = false; }
    // BIOP kind of the acquired object (0 before arrival).
    unsigned long getKind() const { return kind; }
    // Where the acquired object's BIOP message lies (moduleId, objectKey);
    // false before arrival or when the carousel could not tell.
    bool getLocation(unsigned short* moduleId, std::vector<unsigned char>* key) const;
    // Type 5 was sent: no later report of the stack reaches the object.
    bool isAcquiredFinal() const { return acquiredFinal; }
    // Key of the object's request with the stack: the browser's handle, or
    // the object itself for handle-less objects (so several of them on one
    // carousel each find their own report).
    void* requestKey() { return getIdentifier() ? getIdentifier() : this; }

    // Allocator of the data copies (malloc; tests put a failing one here).
    static void* (*allocateData)(size_t size);

  protected:
    // length while there is no data.
    static constexpr int kNoLength = -1;

    // Sends type 5 or 6 for this object; afterwards destruction reports
    // nothing more. Outcomes of a handle: at most one 6, which is not
    // final while the handle stays open (a later carousel version that
    // adds the object sends 5), and at most one 5, which is final: later
    // reports of the stack (a new version that changes or drops the
    // object) leave the object, its state and its data as they are.
    void sendObjectEvent(int type);

    LumeqDSMCC* manager;
    ObjectCarousel* carousel;
    DSMCCOCDL_OBJSTATE state;
    int length;
    unsigned char* data;
    bool handedOut;
    std::string path;
    unsigned char componentTag;
    unsigned short serviceId;
    bool pending;
    bool requested;
    bool reportOnDestruction;
    unsigned long kind;
    bool urlValid = false;
    // A directory's binding names as dsmcc_get_directory_names gives them.
    std::string directoryNames;
    bool acquiredFinal = false;
    bool ended = false;            // endWithFailure: final event 6
    bool requestReleased = false;  // the stack's request was cancelled on arrival
    bool failedSent = false;
    bool located = false;
    unsigned short locationModuleId = 0;
    std::vector<unsigned char> locationKey;
    // The budget the data copy is counted in, and its bytes.
    DSMCCDC_BUDGET* dataBudget = nullptr;
    size_t dataBudgetBytes = 0;
};

}  // namespace VornaHbbTV

#endif  // DSMCC_MANAGER_OBJECT_H
