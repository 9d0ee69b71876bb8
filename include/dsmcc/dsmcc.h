/*
 * dsmcc.h - DSM-CC object carousel access for an HbbTV browser.
 *
 * The browser names files, directories and stream-event objects of the
 * object carousels of a DVB transport stream (ISO/IEC 13818-6, ETSI EN 301 192,
 * ETSI TR 101 202) by dvb:// URLs. The library finds the carousel through
 * the service's program map table, asks the receiver's DVB layer to filter its
 * PIDs, rebuilds the modules and resolves the path. Outcomes arrive later as
 * events through vorna_hbbtv_send_event().
 *
 * Results of the dsmcc_ functions: 0 success, 1 failure (library not started,
 * unknown handle, nothing matched, a URL it does not read, no memory), 2
 * under way (the outcome arrives as an event). Out-parameters are written
 * only where a function says so.
 *
 * URLs. One reader, shared with the dsmcc tool, takes
 *
 *     dvb://<onid>.<tsid>.<sid>.<component_tag>[/<path>]
 *
 * the scheme in any case, exactly four fields of hexadecimal digits (no
 * sign, no 0x; leading zeros allowed; onid, tsid and sid at most FFFF, the
 * component tag at most FF), then '/' or the end of the text. The path is
 * split at '/', each component percent-decoded ("x%20y.txt" names
 * "x y.txt", "%3F" a '?', "%25" a '%'; other bytes, '?' and '#' included,
 * stand for themselves), and empty and "." components are dropped: so
 * "dvb://1.2.3.4", "dvb://1.2.3.4/" and "dvb://1.2.3.4/./" name the
 * carousel's root and "dir/" names "dir". Not read (dsmcc_get_file posts
 * event 6 before it returns, a subscription and dsmcc_same_carousel answer
 * 1; no table is requested): a null or empty URL, any other scheme, three or
 * five fields, a field that is not hexadecimal or out of range, "..", a '%'
 * not followed by two hexadecimal digits, a component decoding to '/' or a
 * zero byte, and a decoded path longer than 255 bytes (the longest the
 * library looks up; it is never cut to a shorter one).
 *
 * How long an open stays pending (every open gets its outcome, event 5 or
 * event 6 (after which a 5 may still come, see DSMCC_EVENT_OBJECT_FAILED);
 * every subscription ends with one "error"): it waits for its service's PMT at most
 * dsmcc_set_pmt_timeout (default DSMCC_DEFAULT_PMT_TIMEOUT_MS), then for the carousel's service
 * gateway and its own module at most the moduleTimeOut its DII gives (no time-out when the DII
 * gives none: such an open waits while the carousel is broadcast, and ends on dsmcc_close_file,
 * dsmcc_clear_cache, dsmcc_stop or a PMT that drops the carousel). The library has no thread:
 * deadlines are checked when it is entered and by dsmcc_tick, which a host that may go quiet calls
 * about once a second.
 *
 * Channel change: call dsmcc_clear_cache when the browser's application and
 * service go (it ends every pending open with event 6 and every subscription
 * with "error", stops every filter and PMT request, and frees every object:
 * buffers handed out by dsmcc_read are invalid from then on); PMT updates of
 * the same service need nothing (dvb_pmt_changed follows them). dsmcc_stop
 * is for the end of the browser, not for a channel change.
 *
 * Sections. The DVB layer hands over whole sections whose CRC_32 has been
 * checked (section filters normally do): the library does not check them by
 * default and takes a damaged section's bytes as they are. A host whose
 * filters do not check turns on the library's own check with
 * dsmcc_set_section_crc_check.
 *
 * Failures inside the library: no exception leaves it. An open or
 * subscription that runs out of memory part-way ends with its event (6, or
 * "error"), or the call answers 1 when nothing was opened; a table or section
 * that cannot be stored for want of memory is dropped (the broadcast repeats
 * it). A mutex that cannot be made leaves the library stopped (dsmcc_start
 * does nothing more).
 *
 * Threads: the library has no thread of its own. Every dsmcc_ function may be
 * called from any thread, concurrently with each other and with the two DVB
 * callbacks, except dsmcc_start and dsmcc_stop, which must not overlap any
 * other entry. The library calls the DVB layer, the event sink and the log
 * function with an internal, non-recursive mutex held: the host must not call
 * any dsmcc_ function or DVB callback from inside those calls (queue and
 * return).
 *
 * Exceptions: none leaves the library, and none may enter it: the functions it
 * imports (the DVB layer, the event sink, the log function, the host classes
 * of host_pmt.h and host_sha256.h) must throw nothing. The carousel stack
 * inside is built without exception handling (smaller on the box), so an
 * exception thrown into it cannot unwind (on MIPS it ends the process).
 */
#ifndef DSMCC_DSMCC_H
#define DSMCC_DSMCC_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define DSMCC_API __attribute__((visibility("default")))
#else
#define DSMCC_API
#endif

/* ------------------------------------------------------------------------- */
/* Events posted to the browser                                               */
/* ------------------------------------------------------------------------- */

/** An opened file, directory or stream-event object has arrived; dsmcc_read hands it out. */
#define DSMCC_EVENT_OBJECT_ACQUIRED 5
/**
 * An opened object will not arrive (it does not exist in the carousel's current
 * version, lies in another carousel, or was dropped unread).
 *
 * Per handle: at most one event 6 and at most one event 5. Event 6 for an
 * object the carousel's current version lacks is not final while the handle
 * stays open: should a later version add the object, event 5 follows. Event 6
 * is final when the open was ended: its PMT did not come in time
 * (dsmcc_set_pmt_timeout), the PMT names no carousel for its tag (also when a
 * new PMT removes the carousel), its module or the service gateway's passed
 * the DII's moduleTimeOut or was refused by the memory budget, or the cache
 * was cleared or the library stopped. Event 5 is final: later versions do not
 * change what the handle reads, and no further event comes for it. An open
 * whose carousel a new PMT replaces or moves to other PIDs is answered by
 * the carousel the PMT names now.
 */
#define DSMCC_EVENT_OBJECT_FAILED 6
/** A subscribed stream event fired (status "trigger") or a subscription ended ("error"). */
#define DSMCC_EVENT_STREAM_EVENT 9

/**
 * The record that goes with every event. Allocated with malloc; with the call
 * to vorna_hbbtv_send_event the record and every string in it belong to the
 * host, which releases them with free. Words a type does not use are zero.
 *
 * Type 5 and 6: handle (the handle given to dsmcc_get_file; null for a
 * stream-event subscription). Type 9: listener, name, data (the event's private
 * data as uppercase hex, two digits for every byte, zero bytes included; "" for
 * "error"), text (the private data up to its first zero byte; "" for "error"),
 * status ("trigger" or "error"), videoId. The private data of an event is that
 * of the section's stream event descriptors whose eventId is the section's.
 */
typedef struct DsmccEventRecord {
    void* handle;
    void* listener;
    char* name;
    char* data;
    char* text;
    char* status;
    void* videoId;
} DsmccEventRecord;

/* ------------------------------------------------------------------------- */
/* Browser interface (exported)                                               */
/* ------------------------------------------------------------------------- */

/**
 * Starts the library and registers it with the DVB layer (dvb_init). A call
 * while started does nothing (the running library stays as it is); when the
 * library cannot be made (no memory, no mutex) it stays stopped and every
 * other function answers 1.
 */
DSMCC_API void dsmcc_start(void);

/** Clears everything (filters, PMT requests, objects), calls dvb_shutdown and stops. No-op when
 * stopped. */
DSMCC_API void dsmcc_stop(void);

/**
 * Opens the object named by url under the caller's handle (unique among open
 * objects). Answers 2: the outcome arrives as event 5 or 6 carrying handle
 * (for a URL the library does not read, event 6 comes before the call
 * returns; the handle then stays open until dsmcc_close_file like any failed
 * one). 1 when not started or when there is no memory for the open (no event
 * then). Opening a handle that is still open closes the earlier object first
 * (silently, as dsmcc_close_file would).
 */
DSMCC_API int dsmcc_get_file(const char* url, void* handle);

/**
 * 0: the first read after arrival gives the object's buffer (owned by the
 * library, valid until dsmcc_close_file or dsmcc_clear_cache) and its size;
 * every later read gives null and 0. 1: unknown handle, a file still waiting
 * for its program map table, or no data. 2: not arrived yet.
 */
DSMCC_API int dsmcc_read(void* handle, void** data, int* length);

/** 0: the object was destroyed (no event follows). 1: unknown handle. */
DSMCC_API int dsmcc_close_file(void* handle);

/**
 * 0: *mimeType holds a malloc'ed copy of the MIME type (release with free), or
 * null when the library knows none. 1: unknown handle (untouched).
 */
DSMCC_API int dsmcc_get_mime_type(void* handle, char** mimeType);

/**
 * Drops every carousel, object, filter and table request; every open without
 * an outcome ends with event 6 first. 0; 1 when not started.
 */
DSMCC_API int dsmcc_clear_cache(void);

/**
 * Subscribes to the stream event eventName of the stream-event object at url.
 * value1 is not used; value2 (listener) and value3 (videoId) travel in every
 * type-9 event; with a null listener no event is ever sent. Answers 2; 1 at
 * once, with no event and nothing requested, for a URL the library does not
 * read (see "URLs" above) or when not started.
 * The name is looked up in that object only, and its events count only when
 * they arrive on the stream the object's tap names in the URL's service.
 * Each new version of the object resolves the name again: an event id or a
 * stream it changed is followed from then on.
 *
 * A subscription ends with exactly one type-9 event of status "error" (name
 * the subscribed name, data and text ""), after which no event comes for it
 * and dsmcc_stream_event_unsubscribe no longer finds it. It comes when the
 * subscription can never fire: the URL names no object (or a new version
 * removes it), an object that is not a stream-event object, one whose
 * message names no event stream, or one that does not list the name; when
 * the service's program map table no longer leads to the carousel; and
 * when the subscription is ended by dsmcc_stream_event_unsubscribe(_all),
 * dsmcc_clear_cache or dsmcc_stop. It is posted from inside the call that
 * ended the subscription (a dvb_drop_section or dvb_pmt_changed for the
 * broadcast's reasons).
 */
DSMCC_API int dsmcc_stream_event_subscribe(const char* url, const char* eventName, void* value1,
                                           void* value2, void* value3);

/**
 * Subscribes to eventName by event id on the stream of componentTag in the
 * service serviceId. Only the low 16 bits of eventId and serviceId and the low
 * 8 bits of componentTag count; events of that id on other streams do not.
 * Answers 0.
 */
DSMCC_API int dsmcc_xml_stream_event_subscribe(const char* eventName, unsigned short eventId,
                                               unsigned short serviceId, unsigned char componentTag,
                                               void* value1, void* value2, void* value3);

/** Ends the first subscription with this name and listener (an "error" event follows). 0; 1: none.
 */
DSMCC_API int dsmcc_stream_event_unsubscribe(const char* eventName, void* value);

/** Ends every subscription whose videoId equals value (all of them for null). 0. */
DSMCC_API int dsmcc_stream_event_unsubscribe_all(void* value);

/**
 * Whether url1 and url2 lie in the same object carousel, from the program map
 * tables. 0 with *result 1 or 0. 1 (*result untouched) when there is no
 * answer: not started, a URL the library does not read (answered at once,
 * nothing requested), a table that did not come within 10 seconds, or
 * dsmcc_clear_cache called during the wait (answered at once).
 *
 * Tables not cached are requested and waited for, up to 10 seconds measured
 * on CLOCK_MONOTONIC (a box setting its wall clock from the broadcast's time
 * table meanwhile does not move it); each call is woken by its own tables
 * alone, so calls from several threads at once are each answered as soon as
 * their tables are there. The PMT requests a call started are stopped when
 * it returns unless an open, a carousel or another call still needs them.
 * Must not be called on the thread that delivers dvb_pmt_changed.
 */
DSMCC_API int dsmcc_same_carousel(const char* url1, const char* url2, int* result);

/* BIOP object kinds: the big-endian value of the four objectKind bytes. */
#define DSMCC_KIND_SRG 0x73726700UL /* "srg" service gateway */
#define DSMCC_KIND_DIR 0x64697200UL /* "dir" directory */
#define DSMCC_KIND_FIL 0x66696C00UL /* "fil" file */
#define DSMCC_KIND_STR 0x73747200UL /* "str" stream */
#define DSMCC_KIND_STE 0x73746500UL /* "ste" stream event */

/**
 * Extension of the browser interface: the BIOP kind of an acquired object, as
 * the big-endian value of its four kind bytes (DSMCC_KIND_*).
 * 0 with *kind set; 2 before arrival; 1 for an unknown handle.
 */
DSMCC_API int dsmcc_get_object_kind(void* handle, unsigned long* kind);

/**
 * Extension of the browser interface: cached reads. With allow other than 0,
 * requests made from then on may be answered from module data that the
 * library already holds for the carousel's current version, instead of only
 * from data that arrives after the request (the default, allow 0). Cached
 * reads trade freshness for time: a file can arrive at once instead of after
 * up to one more cycle of its module, but within one version of the carousel
 * a module that changed without a new version would not be noticed. With
 * cached reads on, every DII of a carousel is also taken as it goes by, before
 * any directory names it, and its modules are acquired like the others
 * (within the memory budget): a cycle that carries each module once then
 * brings every object of the carousel, however many DIIs announce them.
 * 0; 1 when not started.
 */
DSMCC_API int dsmcc_set_cached_reads(int allow);

/**
 * Extension of the browser interface: modules given back once read, for a
 * reader that takes each file once and keeps what dsmcc_read gave it (an
 * extractor), so that the memory a carousel holds follows the files not read
 * yet instead of the whole carousel. With release other than 0, a module is
 * given back (its bytes leave dsmcc_get_memory_use) as soon as every file in
 * it has been acquired by an open since the module arrived, when the module
 * holds nothing but files: a module with a directory, a stream or a stream
 * event is kept, since paths are resolved through it. An open of one of its
 * files after that waits for the module to go by again, as without cached
 * reads. Off by default; a browser that reads a file more than once leaves
 * it off. Applies from the next section or open of each carousel.
 * 0; 1 when not started.
 */
DSMCC_API int dsmcc_set_release_read_files(int release);

/**
 * Extension of the browser interface: memory budgets in bytes, for each
 * carousel and for the whole library (0 keeps a limit as it is). Every byte a
 * carousel holds for module data counts against both (block maps, assembly
 * buffers, inflation output, published module data); a module that would
 * exceed either is not acquired and its requests end as they do for an
 * object that does not arrive: the object-failed event. The copy an open
 * object keeps (what dsmcc_read hands out) counts against the total until
 * dsmcc_close_file; a file whose copy does not fit fails the same way. What a
 * carousel holds besides module data (its record, its DSI and DII copies, its
 * module table and request records, some 50 KiB for a small carousel) counts
 * against the total as well, but is never refused. Defaults: 16 MiB per
 * carousel, 64 MiB in all. Bytes held already stay held when a limit is
 * lowered; the limits apply to the next acquisition. 0; 1 when not started or a value is not
 * accepted (the carousel limit above the total).
 */
DSMCC_API int dsmcc_set_memory_budget(unsigned long perCarousel, unsigned long total);

/**
 * Extension of the browser interface: the bytes all carousels hold now (module
 * data, the copies open objects keep, and each carousel's own records), and
 * how many module acquisitions have been refused for want of budget since
 * start. Either pointer may be null. 0; 1 when not started.
 */
DSMCC_API int dsmcc_get_memory_use(unsigned long* heldBytes, unsigned long* refusedModules);

/** Default of dsmcc_set_pmt_timeout, in milliseconds. */
#define DSMCC_DEFAULT_PMT_TIMEOUT_MS 2000
/**
 * Extension of the browser interface: how long an open (or a subscription)
 * waits for its service's program map table after the library asked for it,
 * in milliseconds of a monotonic clock; 0 waits for ever. Past it, the open ends with event 6 (a
 * subscription with its "error" event) and the PMT request is stopped; a
 * later open asks again. Default DSMCC_DEFAULT_PMT_TIMEOUT_MS, a few PMT
 * repetition periods. 0; 1 when not started.
 */
DSMCC_API int dsmcc_set_pmt_timeout(unsigned long milliseconds);
/**
 * Extension of the browser interface: checks the deadlines now. The library
 * has no thread: PMT time-outs (dsmcc_set_pmt_timeout) and module time-outs
 * (a DII's moduleTimeOut; the opens waiting for such a module end with
 * event 6, and the module is taken again for later opens) are checked at
 * most every 100 ms whenever the library is entered with a section
 * (dvb_drop_section), a PMT (dvb_pmt_changed), an open or a subscription,
 * and at every call of this function. A host that may deliver nothing for a
 * while (no signal) calls dsmcc_tick periodically, say once a second, or
 * time-outs wait for the next entry. 0; 1 when not started.
 */
DSMCC_API int dsmcc_tick(void);
/** Longest BIOP objectKey dsmcc_get_object_id writes. */
#define DSMCC_OBJECT_KEY_MAX 255

/**
 * Extension of the browser interface: where an acquired object lies in its
 * carousel, the moduleId and objectKey of its BIOP message, so that a caller
 * walking directories can tell one object bound under two names (or a
 * directory bound inside itself) from two objects. carouselId is the
 * carousel_id of the service's carousel identifier descriptor; key receives
 * the objectKey bytes as the object's BIOP message header carries them (key
 * must have room for DSMCC_OBJECT_KEY_MAX bytes; null outputs are skipped).
 * Two handles name the same object exactly when all three agree. 0 with every
 * field set; 2 before arrival; 1 for an unknown handle (also a stream-event
 * subscription) or an object the carousel cannot place.
 */
DSMCC_API int dsmcc_get_object_id(void* handle, unsigned long* carouselId, unsigned long* moduleId,
                                  unsigned char* key, unsigned int* keyLength);

/**
 * Extension of the browser interface: the names of an acquired directory (or
 * of the service gateway, the URL's root), without the ambiguity of the
 * bytes dsmcc_read gives for a directory.
 *
 * dsmcc_read hands out a directory as its binding names joined by ','
 * (no ',' after the last, 0 bytes for an empty directory), in the order of
 * the directory's bindings: the form the browser expects. A name that
 * itself holds a ',' cannot be told apart there. Here every name is
 * followed by a zero byte instead (BIOP names hold none): *names receives a
 * malloc'ed block of *length bytes in binding order, which the caller
 * releases with free; null and 0 for an empty directory. Callable as often
 * as wanted while the handle is open (it does not count as the one read).
 * 0; 2 before arrival; 1 for an unknown handle, an object that is not a
 * directory, or no memory.
 */
DSMCC_API int dsmcc_get_directory_names(void* handle, char** names, unsigned long* length);

/* ------------------------------------------------------------------------- */
/* Observability (extensions)                                                 */
/* ------------------------------------------------------------------------- */

/** Levels of the library's messages, most severe first. */
#define DSMCC_LOG_ERROR 1
#define DSMCC_LOG_WARNING 2 /* e.g. an object whose BIOP header does not read */
#define DSMCC_LOG_INFO 3    /* e.g. a module whose CRC32 descriptor does not match */
#define DSMCC_LOG_DEBUG 4   /* the carousel stack's and the manager's tracing */

/** Receives one message: a zero-terminated line without its line end. */
typedef void (*DsmccLogFunction)(void* context, int level, const char* message);

/**
 * Extension: where the library's messages go. The library never writes to
 * stdout or stderr; by default (and with a null function) no message is
 * made at all. With a function, every message of `level` or a more severe
 * one (a smaller number) is formatted (at most 511 bytes) and handed to it
 * with `context`, on the thread that entered the library and with the
 * library's internal mutex held: the same rules as for the DVB layer's
 * functions (queue and return, never call back). Messages quote names and
 * paths that the broadcast controls: bytes below 0x20 and 0x7F come as '?',
 * and the host treats the text as untrusted. A process-wide setting,
 * callable at any time (also when stopped; dsmcc_stop does not reset it);
 * set it while no other entry is running. Always 0.
 */
DSMCC_API int dsmcc_set_log_function(DsmccLogFunction function, void* context, int level);

/**
 * One object carousel the library is acquiring, and what its data-carousel
 * layer has dropped. Counters run from the carousel's creation (a carousel
 * is made by the first open that names it and goes with dsmcc_clear_cache,
 * dsmcc_stop or a PMT that no longer names it). Each counter but ddbSections
 * counts one kind of dropped or out-of-order input, whose meaning (given
 * beside it) is defined once for the library, the reference host and the
 * dsmcc tool in the source tree's common/drop_counters.h: a duplicate block,
 * for one, is a DDB of a block already placed, everywhere.
 */
typedef struct DsmccCarouselStatus {
    unsigned long carouselId;          /* carousel_id of the carousel identifier descriptor */
    unsigned short serviceId;          /* the first service whose PMT named it */
    unsigned short pid;                /* the first PID it is read from */
    int state;                         /* 0 no data .. 3 waiting for the service gateway's module,
                                          4 mounted, 5 mounted with every module */
    unsigned long modulesAnnounced;    /* modules its DIIs announce now */
    unsigned long modulesComplete;     /* of them, acquired whole */
    unsigned long ddbSections;         /* DownloadDataBlock sections taken in */
    unsigned long duplicateBlocks;     /* DDBs of a block already placed in the module being
                                          acquired (repetitions of the cycle) */
    unsigned long blockSequenceErrors; /* DDBs taken in whose block number is not one more
                                          than that of the module's DDB before */
    unsigned long moduleCrcErrors;     /* whole modules whose CRC32 descriptor does not match */
    unsigned long inflationErrors;     /* whole compressed modules that do not inflate to exactly
                                          their original_size */
    unsigned long malformedDiis;       /* DII sections, other than the version already stored,
                                          that are not well formed */
    unsigned long refusedModules;      /* module acquisitions refused for want of memory budget */
    unsigned long sectionCrcErrors;    /* sections with section_syntax_indicator 1 whose CRC_32
                                          is wrong (library check on) */
} DsmccCarouselStatus;

/**
 * Extension: the status of every carousel, in the order they were made.
 * Fills up to `capacity` records (records may be null when capacity is 0)
 * and sets *count to the number of carousels there are (which may be more
 * than capacity). 0; 1 when not started.
 */
DSMCC_API int dsmcc_get_carousel_status(DsmccCarouselStatus* records, unsigned int capacity,
                                        unsigned int* count);

/**
 * Extension: the library's own CRC_32 check of the sections it is given.
 * The library expects whole sections whose CRC_32 the host's section
 * filters have checked (see dvb_drop_section). A host whose filters do not
 * check turns this on (check other than 0): every section with
 * section_syntax_indicator 1 given to dvb_drop_section or dvb_pmt_changed
 * is then checked against its CRC_32 (CRC-32/MPEG-2, ISO/IEC 13818-1
 * Annex A) and dropped unread when it does not match; drops on a
 * carousel's PIDs are counted in its sectionCrcErrors. Off by default.
 * 0; 1 when not started.
 */
DSMCC_API int dsmcc_set_section_crc_check(int check);

/** Version of this header; dsmcc_version() gives that of the library linked. */
#define DSMCC_VERSION_MAJOR 0
#define DSMCC_VERSION_MINOR 1
#define DSMCC_VERSION_PATCH 0
#define DSMCC_VERSION_STRING "0.1.0"

/**
 * Extension of the browser interface: the version of the library loaded, as
 * "MAJOR.MINOR.PATCH" (static storage; compare with DSMCC_VERSION_STRING to
 * tell it from the header's). Callable at any time, also when not started.
 */
DSMCC_API const char* dsmcc_version(void);

/* ------------------------------------------------------------------------- */
/* Called by the DVB layer (exported)                                         */
/* ------------------------------------------------------------------------- */

/**
 * One whole section, table_id to CRC_32, of a PID that the library filters,
 * whose CRC_32 the host has checked (see "Sections" above, and
 * dsmcc_set_section_crc_check). Read during the call only. Null input, fewer
 * than 8 bytes or more than 4096 is dropped.
 */
DSMCC_API void dvb_drop_section(unsigned short pid, unsigned char* section, int length);

/**
 * The PMT section of serviceId (program_number), CRC_32 checked as for
 * dvb_drop_section. Read during the call only. Null input, fewer than 16
 * bytes, or a section_length reaching past length is dropped.
 */
DSMCC_API void dvb_pmt_changed(unsigned short serviceId, unsigned char* section, int length);

/* ------------------------------------------------------------------------- */
/* Provided by the host (imported; results are ignored)                       */
/* ------------------------------------------------------------------------- */

/** Called once by dsmcc_start; from then on the host may call the DVB callbacks. */
int dvb_init(void);
/** Called once by dsmcc_stop; when it returns no DVB callback runs or will come. */
int dvb_shutdown(void);
/** Deliver every section of pid through dvb_drop_section. */
int dvb_start_filter_pid(unsigned short pid);
/** Stop delivering pid. */
int dvb_stop_filter_pid(unsigned short pid);
/** Deliver the PMT of serviceId through dvb_pmt_changed, now and whenever it changes. */
int dvb_start_pmt_request(unsigned short serviceId);
/** Stop delivering the PMT of serviceId. */
int dvb_stop_pmt_request(unsigned short serviceId);

/**
 * The browser's event sink: type is 5, 6 or 9, payload a DsmccEventRecord
 * that now belongs to the host. Must queue and return (see Threads above).
 */
int vorna_hbbtv_send_event(int type, void* payload);

#ifdef __cplusplus
}
#endif

#endif /* DSMCC_DSMCC_H */
