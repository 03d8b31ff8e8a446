#include <cstdio>
#include <cstring>

#include "common/printable.h"
#include "common/run_control.h"
#include "partitions/partition_sectors.h"
#include "partitions/partition_table.h"
#include "common/storage.h"
#include "report/formatting.h"
#include "stream/commands.h"
#include "stream/coverage.h"
#include "stream/disk_input.h"
#include "stream/disk_layout.h"
#include "stream/differential.h"
#include "stream/mount_check.h"
#include "stream/progress.h"
#include "stream/records.h"
#include "stream/stream_input.h"
#include "usage/piece_map.h"

namespace {

constexpr uint32_t BytesPerSector = 512;

// Differing records that are still reported one by one; the next one ends
// the run, since a stream this far off is not a backup of this partition.
constexpr uint32_t MaxDifferences = 200;

// One text for every record or header whose lengths cannot hold the sectors
// it claims, so nothing is ever compared from beyond the bytes that arrived.
[[noreturn]] void refuseInvalidSectorCount() {
    std::fprintf(stderr, "KALVORN failed, data record contains an invalid number of sectors\n");
    endProcess(ExitFatal);
}

MAY_END_RUN void checkCriticalCharacteristics(const StreamHeader& header, const StreamLayout& layout,
                                              const PartitionEntry& entry) {
    if (header.typeId != entry.typeId || header.sectorsPerTrack != entry.disk->geometry.sectorsPerTrack ||
        layout.sectorCount != entry.sectorCount) {
        std::fprintf(stderr, "KALVORN Comparison Failed, not the same partition type\n");
        endProcess(ExitFatal);
    }
}

// The record area is dataRecordLength bytes: it must hold a full track
// behind the head, and the five-byte head itself, before any record is read.
// Nor may it be longer than the bound on record areas.
MAY_END_RUN void checkRecordLengthHoldsTrack(const StreamHeader& header, StreamForm form) {
    if (uint64_t{dataRecordHeadLength(form)} + uint64_t{header.sectorsPerTrack} * BytesPerSector >
        header.dataRecordLength) {
        refuseInvalidSectorCount();
    }
    refuseOversizedRecordArea(header);
}

[[noreturn]] void stopAtTooManyDifferences() {
    std::fprintf(stderr, "KALVORN Too many comparison errors to continue\n");
    endProcess(ExitFatal);
}

void reportFailureAt(uint64_t first) {
    std::fprintf(stderr, "KALVORN comparison failure starting at sector %llu\n",
                 static_cast<unsigned long long>(first));
}

// A verification is a success only when the stream held every sector of
// the partition and none differed.
[[noreturn]] void endComparison(uint32_t differences, const SectorCoverage& coverage, uint64_t partitionSectors) {
    reportUncoveredSectors(coverage, partitionSectors, "not compared");
    std::fprintf(stderr, "KALVORN Comparison complete, %u differences\n", static_cast<unsigned>(differences));
    // A verification that found differences must not look like a success
    // to a script that tests the exit code.
    if (differences > 0) ReturnCode = StatusWarning;
    endProcess(ReturnCode);
}

[[noreturn]] void refuseInvalidRecord(const RecordHead& head) {
    std::fprintf(stderr, "KALVORN invalid record (ID=%02X, Size=%u) in stdin, unable to continue\n",
                 static_cast<unsigned>(head.recordId), static_cast<unsigned>(head.recordLength));
    endProcess(ExitFatal);
}

// Sectors the file system did not use when the stream was made: held, with
// nothing to compare. One that runs past the partition is warned about as a
// data record's sectors past it are, and its sectors inside still count.
MAY_END_RUN void holdFreeRange(const uint8_t* record, const RecordHead& head, const PartitionEntry& entry,
                               StreamForm form, SectorCoverage& coverage) {
    switch (coverFreeRange(coverage, record, head.recordLength, entry.sectorCount, PartitionReach::FirstSector,
                           form)) {
    case RecordFault::None:
        break;
    case RecordFault::OutsidePartition:
        std::fprintf(stderr, "KALVORN failed, incompatible number of sectors per track or partition sectors\n");
        endProcess(ExitFatal);
    case RecordFault::NoSectors:
        refuseInvalidSectorCount();
    default:
        refuseInvalidRecord(head);
    }
    const DataRecordHead range = decodeFreeRangeRecord(record, form);
    reportReadProgress(range.firstSector, range.sectorsInRecord, entry.sectorCount);
    // The first sector is inside: no sum here can wrap.
    if (range.sectorsInRecord > entry.sectorCount - range.firstSector) {
        DiskAddress address = {};
        mapPartitionSector(entry, range.firstSector, range.sectorsInRecord, &address);  // reports and warns
    }
}

// Every record but a data record and the end record is taken here: a free
// range held, any other refused. Answers the record's kind.
MAY_END_RUN RecordKind takeRecordWithoutSectors(const uint8_t* record, const RecordHead& head,
                                                const PartitionEntry& entry, StreamForm form,
                                                SectorCoverage& coverage) {
    const RecordKind kind = recordKind(head.recordId, form);
    if (kind == RecordKind::FreeRange) holdFreeRange(record, head, entry, form, coverage);
    if (kind == RecordKind::Other) refuseInvalidRecord(head);
    return kind;
}

// A data record whose sectors cannot all be compared ends the run; `sectors`
// names what the stream's records are counted in, "partition" or "disk".
MAY_END_RUN void checkComparedRecord(const uint8_t* record, const RecordHead& head, const StreamHeader& header,
                                     uint64_t sectorCount, StreamForm form, const char* sectors) {
    switch (checkDataRecord(record, head.recordLength, header, sectorCount, PartitionReach::FirstSector, form)) {
    case RecordFault::None:
        return;
    case RecordFault::OutsidePartition:
    case RecordFault::MoreThanTrack:
        std::fprintf(stderr, "KALVORN failed, incompatible number of sectors per track or %s sectors\n", sectors);
        endProcess(ExitFatal);
    case RecordFault::ShorterThanHead:
    case RecordFault::ShorterThanSectors:
    case RecordFault::NotFreeRangeLength:
    case RecordFault::NoSectors:
        refuseInvalidSectorCount();
    }
}

// A differing record of a disk stream, reported as it comes; the run ends
// past the bound.
MAY_END_RUN void countDifference(uint32_t& differences, uint64_t first) {
    if (++differences > MaxDifferences) stopAtTooManyDifferences();
    reportFailureAt(first);
}

// What the records read so far found. The full stream's differences are
// told only once it is known that no differential follows: a track the
// differential replaces or frees is not judged by the full stream's bytes.
struct Judgement {
    // The first differing records of the full stream, each as it came.
    uint64_t failures[MaxDifferences] = {};
    uint32_t differences = 0;  // stops counting one past MaxDifferences
    // A bit for every track whose last record differed from the partition.
    PieceMap differingTracks = {};
    bool inDifferential = false;
    bool baseChecked = false;
};

void judgeRecord(Judgement& judgement, uint64_t first, bool differs) {
    if (judgement.differingTracks.pieceCount != 0) {
        setPieceUsed(judgement.differingTracks, first / judgement.differingTracks.pieceSectors, differs);
    }
    if (!differs || judgement.inDifferential || judgement.differences > MaxDifferences) return;
    if (judgement.differences < MaxDifferences) judgement.failures[judgement.differences] = first;
    ++judgement.differences;
}

// A full stream with no differential after it: its differences as they
// came, the 201st ending the run.
[[noreturn]] void endFullComparison(const Judgement& judgement, const SectorCoverage& coverage,
                                    uint64_t partitionSectors) {
    const uint32_t told = judgement.differences < MaxDifferences ? judgement.differences : MaxDifferences;
    for (uint32_t i = 0; i < told; ++i) reportFailureAt(judgement.failures[i]);
    if (judgement.differences > MaxDifferences) stopAtTooManyDifferences();
    endComparison(judgement.differences, coverage, partitionSectors);
}

// The chain's end: every track that differs from the full backup with the
// differential over it, in order.
[[noreturn]] void endChainComparison(const Judgement& judgement, const SectorCoverage& coverage,
                                     uint64_t partitionSectors) {
    const PieceMap& tracks = judgement.differingTracks;
    uint32_t differences = 0;
    for (uint64_t track = 0; track < tracks.pieceCount; ++track) {
        if (!isPieceUsed(tracks, track)) continue;
        if (++differences > MaxDifferences) stopAtTooManyDifferences();
        reportFailureAt(track * tracks.pieceSectors);
    }
    endComparison(differences, coverage, partitionSectors);
}

MAY_END_RUN void endFullStream(Judgement& judgement, const StreamHeader& header, const BaseIdentity& full,
                               uint8_t* record, const SectorCoverage& coverage, uint64_t partitionSectors) {
    StreamHeader differentialHeader;
    BaseIdentity named = {};
    switch (readFollowingStream(header, full, differentialHeader, record, named)) {
    case FollowingStream::Nothing:
        endFullComparison(judgement, coverage, partitionSectors);
    case FollowingStream::Differential:
        std::fprintf(stderr, "KALVORN Comparing the differential of %s at %s over the full backup\n",
                     printableText(differentialHeader.backupDate).text,
                     printableText(differentialHeader.backupTime).text);
        judgement.inDifferential = true;
        return;
    case FollowingStream::OtherBase:
        std::fprintf(stderr,
                     "KALVORN Comparison failed, the differential on stdin is of a backup of %s at %s, not of the one "
                     "before it\n",
                     printableText(named.date).text, printableText(named.time).text);
        endProcess(ExitFatal);
    case FollowingStream::Interrupted:
        endProcess(ExitFatal);  // COMPARE holds no interrupts: a signal ends it at once, before this
    case FollowingStream::NotDifferential:
        break;
    }
    std::fprintf(stderr, "KALVORN Comparison failed, what follows the stream on stdin is not a differential of it\n");
    endProcess(ExitFatal);
}

MAY_END_RUN void endDifferential(const Judgement& judgement, const SectorCoverage& coverage,
                                 uint64_t partitionSectors) {
    if (!judgement.baseChecked) {
        std::fprintf(stderr, "KALVORN Comparison failed, the differential lacks its check of the full backup\n");
        endProcess(ExitFatal);
    }
    if (!inputEndsHere()) {
        std::fprintf(stderr, "KALVORN Comparison failed, stdin holds more after the differential; a chain is a full "
                             "backup and one differential of it\n");
        endProcess(ExitFatal);
    }
    endChainComparison(judgement, coverage, partitionSectors);
}

// A differential's free range: tracks its base held that the file system
// no longer uses, which are not judged.
void settleFreedTracks(Judgement& judgement, const DataRecordHead& range) {
    const uint32_t trackSectors = judgement.differingTracks.pieceSectors;
    if (trackSectors == 0) return;
    const uint64_t end = range.firstSector + range.sectorsInRecord;
    for (uint64_t track = range.firstSector / trackSectors; track * trackSectors < end; ++track) {
        setPieceUsed(judgement.differingTracks, track, false);
    }
}

}  // namespace

void compareDisk(unsigned number) {
    DiskInfo& disk = TheDiskTable.disks[number - 1];
    static DiskStreamInput input;
    openDiskStream(disk, input);
    auto& [whole, header, form, layout, record] = input;
    // A disk of another size or sector size is another disk: its GPT's
    // backup and its end lie elsewhere.
    if (layout.diskSectors != disk.totalSectors || layout.logicalSectorSize != disk.logicalSectorSize ||
        header.sectorsPerTrack != disk.geometry.sectorsPerTrack) {
        std::fprintf(stderr, "KALVORN Comparison Failed, the stream holds a disk of %s sectors",
                     groupedNumber(layout.diskSectors).text);
        std::fprintf(stderr, " and Disk %u has %s\n", number, groupedNumber(disk.totalSectors).text);
        endProcess(ExitFatal);
    }
    // Each partition by its own number, as COMPARE names it.
    for (unsigned n = 1; n <= ThePartitionTable.count; ++n) {
        const PartitionEntry& entry = partitionEntry(n);
        if (entry.disk == &disk && entry.sectorCount > 0 && entry.area != PartitionArea::Extended) {
            reportMountedSource(entry);
        }
    }
    std::fprintf(stderr, "KALVORN Comparing %s sectors of Disk %u from stdin\n", groupedNumber(disk.totalSectors).text,
                 number);
    uint8_t* track = static_cast<uint8_t*>(allocateChecked(disk.geometry.sectorsPerTrack * BytesPerSector));
    if (track == nullptr) endProcess(ExitFatal);

    uint32_t differences = 0;
    SectorCoverage coverage;
    for (;;) {
        readStreamRecord(header, record);
        const RecordHead head = decodeRecordHead(record);
        const RecordKind kind = takeRecordWithoutSectors(record, head, whole, form, coverage);
        if (kind == RecordKind::End) endComparison(differences, coverage, disk.totalSectors);
        if (kind != RecordKind::Data) continue;
        checkComparedRecord(record, head, header, disk.totalSectors, form, "disk");
        const DataRecordHead data = decodeDataRecordHead(record, form);
        const auto count = static_cast<uint16_t>(data.sectorsInRecord);  // at most a track
        coverSectors(coverage, data.firstSector, count, disk.totalSectors);
        reportReadProgress(data.firstSector, count, disk.totalSectors);
        if (readPartitionSectors(whole, data.firstSector, count, track) != StatusDone) continue;
        if (std::memcmp(track, sectorDataOf(record, form), uint32_t{count} * BytesPerSector) != 0) {
            countDifference(differences, data.firstSector);
        }
    }
}

void comparePartition(unsigned number) {
    const PartitionEntry& entry = partitionEntry(number);
    const uint32_t diskSectorsPerTrack = entry.disk->geometry.sectorsPerTrack;

    StreamHeader header;
    const StreamLayout layout = readStreamHeader(header);
    const StreamForm form = layout.form;
    refuseDiskStream(header, "COMPAREDISK");
    checkCriticalCharacteristics(header, layout, entry);
    checkRecordLengthHoldsTrack(header, form);

    const uint32_t trackBytes = diskSectorsPerTrack * BytesPerSector;

    const auto name = printableText(header.name);
    reportMountedSource(entry);
    std::fprintf(stderr, "KALVORN Comparing %llu sectors in %s from stdin\n",
                 static_cast<unsigned long long>(layout.sectorCount), name.text);

    uint8_t* record = allocateRecordArea(header.dataRecordLength, form);
    if (record == nullptr) endProcess(ExitFatal);
    uint8_t* track = static_cast<uint8_t*>(allocateChecked(trackBytes));
    if (track == nullptr) endProcess(ExitFatal);

    Judgement judgementRecord;
    Judgement* const judgement = &judgementRecord;
    // A partition of no sectors, or a disk of no track, has no track to judge.
    if (entry.sectorCount != 0 && diskSectorsPerTrack != 0 &&
        !allocatePieceMap(judgement->differingTracks, entry.sectorCount, diskSectorsPerTrack)) {
        endProcess(ExitFatal);
    }
    BaseIdentity full = startBaseIdentity(header, layout);
    SectorCoverage coverage;
    for (;;) {
        readStreamRecord(header, record);
        const RecordHead head = decodeRecordHead(record);

        if (!judgement->inDifferential) {
            if (head.recordId == BaseRecordId) {
                std::fprintf(stderr, "KALVORN Comparison failed, the stream on stdin is a differential: its full "
                                     "backup must come first\n");
                endProcess(ExitFatal);
            }
            tallyRecordHead(full, record, form);
            if (recordKind(head.recordId, form) == RecordKind::End) {
                endFullStream(*judgement, header, full, record, coverage, entry.sectorCount);
                continue;
            }
        } else if (recordKind(head.recordId, form) == RecordKind::End) {
            endDifferential(*judgement, coverage, entry.sectorCount);
        } else if (judgement->baseChecked) {
            refuseInvalidRecord(head);  // the check is the last record before the end
        } else if (head.recordId == BaseCheckRecordId) {
            if (!checksBase(record, head.recordLength, full)) {
                std::fprintf(stderr, "KALVORN Comparison failed, the differential was made from another full "
                                     "backup of the same date and time\n");
                endProcess(ExitFatal);
            }
            judgement->baseChecked = true;
            continue;
        }
        // The end record was taken above.
        const RecordKind kind = takeRecordWithoutSectors(record, head, entry, form, coverage);
        if (kind == RecordKind::FreeRange && judgement->inDifferential) {
            settleFreedTracks(*judgement, decodeFreeRangeRecord(record, form));
        }
        if (kind != RecordKind::Data) continue;
        checkComparedRecord(record, head, header, entry.sectorCount, form, "partition");
        const DataRecordHead data = decodeDataRecordHead(record, form);
        const uint64_t first = data.firstSector;
        const auto count = static_cast<uint32_t>(data.sectorsInRecord);  // at most a track
        const uint32_t sectorBytes = count * BytesPerSector;

        coverSectors(coverage, first, count, entry.sectorCount);
        reportReadProgress(first, count, entry.sectorCount);
        if (readPartitionSectors(entry, first, static_cast<uint16_t>(count), track) != StatusDone) {
            // Reported below us; an unread record is neither compared nor
            // counted, and the differential's leaves the full one's unjudged.
            if (judgement->inDifferential) judgeRecord(*judgement, first, false);
            continue;
        }
        judgeRecord(*judgement, first, std::memcmp(track, sectorDataOf(record, form), sectorBytes) != 0);
    }
}
