// vorna_dsmcc.h - the abstract carousel manager and object interfaces behind
// the exported dsmcc_ functions. The browser never sees these classes: it
// names objects by opaque handles of its own, and a manager maps handles to
// objects.
#ifndef DSMCC_VORNA_DSMCC_H
#define DSMCC_VORNA_DSMCC_H

#include <map>

// Base of every object a manager opens for the browser (file, directory,
// stream-event object). Always destroyed through its virtual destructor.
class VornaDSMCCObject {
  public:
    // Keeps the browser's handle (null for objects the browser does not name
    // by handle) and a strdup copy of url (null when url is null or the copy
    // cannot be made).
    VornaDSMCCObject(const char* url, void* identifier);
    virtual ~VornaDSMCCObject();
    VornaDSMCCObject(const VornaDSMCCObject&) = delete;
    VornaDSMCCObject& operator=(const VornaDSMCCObject&) = delete;

    virtual int open() = 0;
    virtual int read(void** data, int* length) = 0;
    virtual int getMimeType(char** mimeType) = 0;

    void* getIdentifier() const { return identifier; }
    // The URL copy, or null.
    const char* getUrl() const { return url; }

  private:
    void* identifier;
    char* url;
};

// Interface of a carousel manager; every exported dsmcc_ function dispatches
// to one of these operations of the started manager. Results: the exported
// functions' codes, 0 success, 1 failure, 2 under way (the outcome arrives as
// an event).
//
// The defaults describe a manager that registers its objects in objectMap:
// open reserves the handle, a subclass puts the object into the entry, read
// and getMimeType forward to it and close destroys it. The map does not own
// its objects on its own: the destructor does not delete them.
class VornaDSMCC {
  public:
    VornaDSMCC();
    virtual ~VornaDSMCC();
    VornaDSMCC(const VornaDSMCC&) = delete;
    VornaDSMCC& operator=(const VornaDSMCC&) = delete;

    // Enters handle -> null (replacing an entry for the same handle); 0.
    virtual int open(const char* url, void* handle);
    // 1 for an unknown handle; otherwise deletes the entry's object (if any),
    // removes the entry and answers 0.
    virtual int close(void* handle);
    // 1 for an unknown handle or an entry without object (out-parameters
    // untouched); otherwise the object's answer.
    virtual int read(void* handle, void** data, int* length);
    virtual int getMimeType(void* handle, char** mimeType);
    // 0, nothing done.
    virtual int clearCache();
    virtual int subscribeStreamEvent(const char* url, const char* eventName, void* value1,
                                     void* value2, void* value3);
    virtual int subscribeXMLStreamEvent(const char* eventName, unsigned short eventId,
                                        unsigned short serviceId, unsigned char componentTag,
                                        void* value1, void* value2, void* value3);
    virtual int unsubscribeStreamEvent(const char* eventName, void* value);
    virtual int unsubscribeAllStreamEvents(void* value);
    virtual bool sameCarousel(const char* url1, const char* url2) = 0;
    // Declared for subclasses; nothing in the library calls it.
    virtual VornaDSMCCObject* createObject(const char* url, void* handle) = 0;
    // Extension (dsmcc_get_object_kind): 1 here (no object knows its kind).
    virtual int getObjectKind(void* handle, unsigned long* kind);
    // Extension (dsmcc_set_cached_reads): 1 here (no requests to answer).
    virtual int setCachedReads(bool allow);
    // Extension (dsmcc_set_release_read_files): 1 here (nothing is held).
    virtual int setReleaseReadFiles(bool release);
    // Extension (dsmcc_get_object_id): 1 here (no object knows its place).
    virtual int getObjectId(void* handle, unsigned long* carouselId, unsigned long* moduleId,
                            unsigned char* key, unsigned int* keyLength);
    // Extensions (dsmcc_set_memory_budget, dsmcc_get_memory_use): 1 here.
    virtual int setMemoryBudget(unsigned long perCarousel, unsigned long total);
    virtual int getMemoryUse(unsigned long* heldBytes, unsigned long* refusedModules);
    // Extensions (dsmcc_tick, dsmcc_set_pmt_timeout): 1 here.
    virtual int tick();
    virtual int setPmtTimeout(unsigned long milliseconds);

  protected:
    std::map<void*, VornaDSMCCObject*> objectMap;
};

#endif  // DSMCC_VORNA_DSMCC_H
