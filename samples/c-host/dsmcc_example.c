/*
 * dsmcc_example.c - a minimal host for libdsmcc, in C.
 *
 * It plays the part of the receiver and of the browser at once: it starts the
 * library, opens one dvb:// URL, plays a file of sections (as a demultiplexer
 * would hand them over) and writes the object's bytes to standard output.
 *
 *     dsmcc-example [--heap] FILE.sections URL [PASSES]
 *     dsmcc-example --version
 *
 * A file of sections holds whole PSI and DSM-CC sections in stream order, each
 * as PID (2 bytes, big-endian), length (2 bytes, big-endian) and the section
 * from table_id to CRC_32. The library takes an object only from module data
 * that arrives after it was asked for, so the file is played up to PASSES
 * times (default 4), as a broadcast repeats its carousel.
 *
 * The DVB layer and the event sink below are what an integrator writes. They
 * are called with the library's mutex held, so they only record what was
 * asked and return; the sections are delivered, and the events handled, from
 * the main loop. Everything runs on one thread here; a receiver would deliver
 * sections from its own DVB thread.
 *
 * With --heap it also tells on stderr how many bytes of heap the library
 * holds with the object's carousel mounted and whole: once the object has
 * arrived, the file is played one more time from start to end, so that every
 * module the DIIs announce has been acquired and is held, and the heap is
 * measured after that pass. What a carousel costs on the box (glibc 2.33 or
 * later), the same on every run: at the object's arrival itself it would
 * depend on which modules the library had to fetch again, by its clock, to
 * give the object from data that came after the request.
 *
 * Exit status: 0 when the object was written, 1 otherwise (one line on stderr).
 */
#include <dsmcc/dsmcc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define PID_COUNT 8192
#define SERVICE_COUNT 65536
#define EVENT_QUEUE 64

/* ------------------------------------------------------------------------- */
/* The receiver's side: what the library asked for                           */
/* ------------------------------------------------------------------------- */

static unsigned char g_pid_filtered[PID_COUNT];
/* Per service: whether its PMT is requested, and the CRC_32 of the last PMT
 * section delivered for it (0 with none delivered since the request). */
static unsigned char g_pmt_requested[SERVICE_COUNT];
static unsigned long g_pmt_delivered_crc[SERVICE_COUNT];
/* program_number to program_map_PID, from the PAT; 0xFFFF while unknown. */
static unsigned short g_pmt_pid[SERVICE_COUNT];

int dvb_init(void) { return 0; }
int dvb_shutdown(void) { return 0; }

int dvb_start_filter_pid(unsigned short pid) {
    if (pid < PID_COUNT) g_pid_filtered[pid] = 1;
    return 0;
}

int dvb_stop_filter_pid(unsigned short pid) {
    if (pid < PID_COUNT) g_pid_filtered[pid] = 0;
    return 0;
}

int dvb_start_pmt_request(unsigned short serviceId) {
    g_pmt_requested[serviceId] = 1;
    g_pmt_delivered_crc[serviceId] = 0;
    return 0;
}

int dvb_stop_pmt_request(unsigned short serviceId) {
    g_pmt_requested[serviceId] = 0;
    return 0;
}

/* ------------------------------------------------------------------------- */
/* The browser's side: events, queued by the sink and handled by the loop     */
/* ------------------------------------------------------------------------- */

struct event {
    int type;
    void* handle;
};

static struct event g_events[EVENT_QUEUE];
static unsigned g_event_count;

static void free_record(DsmccEventRecord* record) {
    if (!record) return;
    free(record->name);
    free(record->data);
    free(record->text);
    free(record->status);
    free(record);
}

int vorna_hbbtv_send_event(int type, void* payload) {
    DsmccEventRecord* record = (DsmccEventRecord*)payload;
    if (g_event_count < EVENT_QUEUE && record) {
        g_events[g_event_count].type = type;
        g_events[g_event_count].handle = record->handle;
        g_event_count++;
    }
    /* The record belongs to the host from this call on. */
    free_record(record);
    return 0;
}

/* ------------------------------------------------------------------------- */
/* Sections                                                                   */
/* ------------------------------------------------------------------------- */

static unsigned read16(const unsigned char* p) { return ((unsigned)p[0] << 8) | p[1]; }

static unsigned long read32(const unsigned char* p) {
    return ((unsigned long)p[0] << 24) | ((unsigned long)p[1] << 16) | ((unsigned long)p[2] << 8) |
           p[3];
}

/* section_length of a section of length bytes, or 0 when the section is too
 * short for its own header and CRC_32 or its section_length runs past it. */
static unsigned section_length(const unsigned char* section, unsigned length) {
    unsigned n;
    if (length < 3 + 5 + 4) return 0;
    n = read16(section + 1) & 0x0FFF;
    if (n < 5 + 4 || 3 + n > length) return 0;
    return n;
}

/* program_association_section (ISO/IEC 13818-1 table 2-25): program_number to
 * program_map_PID; program_number 0 names the network PID and is skipped. */
static void take_pat(const unsigned char* section, unsigned length) {
    unsigned n = section_length(section, length);
    unsigned offset;
    if (n == 0) return;
    /* The loop runs from after last_section_number to before CRC_32. */
    for (offset = 8; offset + 4 <= 3 + n - 4; offset += 4) {
        unsigned program_number = read16(section + offset);
        unsigned pid = read16(section + offset + 2) & 0x1FFF;
        if (program_number != 0) g_pmt_pid[program_number] = (unsigned short)pid;
    }
}

/* A TS_program_map_section (table 2-28) of a requested service goes to the
 * library when it is new since the request or its CRC_32 changed. Without a
 * PAT in the file, any PID may carry the PMT. */
static void take_pmt(unsigned pid, unsigned char* section, unsigned length) {
    unsigned n = section_length(section, length);
    unsigned program_number;
    unsigned long crc;
    if (n == 0) return;
    program_number = read16(section + 3);
    if (!g_pmt_requested[program_number]) return;
    if (g_pmt_pid[program_number] != 0xFFFF && g_pmt_pid[program_number] != pid) return;
    crc = read32(section + 3 + n - 4);
    if (crc == g_pmt_delivered_crc[program_number] && crc != 0) return;
    g_pmt_delivered_crc[program_number] = crc;
    dvb_pmt_changed((unsigned short)program_number, section, (int)(3 + n));
}

/* ------------------------------------------------------------------------- */
/* Main loop                                                                  */
/* ------------------------------------------------------------------------- */

enum outcome { WAITING, WRITTEN, FAILED };

/* Handles the queued events: the object's arrival (read it and write it out)
 * or its failure. Called between two deliveries, without the library's mutex. */
static enum outcome handle_events(void* handle) {
    enum outcome result = WAITING;
    unsigned i;
    for (i = 0; i < g_event_count && result == WAITING; ++i) {
        if (g_events[i].handle != handle) continue;
        if (g_events[i].type == DSMCC_EVENT_OBJECT_ACQUIRED) {
            void* data = NULL;
            int length = 0;
            char* mime = NULL;
            if (dsmcc_read(handle, &data, &length) != 0 || length < 0) {
                fprintf(stderr, "dsmcc-example: the object arrived but cannot be read\n");
                result = FAILED;
                break;
            }
            if (dsmcc_get_mime_type(handle, &mime) == 0 && mime) {
                fprintf(stderr, "dsmcc-example: %d bytes, %s\n", length, mime);
                free(mime);
            }
            if (length > 0 && fwrite(data, 1, (size_t)length, stdout) != (size_t)length) {
                fprintf(stderr, "dsmcc-example: cannot write the object\n");
                result = FAILED;
                break;
            }
            result = fflush(stdout) == 0 ? WRITTEN : FAILED;
        } else if (g_events[i].type == DSMCC_EVENT_OBJECT_FAILED) {
            fprintf(stderr, "dsmcc-example: the object does not exist or cannot arrive\n");
            result = FAILED;
        }
    }
    g_event_count = 0;
    return result;
}

/* The whole file in one malloc'ed buffer, or null when it cannot be read. */
static unsigned char* read_file(const char* path, size_t* size) {
    FILE* file = fopen(path, "rb");
    unsigned char* data = NULL;
    size_t capacity = 0;
    size_t used = 0;
    int failed = 0;
    if (!file) return NULL;
    for (;;) {
        size_t got;
        if (used == capacity) {
            size_t grown = capacity ? 2 * capacity : 65536;
            unsigned char* bigger = (unsigned char*)realloc(data, grown);
            if (!bigger) {
                failed = 1;
                break;
            }
            data = bigger;
            capacity = grown;
        }
        got = fread(data + used, 1, capacity - used, file);
        used += got;
        if (got == 0) break;
    }
    if (ferror(file)) failed = 1;
    fclose(file);
    if (failed) {
        free(data);
        return NULL;
    }
    *size = used;
    return data;
}

/* Bytes of heap in use, or -1 where the C library does not say. (Checked
 * here, below the standard headers that define __GLIBC__.) */
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
#include <malloc.h>
#define HAVE_MALLINFO2 1
#endif

static long long heap_in_use(void) {
#ifdef HAVE_MALLINFO2
    /* Chunks in the arenas plus blocks big enough to be mapped on their own. */
    struct mallinfo2 info = mallinfo2();
    return (long long)(info.uordblks + info.hblkhd);
#else
    return -1;
#endif
}

/* One pass over the file. Returns the outcome once it is known. */
static enum outcome play(unsigned char* file, size_t size, void* handle) {
    size_t offset = 0;
    enum outcome result = WAITING;
    while (result == WAITING && size - offset >= 4) {
        unsigned pid = read16(file + offset) & 0x1FFF;
        unsigned length = read16(file + offset + 2);
        unsigned char* section = file + offset + 4;
        if (length > size - offset - 4) {
            fprintf(stderr, "dsmcc-example: the file of sections ends inside a section\n");
            return FAILED;
        }
        offset += 4 + length;
        if (length == 0) continue;
        switch (section[0]) {
            case 0x00:
                take_pat(section, length);
                break;
            case 0x02:
                take_pmt(pid, section, length);
                break;
            default:
                if (g_pid_filtered[pid])
                    dvb_drop_section((unsigned short)pid, section, (int)length);
                break;
        }
        result = handle_events(handle);
    }
    return result;
}

int main(int argc, char** argv) {
    static char handle_token; /* any address unique among open objects */
    void* handle = &handle_token;
    unsigned char* file;
    size_t size = 0;
    long passes = 4;
    long pass;
    enum outcome result = WAITING;
    int report_heap = 0;
    long long heap_before;

    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("%s\n", dsmcc_version());
        return 0;
    }
    if (argc > 1 && strcmp(argv[1], "--heap") == 0) {
        report_heap = 1;
        --argc;
        ++argv;
    }
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: dsmcc-example [--heap] FILE.sections URL [PASSES]\n");
        return 1;
    }
    if (argc == 4) {
        char* end = NULL;
        passes = strtol(argv[3], &end, 10);
        if (!end || *end != '\0' || passes < 1 || passes > 1000) {
            fprintf(stderr, "dsmcc-example: PASSES must be a number from 1 to 1000\n");
            return 1;
        }
    }
    /* The header compiled against and the library loaded should agree. */
    if (strcmp(dsmcc_version(), DSMCC_VERSION_STRING) != 0)
        fprintf(stderr, "dsmcc-example: built with dsmcc %s, running with %s\n",
                DSMCC_VERSION_STRING, dsmcc_version());

    file = read_file(argv[1], &size);
    if (!file) {
        fprintf(stderr, "dsmcc-example: cannot read %s\n", argv[1]);
        return 1;
    }
    memset(g_pmt_pid, 0xFF, sizeof g_pmt_pid);

    heap_before = heap_in_use();
    dsmcc_start();
    if (dsmcc_get_file(argv[2], handle) == 2)
        result = handle_events(handle);
    else
        result = FAILED;
    for (pass = 0; pass < passes && result == WAITING; ++pass) result = play(file, size, handle);
    if (result == WAITING)
        fprintf(stderr, "dsmcc-example: the object did not arrive in %ld passes\n", passes);
    if (report_heap && result == WRITTEN) {
        long long heap_now;
        /* A whole pass more; no event of it concerns a null handle. */
        play(file, size, NULL);
        heap_now = heap_in_use();
        if (heap_before < 0 || heap_now < 0)
            fprintf(stderr, "dsmcc-example: this C library does not tell its heap in use\n");
        else
            fprintf(stderr, "dsmcc-example: heap held by the library: %lld bytes\n",
                    heap_now - heap_before);
    }
    dsmcc_close_file(handle);
    dsmcc_stop();
    free(file);
    return result == WRITTEN ? 0 : 1;
}
