// drop_counters.h - every kind of input that a reader of this project passes
// over or finds out of order, defined once for all of them: the reference
// host's demultiplexer (host/ts_demux.h), the data-carousel layer's handle
// statistics and the carousel status of the C interface
// (DsmccCarouselStatus), and the carousel analysis (analysis/) with what
// `dsmcc info` prints of it. Each kind has an identifier, a one-line meaning
// and, where the tool prints it, the label it prints it under (the member of
// "drops" in `info --json`, the word in its "dropped:" line).
//
// A counter that any of them keeps counts exactly one of these kinds; where
// two readers count the same kind their counters mean the same thing, and
// where their rules differ the kinds are distinct (the library's block
// sequence error against the analysis's block out of sequence, a duplicate
// block against a repeated one). Counts only: nothing here is thread-aware.
#ifndef DSMCC_COMMON_DROP_COUNTERS_H
#define DSMCC_COMMON_DROP_COUNTERS_H

#include <cstddef>
#include <cstdint>

namespace dsmcc_common {

enum class DropKind : uint8_t {
    // Transport packets (ISO/IEC 13818-1 clause 2.4.3).
    SyncLoss,
    SkippedBytes,
    TruncatedPacket,
    TruncatedBytes,
    TransportErrorPacket,
    ScrambledPacket,
    BadHeaderPacket,
    DuplicatePacket,
    ContinuityBreak,
    // Sections (13818-1 clause 2.4.4, 13818-6 clause 9.2).
    SectionCrc,
    SectionInterrupted,
    SectionTruncated,
    SectionOversized,
    SectionShort,
    MalformedSection,
    MalformedDii,
    // DownloadDataBlock messages (13818-6 clause 7.3.8).
    DuplicateBlock,
    RepeatedBlock,
    BlockSequenceError,
    BlockOutOfSequence,
    BlockWrongVersion,
    BlockBadLength,
    BlockWithoutDii,
    // Whole modules (EN 301 192 clause 9), and the readers' own bounds.
    ModuleCrc,
    Inflation,
    RefusedModule,
    OverLimits,
};

struct DropDefinition {
    DropKind kind;
    const char* label;    // what `dsmcc info` prints it as; null where it prints none
    const char* meaning;  // one line
};

// In the order of DropKind.
inline constexpr DropDefinition kDropDefinitions[] = {
    {DropKind::SyncLoss, "sync_losses", "times the sync byte was lost (or searched for again)"},
    {DropKind::SkippedBytes, "skipped_bytes", "bytes passed over while searching for sync"},
    {DropKind::TruncatedPacket, "truncated_packets",
     "packets cut short: no sync byte a packet on, or the data ended"},
    {DropKind::TruncatedBytes, nullptr, "bytes at the end of the data too few for a packet"},
    {DropKind::TransportErrorPacket, "transport_error_packets",
     "packets with transport_error_indicator set"},
    {DropKind::ScrambledPacket, "scrambled_packets",
     "packets with transport_scrambling_control other than 00"},
    {DropKind::BadHeaderPacket, "bad_header_packets",
     "packets with a reserved adaptation_field_control, or an adaptation field or pointer_field "
     "running past the packet"},
    {DropKind::DuplicatePacket, "duplicate_packets",
     "the one repeated packet that 13818-1 clause 2.4.3.3 allows, passed over"},
    {DropKind::ContinuityBreak, "continuity",
     "continuity_counter jumps on a wanted PID that no discontinuity_indicator announces"},
    {DropKind::SectionCrc, "section_crc",
     "sections with section_syntax_indicator 1 whose CRC_32 is wrong"},
    {DropKind::SectionInterrupted, "sections_interrupted",
     "sections lost to a counter jump, a transport error or a bad packet header"},
    {DropKind::SectionTruncated, "sections_truncated",
     "sections unfinished when the next one began or the data ended"},
    {DropKind::SectionOversized, "sections_oversized", "sections with section_length beyond 4093"},
    {DropKind::SectionShort, "sections_short",
     "sections with section_syntax_indicator 1 too short for their header and CRC_32"},
    {DropKind::MalformedSection, "malformed_sections",
     "DSM-CC sections whose header or message cannot be read"},
    {DropKind::MalformedDii, nullptr,
     "DII sections, other than the version already stored, that are not well formed"},
    {DropKind::DuplicateBlock, nullptr,
     "DDBs of a block already placed in the module being acquired"},
    {DropKind::RepeatedBlock, "blocks_duplicate",
     "DDBs with the block number of the module's DDB just before them (a block sent twice in a "
     "row)"},
    {DropKind::BlockSequenceError, nullptr,
     "DDBs taken into an acquisition whose block number is not one more than that of the "
     "module's DDB before (block 0 first; block 0 of the next cycle and a repeat count too); "
     "taken all the same"},
    {DropKind::BlockOutOfSequence, "blocks_out_of_sequence",
     "DDBs that are neither the block after the module's DDB before nor block 0 after its last "
     "(the first and a repeat are not counted); taken all the same"},
    {DropKind::BlockWrongVersion, "blocks_wrong_version",
     "DDBs with a moduleVersion other than the DII announces"},
    {DropKind::BlockBadLength, "blocks_bad_length",
     "DDBs past the module's last block, or not the length their place needs"},
    {DropKind::BlockWithoutDii, "blocks_without_dii",
     "DDBs of a module that no DII seen announces"},
    {DropKind::ModuleCrc, "module_crc", "whole modules whose CRC32 descriptor does not match"},
    {DropKind::Inflation, "inflation",
     "whole compressed modules that do not inflate to exactly their original_size"},
    {DropKind::RefusedModule, nullptr, "module acquisitions refused for want of memory budget"},
    {DropKind::OverLimits, "over_limits",
     "sections, blocks or entries turned away by a reader's memory limits"},
};

inline constexpr size_t kDropKindCount = sizeof kDropDefinitions / sizeof kDropDefinitions[0];

constexpr bool dropDefinitionsInOrder() {
    for (size_t i = 0; i < kDropKindCount; ++i)
        if (static_cast<size_t>(kDropDefinitions[i].kind) != i) return false;
    return static_cast<size_t>(DropKind::OverLimits) + 1 == kDropKindCount;
}
static_assert(dropDefinitionsInOrder(), "kDropDefinitions lists every DropKind in order");

constexpr const DropDefinition& dropDefinition(DropKind kind) {
    return kDropDefinitions[static_cast<size_t>(kind)];
}
constexpr const char* dropLabel(DropKind kind) { return dropDefinition(kind).label; }

}  // namespace dsmcc_common

#endif  // DSMCC_COMMON_DROP_COUNTERS_H
