// Tests of the reference host's DVB layer (the file player) against a
// recording stand-in for the library: what it delivers, when, and that it
// never calls in from inside a request.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "dsmcc/dsmcc.h"
#include "dsmcc/host_pmt.h"
#include "host/dvb_host.h"
#include "host/event_queue.h"
#include "tests/host/loopback.h"
#include "tests/host/ts_fixture.h"

using namespace ts_fixture;

namespace {

struct Call {
    char kind;  // 'S' section, 'P' PMT
    uint16_t id;
    Bytes bytes;
};

std::mutex g_mutex;
std::vector<Call> g_calls;
// Set while this thread is inside a request call, as the library's mutex
// would be held: a delivery on the same thread then is a re-entry.
thread_local int g_insideRequest = 0;
std::atomic<int> g_reentered{0};
// What the stand-in library asks for when it receives a PMT.
std::function<void(uint16_t)> g_onPmt;

}  // namespace

// The stand-in library's two exported callbacks.
extern "C" void dvb_drop_section(unsigned short pid, unsigned char* section, int length) {
    if (g_insideRequest) ++g_reentered;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.push_back({'S', pid, Bytes(section, section + length)});
}

extern "C" void dvb_pmt_changed(unsigned short serviceId, unsigned char* section, int length) {
    if (g_insideRequest) ++g_reentered;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_calls.push_back({'P', serviceId, Bytes(section, section + length)});
    }
    if (g_onPmt) g_onPmt(serviceId);
}

namespace {

// A request made the way the library makes it: flagged as "inside", so that
// a delivery during it is counted as re-entry.
template <typename F>
void asLibrary(F f) {
    ++g_insideRequest;
    f();
    --g_insideRequest;
}

Bytes patSection(uint16_t tsid, std::vector<std::pair<uint16_t, uint16_t>> programs) {
    Bytes body;
    for (auto& p : programs) {
        body.push_back(static_cast<uint8_t>(p.first >> 8));
        body.push_back(static_cast<uint8_t>(p.first));
        body.push_back(static_cast<uint8_t>(0xE0 | (p.second >> 8)));
        body.push_back(static_cast<uint8_t>(p.second));
    }
    return longSection(0x00, tsid, 0, body);
}

class PlayerTest : public testing::Test {
  protected:
    void SetUp() override {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_calls.clear();
        g_reentered = 0;
        g_onPmt = nullptr;
        char tmpl[] = "/tmp/dsmcc-player-XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        ::close(fd);
        path_ = tmpl;
    }
    void TearDown() override { std::remove(path_.c_str()); }

    void writeStream(const Bytes& bytes) {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }

    std::vector<Call> calls() {
        std::lock_guard<std::mutex> lock(g_mutex);
        return g_calls;
    }

    std::string path_;
};

// PAT -> PMT of program 7 on PID 0x100 -> its stream on PID 0x200.
Bytes programStream(uint8_t pmtVersion, int cycles) {
    const Bytes pat = patSection(1, {{7, 0x100}, {8, 0x101}});
    const Bytes pmt7 = dsmcc_host::buildPmtSection(
        7, pmtVersion, {{0x0B, 0x200, {0x52, 0x01, 0x17, 0x13, 0x05, 0, 0, 0, 1, 0}}});
    const Bytes pmt8 = dsmcc_host::buildPmtSection(8, 0, {{0x0B, 0x300, {0x52, 0x01, 0x01}}});
    std::vector<Bytes> pats, pmts7, pmts8, data;
    for (int i = 0; i < cycles; ++i) {
        pats.push_back(pat);
        pmts7.push_back(pmt7);
        pmts8.push_back(pmt8);
        data.push_back(
            longSection(0x3C, static_cast<uint16_t>(i), 0, pattern(300, static_cast<uint8_t>(i))));
    }
    std::vector<Bytes> packets;
    auto add = [&](std::vector<Bytes> p) { packets.insert(packets.end(), p.begin(), p.end()); };
    PacketOptions o;
    for (int i = 0; i < cycles; ++i) {
        o.firstCc = static_cast<uint8_t>(i);
        add(packetize(0x0000, {pats[i]}, o));
        add(packetize(0x0100, {pmts7[i]}, o));
        add(packetize(0x0101, {pmts8[i]}, o));
        PacketOptions d;
        d.firstCc = static_cast<uint8_t>(i * 2);
        add(packetize(0x0200, {data[i]}, d));
    }
    return join(packets);
}

TEST_F(PlayerTest, DeliversRequestedPmtThenFilteredSectionsOnItsOwnThread) {
    writeStream(programStream(3, 40));
    dsmcc_host::PlayerOptions po;
    po.file = path_;
    dsmcc_host::Player player(po);
    std::thread::id playerThread;
    // The stand-in library starts the PID filter when it gets the table, as
    // the manager does (on the delivering thread).
    g_onPmt = [&](uint16_t) {
        playerThread = std::this_thread::get_id();
        asLibrary([] { dvb_start_filter_pid(0x200); });
    };
    ASSERT_TRUE(player.start());
    asLibrary([] { dvb_start_pmt_request(7); });
    while (!player.finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    player.stop();

    const auto all = calls();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all[0].kind, 'P');
    EXPECT_EQ(all[0].id, 7);
    size_t pmts = 0, sections = 0;
    for (const Call& c : all) {
        if (c.kind == 'P') {
            ++pmts;
            EXPECT_EQ(c.id, 7);  // program 8 was never asked for
        } else {
            ++sections;
            EXPECT_EQ(c.id, 0x200);
            EXPECT_EQ(c.bytes[0], 0x3C);
        }
    }
    EXPECT_EQ(pmts, 1u);  // repeated unchanged: delivered once
    EXPECT_GE(sections, 38u);
    EXPECT_NE(playerThread, std::this_thread::get_id());
    EXPECT_EQ(g_reentered.load(), 0);
}

TEST_F(PlayerTest, ChangedPmtIsDeliveredAgainAndStoppedRequestsAreNot) {
    Bytes stream = programStream(1, 10);
    Bytes changed = programStream(2, 10);
    stream.insert(stream.end(), changed.begin(), changed.end());
    writeStream(stream);
    dsmcc_host::PlayerOptions po;
    po.file = path_;
    dsmcc_host::Player player(po);
    asLibrary([] {
        dvb_start_pmt_request(8);
        dvb_start_pmt_request(7);
        dvb_stop_pmt_request(8);
    });
    ASSERT_TRUE(player.start());
    while (!player.finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto all = calls();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, 7);
    EXPECT_EQ((all[0].bytes[5] >> 1) & 0x1F, 1);
    EXPECT_EQ(all[1].id, 7);
    EXPECT_EQ((all[1].bytes[5] >> 1) & 0x1F, 2);
    EXPECT_EQ(g_reentered.load(), 0);
}

TEST_F(PlayerTest, SyntheticPmtForAPidWithoutPsi) {
    writeStream(programStream(1, 2));
    dsmcc_host::PlayerOptions po;
    po.file = path_;
    po.loop = true;
    po.synthetic = {{0x200, 0x42, 0x1234}, {0x201, 0x43, -1}};
    po.syntheticServiceId = 0x99;
    dsmcc_host::Player player(po);
    uint8_t tag = 0;
    uint32_t carouselId = 0;
    ASSERT_TRUE(player.syntheticReady(&tag, &carouselId));
    EXPECT_EQ(tag, 0x42);
    EXPECT_EQ(carouselId, 0x1234u);
    ASSERT_TRUE(player.start());
    asLibrary([] { dvb_start_pmt_request(0x99); });
    // Generous: a hang guard, not a time limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (calls().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    player.stop();
    const auto all = calls();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all[0].kind, 'P');
    EXPECT_EQ(all[0].id, 0x99);
    VornaHbbTV::PMT pmt(const_cast<unsigned char*>(all[0].bytes.data()));
    ASSERT_TRUE(pmt.isValid());
    ASSERT_NE(pmt.getElementaryStream(0x42), nullptr);
    EXPECT_EQ(pmt.getElementaryStream(0x42)->getPid(), 0x200);
    EXPECT_EQ(pmt.getElementaryStream(0x42)->getCarouselIdentifierDescriptor()->getCarouselId(),
              0x1234u);
    EXPECT_EQ(pmt.getElementaryStream(0x43)->getPid(), 0x201);
    EXPECT_EQ(dsmcc_host::crc32Mpeg2(all[0].bytes.data(), all[0].bytes.size()), 0u);
}

// Live inputs: a FIFO (with the first bytes read and put back, as a PSI scan
// leaves it), and loopback UDP in datagrams of seven packets. The player
// delivers the same as from a file.
TEST_F(PlayerTest, LiveInputsDeliverLikeAFile) {
    const Bytes stream = programStream(3, 40);
    for (const char* kind : {"fifo", "udp"}) {
        SCOPED_TRACE(kind);
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_calls.clear();
        }
        std::string name, error;
        std::shared_ptr<dsmcc_host::InputSource> source;
        if (std::string(kind) == "fifo") {
            std::remove(path_.c_str());
            ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
            name = path_;
        } else {
            name = "udp://127.0.0.1:" + std::to_string(loopback::freeUdpPort());
        }
        source = dsmcc_host::openInput(name, error);
        ASSERT_TRUE(source) << error;
        std::thread writer([&] {
            if (std::string(kind) == "fifo") {
                const int fd = ::open(path_.c_str(), O_WRONLY);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(::write(fd, stream.data(), stream.size()),
                          static_cast<ssize_t>(stream.size()));
                ::close(fd);
            } else {
                const uint16_t port =
                    static_cast<uint16_t>(std::stoi(name.substr(name.rfind(':') + 1)));
                loopback::sendDatagrams("127.0.0.1", port, loopback::datagramsOf(stream),
                                        std::chrono::microseconds(200));
            }
        });
        if (std::string(kind) == "fifo") {
            // A look at the start, put back.
            uint8_t head[1000];
            size_t got = 0;
            ASSERT_EQ(source->read(head, sizeof head, got, dsmcc_host::noDeadline()),
                      dsmcc_host::InputSource::Status::Data);
            source->unread(head, got);
        }
        dsmcc_host::PlayerOptions po;
        po.input = source;
        dsmcc_host::Player player(po);
        g_onPmt = [](uint16_t) { asLibrary([] { dvb_start_filter_pid(0x200); }); };
        asLibrary([] { dvb_start_pmt_request(7); });
        ASSERT_TRUE(player.start());
        // Generous: a hang guard, not a time limit.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        auto sectionCount = [&] {
            size_t n = 0;
            for (const Call& c : calls()) n += c.kind == 'S';
            return n;
        };
        while (sectionCount() < 38 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        writer.join();
        if (std::string(kind) == "fifo") {
            while (!player.finished() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_TRUE(player.finished());  // the writer has gone: the input ended
            EXPECT_TRUE(player.error().empty()) << player.error();
        } else {
            EXPECT_FALSE(player.finished());  // UDP goes on until stopped
        }
        player.stop();
        const auto all = calls();
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all[0].kind, 'P');
        EXPECT_EQ(all[0].id, 7);
        EXPECT_GE(sectionCount(), 38u);
        EXPECT_EQ(player.stats().demux.crcErrors, 0u);
        EXPECT_EQ(g_reentered.load(), 0);
        g_onPmt = nullptr;
    }
}

// A FIFO nobody writes: stop() ends the player's wait for input at once
// (the tool's --timeout then ends the run), and loop playback of a live
// input is refused at start.
TEST_F(PlayerTest, SilentFifoStopsOnRequestAndLiveInputsDoNotLoop) {
    std::remove(path_.c_str());
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    {
        std::string error;
        auto source = dsmcc_host::openInput(path_, error);
        ASSERT_TRUE(source) << error;
        dsmcc_host::PlayerOptions po;
        po.input = source;
        po.waitForFirstRequest = false;
        dsmcc_host::Player player(po);
        ASSERT_TRUE(player.start()) << player.error();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(player.finished());
        player.stop();  // returns: the read was interrupted
        EXPECT_TRUE(player.finished());
        // The shared input is the owner's again: what comes later is read.
        std::thread writer([&] {
            const int fd = ::open(path_.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, "G", 1), 1);
            ::close(fd);
        });
        uint8_t b[16];
        size_t got = 0;
        EXPECT_EQ(source->read(b, sizeof b, got,
                               std::chrono::steady_clock::now() + std::chrono::seconds(30)),
                  dsmcc_host::InputSource::Status::Data);
        writer.join();
    }
    for (const std::string& name :
         {path_, std::string("udp://127.0.0.1:") + std::to_string(loopback::freeUdpPort())}) {
        SCOPED_TRACE(name);
        dsmcc_host::PlayerOptions po;
        po.file = name;
        po.loop = true;
        dsmcc_host::Player player(po);
        EXPECT_FALSE(player.start());
        EXPECT_NE(player.error().find("cannot be played again"), std::string::npos)
            << player.error();
        EXPECT_TRUE(player.finished());
    }
}

TEST(EventQueue, SinkTakesOwnershipAndWaitsWithATimeLimit) {
    auto& q = dsmcc_host::EventQueue::instance();
    q.clear();
    auto* r = static_cast<DsmccEventRecord*>(std::calloc(1, sizeof(DsmccEventRecord)));
    r->listener = reinterpret_cast<void*>(7);
    r->name = strdup("ev");
    r->data = strdup("41");
    r->text = strdup("A");
    r->status = strdup("trigger");
    vorna_hbbtv_send_event(DSMCC_EVENT_STREAM_EVENT,
                           r);  // freed by the sink (LeakSanitizer checks)
    auto* f = static_cast<DsmccEventRecord*>(std::calloc(1, sizeof(DsmccEventRecord)));
    f->handle = reinterpret_cast<void*>(3);
    vorna_hbbtv_send_event(DSMCC_EVENT_OBJECT_FAILED, f);

    dsmcc_host::Event e;
    auto soon = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    ASSERT_EQ(q.wait(e, soon), dsmcc_host::EventQueue::Wait::Event);
    EXPECT_EQ(e.type, DSMCC_EVENT_STREAM_EVENT);
    EXPECT_EQ(e.listener, reinterpret_cast<void*>(7));
    EXPECT_EQ(e.name + e.data + e.text + e.status, "ev41Atrigger");
    ASSERT_EQ(q.wait(e, soon), dsmcc_host::EventQueue::Wait::Event);
    EXPECT_EQ(e.type, DSMCC_EVENT_OBJECT_FAILED);
    EXPECT_EQ(e.handle, reinterpret_cast<void*>(3));

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(q.wait(e, t0 + std::chrono::milliseconds(30)),
              dsmcc_host::EventQueue::Wait::TimedOut);
    std::thread waker([&] { q.wake(); });
    EXPECT_EQ(q.wait(e, t0 + std::chrono::seconds(5)), dsmcc_host::EventQueue::Wait::Woken);
    waker.join();
}

// Held back, the player waits until the owner has taken every event and
// waits for more; not held back, it goes on at once.
TEST(EventQueue, HeldBackThePlayerWaitsUntilTheOwnerWaitsForMore) {
    auto& q = dsmcc_host::EventQueue::instance();
    q.clear();
    const auto never = [] { return false; };
    const auto always = [] { return true; };
    q.push({});
    q.push({});
    EXPECT_TRUE(q.waitForRoom(never, never));  // not held back
    EXPECT_TRUE(q.waitForRoom(never));
    EXPECT_FALSE(q.waitForRoom(always, always));  // held: only giving up ends the wait
    dsmcc_host::Event e;
    const auto soon = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    ASSERT_EQ(q.wait(e, soon), dsmcc_host::EventQueue::Wait::Event);
    ASSERT_EQ(q.wait(e, soon), dsmcc_host::EventQueue::Wait::Event);
    // Nothing queued, but the owner may still be at work on the last event.
    EXPECT_FALSE(q.waitForRoom(always, always));

    size_t queuedWhenDone = 99;
    std::thread player([&] {
        EXPECT_TRUE(q.waitForRoom(never, always));
        queuedWhenDone = q.size();
        q.push({});  // what the section brought, for the waiting owner
    });
    EXPECT_EQ(q.wait(e, soon), dsmcc_host::EventQueue::Wait::Event);
    player.join();
    EXPECT_EQ(queuedWhenDone, 0u);
}

}  // namespace
