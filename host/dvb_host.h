// dvb_host.h - the reference host's DVB layer: a transport stream (a file,
// standard input, a pipe or FIFO, or UDP: host/input_source.h) played on a
// thread of its own, in stream order, feeding the library as a receiver
// would (dvb_drop_section for the filtered PIDs, dvb_pmt_changed for the
// requested services). The input is read in chunks of 64 KiB.
//
// The player implements the imported functions of include/dsmcc/dsmcc.h
// (dvb_init .. dvb_stop_pmt_request). The library calls them with its table
// mutex held, so they only record the request; every delivery happens on the
// player thread, never from inside a call the library made. Use:
//
//     dsmcc_host::Player player(options);   // at most one at a time
//     dsmcc_start();                        // calls dvb_init
//     player.start();                       // the thread begins playing
//     ... dsmcc_get_file ... wait for events ...
//     player.stop();                        // joins the thread
//     dsmcc_stop();                         // calls dvb_shutdown
//
// The player is stopped before dsmcc_stop: a thread blocked inside a callback
// on the library's mutex cannot be joined from inside dvb_shutdown, which runs
// with that mutex held. dvb_shutdown itself only makes the player deliver
// nothing more.
#ifndef DSMCC_HOST_DVB_HOST_H
#define DSMCC_HOST_DVB_HOST_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/input_source.h"
#include "host/ts_demux.h"

namespace dsmcc_host {

// A stream of the made-up program map table served for a carousel on a PID
// that no PAT or PMT describes.
struct SyntheticStream {
    uint16_t pid = 0;
    int componentTag = -1;    // -1: from the first DSI (the carousel's stream only)
    int64_t carouselId = -1;  // -1: from the first DSI (the carousel's stream only)
};

struct PlayerOptions {
    // The input by name, opened by start() with openInput (host/input_source.h):
    // a path, "-" for standard input, "udp://ADDRESS:PORT".
    std::string file;
    // Or an input already open (for example one whose start a PSI scan has
    // read and put back): played instead of `file`.
    std::shared_ptr<InputSource> input;
    // Play the input again and again. Only a seekable input (a regular file)
    // can be played again: start() refuses loop for a live one.
    bool loop = false;
    uint64_t bitRate = 0;  // bits per second; 0: as fast as possible
    // Made-up service: the first stream carries the carousel (stream type
    // 0x0B, carousel_identifier_descriptor), the others stream events (0x0C).
    std::vector<SyntheticStream> synthetic;
    uint16_t syntheticServiceId = 1;
    // Start reading the file only when the library first asks for something
    // (a PMT or a PID), as a receiver that is tuned when the browser starts:
    // a small file would otherwise be over before the first request.
    bool waitForFirstRequest = true;
    // Read nothing, even once asked, until release(): an owner that makes
    // several requests (subscriptions to events on several PIDs) makes them
    // all before the first section goes by.
    bool holdUntilReleased = false;
    // Called on the player thread when the file has been played to its end
    // (without loop) or playback stopped, when a made-up PMT is ready, and
    // when a PAT with other programs than before goes by.
    std::function<void()> onProgress;
    // Called on the player thread with every section handed to the library,
    // just before dvb_drop_section, and the index of the packet that ended it
    // (0 for the first packet of the file). The bytes are valid during the
    // call only.
    std::function<void(uint16_t pid, const uint8_t* section, size_t length, uint64_t packet)>
        onSection;
    // Called on the player thread with every packet read (188 bytes from its
    // sync byte) and its index in the pass (0 for the first packet of every
    // pass, as onSection counts): for an owner that times the stream
    // (host/stream_clock.h).
    std::function<void(const uint8_t* packet, uint64_t index)> onPacket;
    // Asked on the player thread before a section is handed to the library
    // unless the owner waits for events: while it answers true the player
    // waits until the owner has taken every event and waits for more
    // (EventQueue::waitForRoom). For an owner
    // whose handling of the events frees what the library holds, so that a
    // file read at full speed does not have the library hold all of it.
    std::function<bool()> holdBack;
    // With loop: called on the player thread after each whole pass (the
    // number of passes so far); false ends playback as the end of the file
    // does without loop.
    std::function<bool(uint64_t passes)> onPassEnd;
    // Called on the player thread when playback begins again at the start
    // of the file after restartFromStart(), before its first byte.
    std::function<void()> onRestart;
};

struct PlayerStats {
    DemuxCounters demux;
    uint64_t bytesPlayed = 0;
    uint64_t passes = 0;             // whole plays of the file
    uint64_t sectionsDelivered = 0;  // dvb_drop_section calls
    uint64_t sectionBytesDelivered = 0;
    uint64_t pmtsDelivered = 0;  // dvb_pmt_changed calls
};

class Player {
  public:
    explicit Player(PlayerOptions options);
    ~Player();  // stops the thread
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // Opens the input (false with error() set when it cannot be opened, or
    // when loop is asked of a live input) and starts the thread.
    bool start();
    // Lets a player started with holdUntilReleased read (once the library has
    // asked for something, with waitForFirstRequest). Any thread.
    void release();
    // A file only (false for a live input): playback stops where it is and
    // begins again at the start of the file, the pass under way not
    // counted. For an owner whose requests resolved only part-way through
    // (a stream-event object): the sections before that point go by again.
    // Any thread.
    bool restartFromStart();
    // True while a player started with holdUntilReleased waits for release().
    bool holding() const { return options_.holdUntilReleased && !released_.load(); }
    // Stops the thread and joins it, also while it waits for live input (the
    // input is interrupted, and readable again once the thread has gone: a
    // later player or scan may go on with it). Not from the player thread.
    void stop();
    // True once the input was played to its end without loop (a live input:
    // once every writer has gone), or it failed.
    bool finished() const { return finished_.load(); }
    // Whether the input is a file (once started).
    bool seekableInput() const { return source_ && source_->seekable(); }
    const std::string& error() const { return error_; }
    PlayerStats stats() const;

    // What the input's PSI said so far, for an owner that explains a wait:
    // whether a PAT went by, whether it lists the service, and the last PMT
    // section of the service (empty when none went by). Any thread.
    bool patSeen() const;
    bool inPat(uint16_t serviceId) const;
    std::vector<uint16_t> patServices() const;
    std::vector<uint8_t> pmtOf(uint16_t serviceId) const;

    // The made-up service: its component tag and carousel id once known
    // (from the options or from the first DSI on the carousel's PID).
    bool syntheticReady(uint8_t* componentTag, uint32_t* carouselId) const;

    // Entry points of the imported DVB functions (recording only).
    void onInit();
    void onShutdown();
    void startFilter(uint16_t pid);
    void stopFilter(uint16_t pid);
    void startPmtRequest(uint16_t serviceId);
    void stopPmtRequest(uint16_t serviceId);

    // The PMT section that would be served for --pid (for tests and the tool),
    // empty until the DSI has been seen.
    std::vector<uint8_t> syntheticPmt() const;

  private:
    void playOnce();
    void feed(const uint8_t* data, size_t length);
    void onSection(uint16_t pid, const uint8_t* section, size_t length);
    void onPat(const uint8_t* section, size_t length);
    void onPmt(const uint8_t* section, size_t length);
    void onSyntheticDsi(const uint8_t* section, size_t length);
    void deliverPendingPmts();
    void deliverPmt(uint16_t serviceId, const std::vector<uint8_t>& section);
    bool wanted(uint16_t pid) const;
    void pace();
    void buildSyntheticPmt(uint8_t tag, uint32_t carouselId);

    PlayerOptions options_;
    std::string error_;
    std::shared_ptr<InputSource> source_;
    std::vector<uint8_t> chunk_ = std::vector<uint8_t>(kInputChunk);
    std::thread thread_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> restartRequested_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> shutdown_{false};
    std::mutex startMutex_;
    std::condition_variable startCv_;
    bool requested_ = false;
    std::atomic<bool> released_{false};
    void noteRequest();

    // Requests from the library (any thread, its mutex held).
    std::vector<std::atomic<uint8_t>> filtered_;  // per PID
    mutable std::mutex requestMutex_;
    std::set<uint16_t> pmtRequests_;
    std::set<uint16_t> newPmtRequests_;            // to be served from the cache
    std::atomic<bool> pmtRequestsWaiting_{false};  // set with each insertion

    // Player-thread state.
    std::unique_ptr<TsDemux> demux_;
    std::vector<std::atomic<uint8_t>> psiPid_;  // PMT PIDs from the PAT
    std::map<uint16_t, uint16_t> programPid_;   // program_number -> PMT PID
    int patVersion_ = -1;
    std::map<uint16_t, std::vector<uint8_t>> pmtCache_;      // latest PMT per program
    std::map<uint16_t, std::vector<uint8_t>> pmtDelivered_;  // last delivered per program
    std::chrono::steady_clock::time_point paceStart_;
    uint64_t pacedBytes_ = 0;
    uint64_t passStartPacket_ = 0;  // demultiplexer's packet count when this pass began

    mutable std::mutex psiMutex_;  // the copies below, for other threads
    std::vector<uint16_t> patPrograms_;
    bool patSeen_ = false;
    std::map<uint16_t, std::vector<uint8_t>> pmtSeen_;

    mutable std::mutex statsMutex_;
    PlayerStats stats_;

    mutable std::mutex syntheticMutex_;
    std::vector<uint8_t> syntheticPmt_;
    uint8_t syntheticTag_ = 0;
    uint32_t syntheticCarouselId_ = 0;
};

// The player that the DVB functions reach (set by Player::Player, cleared by
// its destructor); null: the functions do nothing.
Player* currentPlayer();

// Builds a PMT section (with CRC_32) for program_number from stream entries:
// stream_type, elementary_PID and the ES_info descriptors.
struct PmtStreamEntry {
    uint8_t streamType;
    uint16_t pid;
    std::vector<uint8_t> descriptors;
};
std::vector<uint8_t> buildPmtSection(uint16_t programNumber, uint8_t version,
                                     const std::vector<PmtStreamEntry>& streams);

}  // namespace dsmcc_host

#endif  // DSMCC_HOST_DVB_HOST_H
