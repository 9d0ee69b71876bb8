// cmd_make.cpp - `dsmcc make`.
//
// The manifest (--manifest FILE, JSON) describes what a directory tree cannot:
//
//   {
//     "stream_events": [
//       {
//         "path": "events/ticker",            // where the object is bound
//         "pid": 513, "component_tag": 2,     // the stream that carries the events
//         "events": [{"name": "start", "id": 1}, {"name": "stop", "id": 2}],
//         "send": [{"id": 1, "version": 1, "text": "Hello"},
//                  {"id": 2, "version": 1, "hex": "CAFE"}]
//       }
//     ]
//   }
//
// Each entry adds a stream-event object ("ste") whose STR_EVENT_USE tap names
// the association tag component_tag, a PMT stream of type 0x0C on pid with
// that component tag, and, once per carousel cycle on that PID, a stream
// descriptor section (table 0x3D) for every "send" item: table_id_extension
// = id, version_number = version, one stream_event_descriptor whose private
// data is the text (or the hex bytes).
#include "tools/cmd_make.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <tuple>
#include <type_traits>

#include "tools/commands.h"
#include "tools/progress.h"
#include "tools/session.h"
#include "writer/dsmcc_writer.h"

namespace dsmcc_tool {

namespace w = dsmcc_writer;
using json = nlohmann::json;

namespace {

// Turns a directory tree into a transport-stream file with an object carousel. runMake reads the
// names and sizes of the tree, binds the manifest's stream events into it and has the layout
// divide it into modules. One pass over the modules collects what the DIIs must announce; then,
// for each repetition, the writer pulls packets from CarouselCycle and from one packer per event
// PID. File contents are loaded as modules are built, so the files must stay unchanged during the
// run. Output writes to a temporary file that takes its final name only on success.
w::Bytes readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure(path + ": " + std::strerror(errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    const std::string s = ss.str();
    return w::Bytes(s.begin(), s.end());
}

// The tree below path, names in byte order; only directories and regular files.
std::vector<w::Node> readTree(const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (!d) throw Failure(path + ": " + std::strerror(errno));
    std::vector<std::string> names;
    // readdir answers null both at the end and on a failure; only errno,
    // cleared before each call, tells them apart.
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) break;
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    // Saved at once, because closedir may change errno. The directory is closed before the
    // recursion below, so a deep tree does not pile up open descriptors.
    const int readError = errno;
    ::closedir(d);
    if (readError != 0) throw Failure(path + ": " + std::strerror(readError));
    // readdir gives no fixed order; sorting makes the same tree give the same carousel.
    std::sort(names.begin(), names.end());
    std::vector<w::Node> nodes;
    for (const std::string& name : names) {
        const std::string full = path + "/" + name;
        struct stat st;
        // lstat does not follow symbolic links, so a link ends in the warning below. Following
        // them could lead out of the tree or round in a circle.
        if (::lstat(full.c_str(), &st) != 0) throw Failure(full + ": " + std::strerror(errno));
        if (S_ISDIR(st.st_mode)) {
            nodes.push_back(w::directory(name, readTree(full)));
        } else if (S_ISREG(st.st_mode)) {
            // Read when its module is written, not now: the tree in memory
            // holds names and sizes only.
            w::Node f = w::file(name, w::Bytes());
            // The size lets the layout be planned before any content is read, so it has to match
            // what loadContent returns later.
            f.contentSize = static_cast<uint64_t>(st.st_size);
            // The path is captured by value, since the function is called long after this loop and
            // its variables are gone.
            f.loadContent = [full] { return readWholeFile(full); };
            nodes.push_back(std::move(f));
        } else {
            std::fprintf(stderr, "dsmcc: warning: %s is neither a file nor a directory, left out\n",
                         full.c_str());
        }
    }
    return nodes;
}

// Goes down from root one name at a time and creates what is missing; no components at all gives
// root itself. The result points into a vector of children, so it is only good until that vector
// grows, and the caller should use it at once.
w::Node* findOrMakeDirectory(w::Node& root, const std::vector<std::string>& components) {
    w::Node* here = &root;
    for (const std::string& c : components) {
        auto it = std::find_if(here->children.begin(), here->children.end(),
                               [&](const w::Node& n) { return n.name == c; });
        if (it == here->children.end()) {
            here->children.push_back(w::directory(c, {}));
            // Taken after push_back, which may move all children to new memory.
            here = &here->children.back();
        } else if (it->type != w::Node::Type::Directory) {
            throw Failure("manifest: " + c + " is a file, not a directory");
        } else {
            here = &*it;
        }
    }
    return here;
}

// Empty parts are dropped, so leading, trailing and doubled slashes do not matter:
// "/events//ticker/" gives "events" and "ticker".
std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> parts;
    std::stringstream ss(path);
    std::string part;
    while (std::getline(ss, part, '/'))
        if (!part.empty()) parts.push_back(part);
    return parts;
}

// Two digits make a byte: "CAFE" gives 0xCA and 0xFE. An odd count is refused up front, as the
// last digit would have no partner.
w::Bytes fromHex(const std::string& hex) {
    if (hex.size() % 2) throw Failure("manifest: odd number of hex digits in '" + hex + "'");
    w::Bytes out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        unsigned v = 0;
        if (std::sscanf(hex.substr(i, 2).c_str(), "%2x", &v) != 1)
            throw Failure("manifest: bad hex '" + hex + "'");
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

// Reads a required unsigned number from the manifest. is_number_unsigned refuses negative numbers,
// fractions and strings, and the limit is compared in 64 bits before the cast: 65536 for a 16-bit
// field is an error and does not wrap to 0.
template <typename T>
T number(const json& j, const char* key, T max) {
    // contains() must come first, since operator[] on a const json object may not be used with a
    // missing key.
    if (!j.contains(key) || !j[key].is_number_unsigned() || j[key].get<uint64_t>() > max)
        throw Failure(std::string("manifest: '") + key + "' must be a number up to " +
                      std::to_string(max));
    return static_cast<T>(j[key].get<uint64_t>());
}

}  // namespace

// These options are written straight into `o`, which must therefore live until parsing is over.
// The numeric ones are added separately from the makeNumbers table.
void addMakeOptions(CLI::App* app, MakeOptions& o) {
    app->add_option("DIR", o.dir, "Directory whose tree becomes the carousel")->required();
    app->add_option("-o,--output", o.output, "Transport-stream file to write")->required();
    app->add_option("--manifest", o.manifest,
                    "JSON manifest of stream-event objects (see the sample)");
    app->add_flag("--compress", o.compress, "zlib-compress every module");
    app->add_option("--repeat", o.repeat,
                    "PATH=N: send the module that holds PATH (a file or directory of DIR, / for "
                    "the root) N times in each carousel cycle, spread over the cycle")
        ->type_name("PATH=N");
}

namespace {

// One row per numeric option: addMakeCommand builds the option and its help from it, and after
// parsing checks the text against `max` and passes the number to `set`.
struct MakeNumber {
    const char* name;
    const char* help;
    unsigned long max;
    std::function<void(MakeOptions&, unsigned long)> set;
    unsigned long initial;
};

// Stores a number that parsing has bounded by its option's max into the
// member M, of whatever width it is.
template <auto M>
void store(MakeOptions& o, unsigned long v) {
    using T = std::remove_reference_t<decltype(o.*M)>;
    o.*M = static_cast<T>(v);
}

// The defaults shown in the help are read from `d`, so they follow the initial values of
// MakeOptions. The limits here mostly state the width of the field; runMake does the narrower
// checks, such as 0x1FFF passing here as a PID but being refused there.
std::vector<MakeNumber> makeNumbers(const MakeOptions& d) {
    return {
        {"--service-id", "program_number of the service", 0xFFFF, store<&MakeOptions::serviceId>,
         d.serviceId},
        {"--tsid", "transport_stream_id", 0xFFFF, store<&MakeOptions::transportStreamId>,
         d.transportStreamId},
        {"--onid", "original_network_id (SDT)", 0xFFFF, store<&MakeOptions::originalNetworkId>,
         d.originalNetworkId},
        {"--pmt-pid", "PID of the PMT", 0x1FFF, store<&MakeOptions::pmtPid>, d.pmtPid},
        {"--pid", "PID of the carousel", 0x1FFF, store<&MakeOptions::pid>, d.pid},
        {"--tag", "Component tag of the carousel stream", 0xFF, store<&MakeOptions::componentTag>,
         d.componentTag},
        {"--carousel-id", "carousel_id", 0xFFFFFFFFUL, store<&MakeOptions::carouselId>,
         d.carouselId},
        {"--block-size", "DDB block size (at most 4066)", 0xFFFF, store<&MakeOptions::blockSize>,
         d.blockSize},
        {"--module-size", "Bytes of BIOP messages per module", 0xFFFFFFFFUL,
         store<&MakeOptions::moduleSize>, d.moduleSize},
        {"--repetitions", "Carousel cycles in the stream", 0xFFFF, store<&MakeOptions::repetitions>,
         d.repetitions},
        {"--module-version", "moduleVersion of every module", 0xFF,
         store<&MakeOptions::moduleVersion>, d.moduleVersion},
        {"--dii-version", "Version bits of the DII transactionIds (0..0x3FFF)", 0x3FFF,
         store<&MakeOptions::diiVersion>, d.diiVersion},
        {"--bitrate",
         "Bits per second of the whole stream: PCRs on --pcr-pid and null packets pace it (0: "
         "unpaced, no PCR)",
         0xFFFFFFFFUL, store<&MakeOptions::bitRate>, static_cast<unsigned long>(d.bitRate)},
        {"--carousel-bitrate",
         "Bits per second of the carousel and stream-event PIDs together, with --bitrate (0: "
         "every slot that PSI and PCR leave)",
         0xFFFFFFFFUL, store<&MakeOptions::carouselBitRate>,
         static_cast<unsigned long>(d.carouselBitRate)},
        {"--pcr-pid", "PID of the PCR packets (with --bitrate), named PCR_PID in the PMT", 0x1FFE,
         store<&MakeOptions::pcrPid>, d.pcrPid},
    };
}

}  // namespace

// The stream-event objects of the manifest: bound into root, their PMT
// streams added to extraStreams, their stream descriptor sections to streams.
void addManifest(const MakeOptions& o, w::Node& root, std::vector<w::EsInfo>& extraStreams,
                 std::vector<w::TsStream>& streams) {
    json m;
    // Only opening and parsing stand inside the try, so that syntax errors are reported with the
    // name of the manifest. The Failure for a file that does not open is no json exception and
    // passes through.
    try {
        std::ifstream in(o.manifest);
        if (!in) throw Failure(o.manifest + ": " + std::strerror(errno));
        m = json::parse(in);
    } catch (const json::exception& e) {
        throw Failure(o.manifest + ": " + e.what());
    }
    // A manifest without "stream_events" adds nothing and is no error.
    for (const json& se : m.value("stream_events", json::array())) {
        const std::vector<std::string> parts = splitPath(se.value("path", std::string()));
        if (parts.empty()) throw Failure("manifest: a stream event needs a \"path\"");
        const uint16_t pid = number<uint16_t>(se, "pid", 0x1FFE);
        const uint8_t tag = number<uint8_t>(se, "component_tag", 0xFF);
        // Each PID has its own packer, so events cannot share the carousel's or the PMT's. The PCR
        // PID is compared in runMake, once the manifest has been read.
        if (pid == o.pid || pid == o.pmtPid)
            throw Failure("manifest: the event PID must be a PID of its own");
        std::vector<w::Event> events;
        for (const json& ev : se.value("events", json::array()))
            events.push_back({ev.value("name", std::string()), number<uint16_t>(ev, "id", 0x3FFF)});
        // All parts but the last are directories: for "events/ticker" the directory "events" is
        // found or made and "ticker" is bound in it. A path of one part is bound in the root.
        w::Node* parent = findOrMakeDirectory(root, {parts.begin(), parts.end() - 1});
        parent->children.push_back(w::streamEvent(parts.back(), events, tag));

        w::EsInfo es;
        es.stream_type = 0x0C;
        es.elementary_PID = pid;
        es.component_tag = tag;
        // Added for every entry, even one without "send": the object's tap refers to the component
        // tag, so the PMT must list a stream that has it.
        extraStreams.push_back(es);

        w::TsStream ts;
        ts.pid = pid;
        for (const json& send : se.value("send", json::array())) {
            // If an item has both "hex" and "text", the hex bytes are sent; with neither, the
            // private data is empty.
            w::Bytes data = send.contains("hex") ? fromHex(send["hex"].get<std::string>())
                                                 : w::toBytes(send.value("text", std::string()));
            // The limits keep each value within its field: 0x1F is the largest number of the 5-bit
            // section version.
            const uint16_t id = number<uint16_t>(send, "id", 0x3FFF);
            const uint8_t version = number<uint8_t>(send, "version", 0x1F);
            ts.cycle.push_back(
                w::streamDescriptorSection(id, version, w::streamEventDescriptor(id, 0, data)));
        }
        // An entry with nothing to send gets no packer and no packets, only its object and its PMT
        // stream.
        if (!ts.cycle.empty()) streams.push_back(ts);
    }
}

namespace {

// How many times each module goes in a cycle, by index: 1, or what --repeat
// says of the module that holds its PATH.
std::vector<unsigned> moduleRepeats(const MakeOptions& o, const w::CarouselLayout& layout) {
    std::vector<unsigned> repeats(layout.moduleCount(), 1);
    for (const std::string& r : o.repeat) {
        // The last "=" separates the count, so the path may hold others: "a=b.txt=3" means
        // "a=b.txt" three times.
        const size_t eq = r.rfind('=');
        if (eq == std::string::npos) throw UsageError("--repeat wants PATH=N, not '" + r + "'");
        std::string path = r.substr(0, eq);
        while (!path.empty() && path.front() == '/') path.erase(path.begin());
        while (!path.empty() && path.back() == '/') path.pop_back();
        const unsigned long n = parseNumber(r.substr(eq + 1), "--repeat count (1..1000)", 1000);
        if (n == 0) throw UsageError("--repeat count must be at least 1");
        // The slashes at both ends are gone by now, so "/" has become the empty path, which names
        // the root; the message below turns it back into "/".
        const std::optional<size_t> m = layout.moduleOf(path);
        if (!m)
            throw UsageError("--repeat: no object " + (path.empty() ? "/" : path) + " in the tree");
        // Paths in the same module do not add up, the largest count holds: "x=3" and "y=5" in one
        // module send it 5 times.
        repeats[*m] = std::max<unsigned>(repeats[*m], static_cast<unsigned>(n));
    }
    return repeats;
}

// One carousel cycle on its PID, section by section as the packer asks for
// more. Every module goes once, in order, block by block; a module sent N
// times a cycle goes whole again at every N-th part of the cycle's bytes
// after its first place, between two blocks of whatever module is under way
// there (DDBs of several modules may interleave, 13818-6 clause 7.3), so that
// its sendings are spread evenly; the DSI and the DIIs go at the start and at
// every R-th part (R the most any module is sent). Memory: the module under
// way and one repeated module.
class CarouselCycle {
  public:
    // Plans the whole cycle as a list of items, each with its place in bytes, and sorts it by
    // place. Nothing is built yet; feed() does that item by item. `repeats` and `sizes` are needed
    // only here, while the layout, the versions and the packer are kept by reference and must
    // outlive this object.
    CarouselCycle(const w::CarouselLayout& layout, w::Bytes dsi, std::vector<w::Bytes> diis,
                  const std::vector<unsigned>& repeats, const std::vector<uint64_t>& sizes,
                  const std::vector<uint8_t>& versions, uint16_t blockSize,
                  w::SectionPacker& packer)
        : layout_(layout),
          dsi_(std::move(dsi)),
          diis_(std::move(diis)),
          versions_(versions),
          blockSize_(blockSize),
          packer_(packer) {
        double total = 0;
        std::vector<double> start(sizes.size());
        std::vector<uint32_t> blocks(sizes.size());
        for (size_t m = 0; m < sizes.size(); ++m) {
            start[m] = total;
            // Rounds up: 10000 bytes in blocks of 4066 make (10000 + 4065) / 4066 = 3 blocks. An
            // empty module still takes one block. The count has to match the number of sections
            // that sections() returns, since feed() uses the block number as an index into them.
            blocks[m] =
                sizes[m] == 0 ? 1 : static_cast<uint32_t>((sizes[m] + blockSize - 1) / blockSize);
            // A short last block counts in full, so places are slightly larger than the real byte
            // count. That is enough for ordering, as nothing else uses them.
            total += double(blocks[m]) * blockSize;
        }
        unsigned most = 1;
        for (unsigned r : repeats) most = std::max(most, r);
        // With most = 3 and total = 12000 the tables are placed at 0, 4000 and 8000. The one at 0
        // is there in every cycle.
        for (unsigned k = 0; k < most; ++k)
            items_.push_back({total * k / most, Item::Tables, 0, 0});
        for (size_t m = 0; m < sizes.size(); ++m) {
            for (uint32_t b = 0; b < blocks[m]; ++b)
                items_.push_back({start[m] + double(b) * blockSize, Item::Block, m, b});
            // Starts at 1, because the first sending is the module's run of blocks above.
            for (unsigned k = 1; k < repeats[m]; ++k) {
                double at = start[m] + total * k / repeats[m];
                // Goes round to the start of the cycle. With total 12000, start 9000 and 3
                // sendings, the repeats fall at 13000 and 17000, which become 1000 and 5000. One
                // subtraction is enough, as both the start and the added part are below the total.
                if (at >= total) at -= total;
                items_.push_back({at, Item::Whole, m, 0});
            }
        }
        // Stable, so equal places keep the order of insertion: the tables at 0 come before the
        // first block, and a receiver is told of the modules before their data begins.
        std::stable_sort(items_.begin(), items_.end(),
                         [](const Item& a, const Item& b) { return a.at < b.at; });
    }
    // Makes the same plan run again for the next repetition; without it next() would have nothing
    // more to give. modulesSent_ is left alone and counts over the whole run.
    void restart() {
        next_ = 0;
        done_ = false;
    }
    // Driven by demand: the packer is asked first, and only if it has no packet ready is one more
    // item fed to it. False means that the plan is used up and the packer is empty.
    bool next(w::Bytes& packet) {
        while (!packer_.next(packet))
            if (!feed()) return false;
        return true;
    }
    uint64_t modulesSent() const { return modulesSent_; }

  private:
    // `block` matters only for Block, and `module` only for Block and Whole; Tables leaves both at
    // 0.
    struct Item {
        double at;  // place in the cycle's bytes
        enum Kind { Tables, Block, Whole } kind;
        size_t module;
        uint32_t block;
    };
    // Builds the module anew at each call, which for a file means reading it again. This costs
    // time but keeps the finished modules out of memory.
    std::vector<w::Bytes> sections(size_t m) const {
        const w::CarouselModule cm = layout_.module(m);
        return w::moduleDdbSections(layout_.downloadId(), cm.moduleId, versions_[m], cm.transmitted,
                                    blockSize_);
    }
    // After the last item it ends the packer's cycle and still answers true once, so that next()
    // fetches the packets this releases; only the call after that answers false.
    bool feed() {
        if (done_) return false;
        if (next_ == items_.size()) {
            packer_.endCycle();
            done_ = true;
            return true;
        }
        const Item& item = items_[next_++];
        switch (item.kind) {
            case Item::Tables:
                packer_.add(dsi_);
                for (const w::Bytes& d : diis_) packer_.add(d);
                break;
            case Item::Block:
                // Block 0 always loads. With a single module, current_ would still name it in the
                // next cycle although its sections were freed after the last block.
                if (item.block == 0 || current_ != item.module) {
                    current_ = item.module;
                    currentSections_ = sections(item.module);
                }
                // at() throws if the module has fewer sections than planned, instead of reading
                // beyond the vector.
                packer_.add(currentSections_.at(item.block));
                // clear() alone would keep the capacity; shrink_to_fit asks for the memory back
                // before the next module is built.
                if (item.block + 1 == currentSections_.size()) {
                    currentSections_.clear();
                    currentSections_.shrink_to_fit();
                    ++modulesSent_;
                }
                break;
            case Item::Whole:
                // Built into a temporary and not into currentSections_, so the module under way
                // can go on with its next block afterwards.
                for (const w::Bytes& s : sections(item.module)) packer_.add(s);
                ++modulesSent_;
                break;
        }
        return true;
    }

    const w::CarouselLayout& layout_;
    w::Bytes dsi_;
    std::vector<w::Bytes> diis_;
    const std::vector<uint8_t>& versions_;
    uint16_t blockSize_;
    w::SectionPacker& packer_;
    std::vector<Item> items_;
    size_t next_ = 0;
    bool done_ = false;
    // The largest size_t, which is no module's index, so nothing counts as loaded at the start.
    size_t current_ = ~size_t(0);
    std::vector<w::Bytes> currentSections_;  // of the module under way
    uint64_t modulesSent_ = 0;
};

// The output, written as it is made into NAME.tmp and renamed when whole.
class Output {
  public:
    // path_ is declared before tmp_ and so is already set when tmp_ is made from it. The temporary
    // file lies beside the target, which lets rename work within one file system.
    explicit Output(std::string path) : path_(std::move(path)), tmp_(path_ + ".tmp") {
        file_ = std::fopen(tmp_.c_str(), "wb");
        if (!file_) throw Failure(tmp_ + ": " + std::strerror(errno));
    }
    // Cleans up on every way out without a successful commit(), exceptions included: the file is
    // closed if still open and the partial output removed.
    ~Output() {
        if (file_) std::fclose(file_);
        if (!done_) std::remove(tmp_.c_str());
    }
    void write(const uint8_t* data, size_t n) {
        if (std::fwrite(data, 1, n, file_) != n) throw Failure(tmp_ + ": " + std::strerror(errno));
        bytes_ += n;
        // A signal ends the run between two packets; the partial file goes.
        if (terminationSignal()) failIfSignalled();
    }
    // Closes before renaming, because a write error, such as a full disk, may show only when the
    // last buffered bytes go out.
    void commit() {
        const int rc = std::fclose(file_);
        // Cleared before the result is tested: after fclose the stream is gone even on failure,
        // and the destructor must not close it again.
        file_ = nullptr;
        if (rc != 0) throw Failure(tmp_ + ": " + std::strerror(errno));
        // rename replaces an existing file in one step, so the old output stays in place until the
        // new one is whole.
        if (std::rename(tmp_.c_str(), path_.c_str()) != 0)
            throw Failure(path_ + ": " + std::strerror(errno));
        done_ = true;
    }
    uint64_t bytes() const { return bytes_; }

  private:
    std::string path_, tmp_;
    std::FILE* file_ = nullptr;
    uint64_t bytes_ = 0;
    bool done_ = false;
};

}  // namespace

int runMake(const MakeOptions& o) {
    // PIDs below 0x20 are left to the PSI and SI tables, and 0x1FFF is the null packet PID.
    if (o.pid == o.pmtPid || o.pid < 0x20 || o.pid > 0x1FFE || o.pmtPid < 0x20 || o.pmtPid > 0x1FFE)
        throw UsageError("the carousel and PMT PIDs must differ and lie in 0x0020..0x1FFE");
    if (o.blockSize == 0 || o.blockSize > w::kMaxBlockSize)
        throw UsageError("--block-size must lie in 1.." + std::to_string(w::kMaxBlockSize));
    if (o.moduleSize == 0) throw UsageError("--module-size must be at least 1");
    if (o.repetitions == 0) throw UsageError("--repetitions must be at least 1");
    // A carousel rate is a share of the paced stream, so it has no meaning while the whole stream
    // is unpaced.
    if (o.carouselBitRate && !o.bitRate)
        throw UsageError("--carousel-bitrate needs --bitrate (the rate of the whole stream)");
    if (o.carouselBitRate > o.bitRate)
        throw UsageError("--carousel-bitrate must not exceed --bitrate");
    if (o.bitRate && (o.pcrPid == o.pid || o.pcrPid == o.pmtPid || o.pcrPid < 0x20))
        throw UsageError("--pcr-pid must be a PID of its own in 0x0020..0x1FFE");
    // Below this a PCR every 0.04 s would take every slot.
    if (o.bitRate && o.bitRate < 188 * 8 * 50)
        throw UsageError("--bitrate must be at least " + std::to_string(188 * 8 * 50) +
                         " bits per second");
    watchTerminationSignals();

    // Read before the output is opened: an unreadable directory leaves no temporary file, and an
    // output placed inside DIR does not find its own temporary file in the tree.
    w::Node root = w::directory("", readTree(o.dir));

    std::vector<w::EsInfo> extraStreams;
    std::vector<w::TsStream> streams;
    if (!o.manifest.empty()) addManifest(o, root, extraStreams, streams);
    // Possible only now, as the event PIDs come from the manifest. Without --bitrate no PCR is
    // sent and the PCR PID does not matter.
    for (const w::TsStream& st : streams)
        if (o.bitRate && st.pid == o.pcrPid)
            throw UsageError("--pcr-pid must be a PID of its own, not an event PID");

    w::CarouselOptions co;
    co.carouselId = o.carouselId;
    co.blockSize = o.blockSize;
    co.moduleSizeLimit = o.moduleSize;
    co.compress = o.compress;
    co.associationTag = o.componentTag;
    co.moduleVersion = o.moduleVersion;
    co.diiVersion = o.diiVersion;
    size_t modules = 0, objects = 0;
    Output out(o.output);
    uint64_t modulesWritten = 0;
    Progress progress([&out] {
        Progress::Figures f;
        f.bytes = out.bytes();
        f.bytesAre = "written";
        return f;
    });
    try {
        const w::CarouselLayout layout(root, co);
        modules = layout.moduleCount();
        objects = layout.objects().size();
        const std::vector<unsigned> repeats = moduleRepeats(o, layout);
        // The writer's callback, made before the cycle exists, refers to this pointer; while it is
        // null the callback leaves out the module count.
        CarouselCycle* cycle = nullptr;
        // The DIIs need every module's transmitted size and moduleInfo: one
        // pass builds each module in turn and keeps only those.
        std::vector<std::vector<w::DiiModule>> entries(layout.diiCount());
        std::vector<uint8_t> versions(modules, o.moduleVersion);
        std::vector<uint64_t> sizes(modules);
        // This builds, and if asked compresses, every module once before any is sent. The
        // announced sizes are those of the transmitted form, so building a module again later must
        // give the same bytes.
        for (size_t m = 0; m < modules; ++m) {
            const w::CarouselModule cm = layout.module(m);
            sizes[m] = cm.transmitted.size();
            entries[layout.diiOf(m)].push_back(
                w::DiiModule{cm.moduleId, static_cast<uint32_t>(cm.transmitted.size()),
                             cm.moduleVersion, cm.moduleInfo});
        }
        std::vector<w::Bytes> diis;
        for (size_t d = 0; d < layout.diiCount(); ++d)
            diis.push_back(layout.diiSection(d, entries[d], o.diiVersion));

        w::TsOptions to;
        to.transport_stream_id = o.transportStreamId;
        to.original_network_id = o.originalNetworkId;
        to.programs = {w::hbbtvProgram(o.serviceId, o.pmtPid, o.pid, o.componentTag, o.carouselId,
                                       extraStreams)};
        w::PaceOptions pace;
        // Without a bit rate the pace options and the program's PCR_PID keep their defaults.
        if (o.bitRate) {
            pace.bitRate = o.bitRate;
            pace.dataBitRate = o.carouselBitRate;
            pace.pcrPid = o.pcrPid;
            to.programs[0].PCR_PID = o.pcrPid;
        }
        w::TsWriter writer(to, pace, [&](const uint8_t* p, size_t n) {
            out.write(p, n);
            // The callback runs for each piece of output, but the count moves only when a module
            // is finished, so it is passed on only when it has changed.
            if (cycle && cycle->modulesSent() != modulesWritten) {
                modulesWritten = cycle->modulesSent();
                progress.count("modules written", modulesWritten);
            }
            progress.tick();
        });
        w::SectionPacker carouselPacker(o.pid, to.pack);
        CarouselCycle carouselCycle(layout, layout.dsiSection(), diis, repeats, sizes, versions,
                                    o.blockSize, carouselPacker);
        cycle = &carouselCycle;
        // One packer per event PID, kept through all repetitions so that its state carries over
        // from one cycle to the next. The vector is complete before the loop takes pointers to its
        // elements; adding one later would make them invalid.
        std::vector<w::SectionPacker> eventPackers;
        for (const w::TsStream& st : streams) eventPackers.emplace_back(st.pid, to.pack);
        for (unsigned r = 0; r < o.repetitions; ++r) {
            cycle->restart();
            std::vector<w::TsWriter::Source> sources;
            sources.push_back([cycle](w::Bytes& p) { return cycle->next(p); });
            for (size_t k = 0; k < streams.size(); ++k) {
                // The sections of an event PID are queued again in each repetition, so every
                // "send" item goes out once per cycle.
                for (const w::Bytes& section : streams[k].cycle) eventPackers[k].add(section);
                eventPackers[k].endCycle();
                w::SectionPacker* packer = &eventPackers[k];
                sources.push_back([packer](w::Bytes& p) { return packer->next(p); });
            }
            // The sources are pulled only within this call, so the sections just queued and the
            // restarted cycle are used up here, repetition by repetition.
            writer.repetition(sources);
        }
    } catch (const std::invalid_argument& e) {
        // The writer refuses what it cannot encode (a name over 255 bytes, ...).
        throw Failure(std::string("make: ") + e.what());
    } catch (const std::runtime_error& e) {
        // A Failure is itself a runtime_error and already has its full message, so it is passed on
        // unchanged and not given the "make: " prefix.
        if (dynamic_cast<const Failure*>(&e)) throw;
        throw Failure(std::string("make: ") + e.what());  // a file changed while it was read
    }
    // Reached only if everything was written; any exception above leaves the renaming undone, and
    // the destructor removes the temporary file.
    out.commit();
    std::printf("%s: %llu bytes, %zu modules, %zu objects; root dvb://%x.%x.%x.%x/\n",
                o.output.c_str(), static_cast<unsigned long long>(out.bytes()), modules, objects,
                o.originalNetworkId, o.transportStreamId, o.serviceId, o.componentTag);
    return 0;
}

Command addMakeCommand(CLI::App& app) {
    auto options = std::make_shared<MakeOptions>();
    // The numbers are first kept as text, by option name. A std::map never moves its elements, so
    // the references the options hold into it stay valid while more names are added.
    auto given = std::make_shared<std::map<std::string, std::string>>();
    CLI::App* make = app.add_subcommand(
        "make", "Write a transport stream with an object carousel of a directory");
    addMakeOptions(make, *options);
    const std::vector<MakeNumber> numbers = makeNumbers(*options);
    for (const MakeNumber& n : numbers)
        make->add_option(n.name, (*given)[n.name],
                         std::string(n.help) + " (default " + std::to_string(n.initial) + ")")
            ->type_name("NUMBER");
    return {make, [options, given, numbers, make] {
                // Only options that were given are parsed and stored; the others keep the defaults
                // of MakeOptions. The table was copied into this function, since the local one is
                // gone when the command runs.
                for (const MakeNumber& n : numbers)
                    if (make->count(n.name))
                        n.set(*options, parseNumber((*given)[n.name], n.name, n.max));
                return runMake(*options);
            }};
}

}  // namespace dsmcc_tool
