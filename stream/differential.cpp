/*
 * Encodes and checks the records that tie a differential stream to its full backup, and reads that
 * full backup in step with a walk over the partition. A BaseIdentity starts from the header and
 * grows by each record head in stream order, so its last checksum stands for the whole sequence.
 * readFollowingStream compares such an identity with the base record of the next stream on the
 * input. For BaseInput, openBaseInput comes first, positionBase then takes rising track starts,
 * and finishBase comes last, since headsCrc is complete only with the end record in it.
 */
#include "stream/differential.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "common/printable.h"
#include "platform/le_bytes.h"
#include "report/formatting.h"
#include "stream/stream_input.h"

namespace {

// Byte offsets inside the packed records, equal to those the header asserts for the structs. The
// encoders and decoders go by these, so a change of layout has to be made in both places.
constexpr uint32_t BaseDateOffset = 5;
constexpr uint32_t BaseTimeOffset = 14;
constexpr uint32_t BaseSectorCountOffset = 20;
constexpr uint32_t BaseSectorsPerTrackOffset = 28;
constexpr uint32_t BaseHeaderCrcOffset = 32;
constexpr uint32_t BaseHeadsCrcOffset = 5;

// crc32 carries on from the value passed in, so feeding the last result back gives the checksum of
// all the pieces joined; 0 starts a new one.
uint32_t crcOf(uint32_t crc, const void* bytes, uint32_t length) {
    return static_cast<uint32_t>(crc32(crc, static_cast<const Bytef*>(bytes), length));
}

// The bytes of a record that tell what it is without the sectors it holds.
uint32_t headBytes(const uint8_t* record, StreamForm form) {
    const RecordHead head = decodeRecordHead(record);
    // For records other than data, the record's own length field decides how many bytes are
    // summed, so the whole record must be in memory by then.
    return recordKind(head.recordId, form) == RecordKind::Data ? dataRecordHeadLength(form) : head.recordLength;
}

}  // namespace

BaseIdentity startBaseIdentity(const StreamHeader& header, const StreamLayout& layout) {
    BaseIdentity base = {};
    std::memcpy(base.date, header.backupDate, sizeof base.date);
    std::memcpy(base.time, header.backupTime, sizeof base.time);
    base.sectorCount = layout.sectorCount;
    base.sectorsPerTrack = header.sectorsPerTrack;
    base.headerCrc = crcOf(0, &header, StreamHeaderLength);
    base.headsCrc = base.headerCrc;
    return base;
}

void tallyRecordHead(BaseIdentity& base, const uint8_t* record, StreamForm form) {
    base.headsCrc = crcOf(base.headsCrc, record, headBytes(record, form));
}

void encodeBaseRecord(uint8_t (&record)[BaseRecordLength], const BaseIdentity& base) {
    put32le(record + RecordLengthOffset, BaseRecordLength);
    record[RecordIdOffset] = BaseRecordId;
    std::memcpy(record + BaseDateOffset, base.date, sizeof base.date);
    std::memcpy(record + BaseTimeOffset, base.time, sizeof base.time);
    put32le(record + BaseSectorCountOffset, static_cast<uint32_t>(base.sectorCount));
    // The count is stored as two halves, low one first: 2^32 + 5 sectors puts 5 at offset 20 and 1
    // at offset 24.
    put32le(record + BaseSectorCountOffset + 4, static_cast<uint32_t>(base.sectorCount >> 32));
    put32le(record + BaseSectorsPerTrackOffset, base.sectorsPerTrack);
    put32le(record + BaseHeaderCrcOffset, base.headerCrc);
}

void encodeBaseCheckRecord(uint8_t (&record)[BaseCheckRecordLength], const BaseIdentity& base) {
    put32le(record + RecordLengthOffset, BaseCheckRecordLength);
    record[RecordIdOffset] = BaseCheckRecordId;
    put32le(record + BaseHeadsCrcOffset, base.headsCrc);
}

bool decodeBaseRecord(const uint8_t* record, uint32_t recordLength, BaseIdentity& base) {
    const RecordHead head = decodeRecordHead(record);
    // The head is decoded before the length is tested, so a record head must be present even for a
    // record that is refused. On false `base` is untouched; on true its headsCrc is 0, as a base
    // record carries none.
    if (head.recordId != BaseRecordId || recordLength != BaseRecordLength) return false;
    base = {};
    std::memcpy(base.date, record + BaseDateOffset, sizeof base.date);
    std::memcpy(base.time, record + BaseTimeOffset, sizeof base.time);
    base.sectorCount = get32le(record + BaseSectorCountOffset) |
                       uint64_t{get32le(record + BaseSectorCountOffset + 4)} << 32;
    base.sectorsPerTrack = get32le(record + BaseSectorsPerTrackOffset);
    base.headerCrc = get32le(record + BaseHeaderCrcOffset);
    return true;
}

bool namesBase(const BaseIdentity& named, const BaseIdentity& full) {
    // Compared field by field: headsCrc is not known from a base record, and the struct has
    // padding after `time` that a memcmp of the whole would take in.
    return std::memcmp(named.date, full.date, sizeof named.date) == 0 &&
           std::memcmp(named.time, full.time, sizeof named.time) == 0 && named.sectorCount == full.sectorCount &&
           named.sectorsPerTrack == full.sectorsPerTrack && named.headerCrc == full.headerCrc;
}

bool checksBase(const uint8_t* record, uint32_t recordLength, const BaseIdentity& full) {
    // The length test comes first, so a shorter record is turned down before its checksum bytes
    // are read.
    return recordLength == BaseCheckRecordLength && record[RecordIdOffset] == BaseCheckRecordId &&
           get32le(record + BaseHeadsCrcOffset) == full.headsCrc;
}

namespace {

// Skips the zeros a tape or block tool may pad the last block of a stream
// with; false at the input's end or at an interrupt (which sets
// `interrupted`), else the first other byte is in `byte`. A header's first
// byte, its length's lowest, is never zero.
MAY_END_RUN bool skipPadding(uint8_t& byte, bool* interrupted) {
    do {
        if (readStreamBytes(&byte, 1, interrupted) == 0) return false;
    } while (byte == 0);
    return true;
}

}  // namespace

bool inputEndsHere(bool* interrupted) {
    uint8_t byte = 0;
    // An interrupt gives true as well, so a caller that passes `interrupted` looks at that first.
    // After false, the nonzero byte that was found has been consumed.
    return !skipPadding(byte, interrupted);
}

FollowingStream readFollowingStream(const StreamHeader& fullHeader, const BaseIdentity& full, StreamHeader& header,
                                    uint8_t* recordArea, BaseIdentity& named) {
    bool interrupted = false;
    const auto readAll = [&interrupted](uint8_t* area, uint32_t length) {
        return readStreamBytes(area, length, &interrupted) == length;
    };
    // A read answers short at the input's end, or at an interrupt that came
    // before the bytes did.
    const auto cutShort = [&interrupted] {
        return interrupted ? FollowingStream::Interrupted : FollowingStream::NotDifferential;
    };
    auto* bytes = reinterpret_cast<uint8_t*>(&header);
    // The byte that ends the padding is already the header's first, so it is stored in place and
    // the next read fetches one byte less.
    if (!skipPadding(bytes[0], &interrupted)) {
        return interrupted ? FollowingStream::Interrupted : FollowingStream::Nothing;
    }
    if (!readAll(bytes + 1, StreamHeaderLength - 1)) return cutShort();
    const RecordHead head = decodeRecordHead(bytes);
    if (head.recordId != StreamHeaderId || head.recordLength != StreamHeaderLength) {
        return FollowingStream::NotDifferential;
    }
    // A differential of a wide stream is wide too, its size record first.
    if (full.sectorCount >= WideStreamSectors) {
        if (!readAll(recordArea, SizeRecordLength)) return cutShort();
        if (decodeRecordHead(recordArea).recordId != SizeRecordId ||
            decodeRecordHead(recordArea).recordLength != SizeRecordLength) {
            return FollowingStream::NotDifferential;
        }
        if (decodeSizeRecord(recordArea) != full.sectorCount) return FollowingStream::OtherBase;
    }
    if (!readAll(recordArea, RecordHeadLength)) return cutShort();
    const RecordHead first = decodeRecordHead(recordArea);
    if (first.recordId != BaseRecordId || first.recordLength != BaseRecordLength) {
        return FollowingStream::NotDifferential;
    }
    // The head is read and checked on its own first, so a foreign record is turned down without
    // waiting for bytes that may never come.
    if (!readAll(recordArea + RecordHeadLength, BaseRecordLength - RecordHeadLength)) return cutShort();
    decodeBaseRecord(recordArea, BaseRecordLength, named);
    // The two headers' counts are compared as they stand; the true size is compared in namesBase.
    // Equal data record lengths also matter to the caller's `recordArea`, which was sized for the
    // full backup's records.
    if (header.sectorCount != fullHeader.sectorCount || header.sectorsPerTrack != fullHeader.sectorsPerTrack ||
        header.dataRecordLength != fullHeader.dataRecordLength || !namesBase(named, full)) {
        return FollowingStream::OtherBase;
    }
    return FollowingStream::Differential;
}

namespace {

[[noreturn]] void refuseBase(const char* why) {
    std::fprintf(stderr, "KALVORN The backup on stdin %s, unable to continue\n", why);
    endProcess(ExitFatal);
}

// One record of the base, checked as READ and READUSED write them: whole
// tracks or free runs of them, in order, inside the partition.
MAY_END_RUN void readBaseRecord(BaseInput& base) {
    const StreamForm form = base.layout.form;
    readStreamRecord(base.header, base.record);
    const RecordHead head = decodeRecordHead(base.record);
    // Tallied before the kind is looked at, so that the end record, which returns early below, is
    // in headsCrc too.
    tallyRecordHead(base.identity, base.record, form);
    base.kind = recordKind(head.recordId, form);
    const uint32_t sectorsPerTrack = base.header.sectorsPerTrack;
    const uint64_t sectorCount = base.layout.sectorCount;
    RecordFault fault = RecordFault::None;
    switch (base.kind) {
    case RecordKind::End:
        base.ended = true;
        return;
    case RecordKind::Data:
        fault = checkDataRecord(base.record, head.recordLength, base.header, sectorCount, PartitionReach::AllSectors,
                                form);
        if (fault == RecordFault::None) base.range = decodeDataRecordHead(base.record, form);
        break;
    case RecordKind::FreeRange:
        fault = checkFreeRangeRecord(base.record, head.recordLength, sectorCount, PartitionReach::AllSectors, form);
        if (fault == RecordFault::None) base.range = decodeFreeRangeRecord(base.record, form);
        break;
    case RecordKind::Other:
        if (head.recordId == BaseRecordId) refuseBase("is a differential; READDIFF takes a full backup");
        std::fprintf(stderr,
                     "KALVORN The backup on stdin holds an invalid record (ID=%02X, Size=%u), unable to continue\n",
                     static_cast<unsigned>(head.recordId), static_cast<unsigned>(head.recordLength));
        endProcess(ExitFatal);
    }
    if (fault != RecordFault::None) refuseBase("holds a record that does not fit the partition");
    const uint64_t end = base.range.firstSector + base.range.sectorsInRecord;
    // With 63 sectors a track and 1000 in the partition, data at 63 to 126 passes, and so does the
    // short last track, 945 to 1000. A free range may span several tracks, such as 126 to 378, but
    // a data record holds just one.
    const bool wholeTracks = base.range.firstSector % sectorsPerTrack == 0 &&
                             (end % sectorsPerTrack == 0 || end == sectorCount) &&
                             (base.kind != RecordKind::Data || base.range.sectorsInRecord == sectorsPerTrack ||
                              end == sectorCount);
    // Only a step back is refused. A gap between records is allowed, and positionBase answers
    // Lacks for the tracks in it.
    if (base.range.firstSector < base.reached || !wholeTracks) {
        refuseBase("holds records out of order or not of whole tracks");
    }
    base.reached = end;
}

}  // namespace

void openBaseInput(BaseInput& base, const PartitionEntry& entry, uint32_t sectorsPerTrack) {
    base = {};
    base.layout = readStreamHeader(base.header);
    if (base.layout.sectorCount != entry.sectorCount || base.header.sectorsPerTrack != sectorsPerTrack) {
        std::fprintf(stderr,
                     "KALVORN The backup on stdin is of a partition of %s sectors, %u a track; partition %u has %s, "
                     "%u a track\n",
                     groupedNumber(base.layout.sectorCount).text, static_cast<unsigned>(base.header.sectorsPerTrack),
                     static_cast<unsigned>(entry.number), groupedNumber(entry.sectorCount).text,
                     static_cast<unsigned>(sectorsPerTrack));
        endProcess(ExitFatal);
    }
    // Widened to 64 bits before the multiplication, so a large track size cannot wrap round and
    // pass as a short one.
    if (uint64_t{dataRecordHeadLength(base.layout.form)} + uint64_t{sectorsPerTrack} * 512 >
        base.header.dataRecordLength) {
        refuseBase("announces records shorter than its track");
    }
    refuseOversizedRecordArea(base.header);
    base.record = allocateRecordArea(base.header.dataRecordLength, base.layout.form);
    if (base.record == nullptr) endProcess(ExitFatal);
    base.identity = startBaseIdentity(base.header, base.layout);
    // The first record is read here so that positionBase has a range to compare with from its
    // first call on.
    readBaseRecord(base);
}

BaseTrack positionBase(BaseInput& base, uint64_t first) {
    while (!base.ended && base.reached <= first) readBaseRecord(base);
    if (base.ended || base.range.firstSector > first) return BaseTrack::Lacks;
    return base.kind == RecordKind::Data ? BaseTrack::Data : BaseTrack::Free;
}

void finishBase(BaseInput& base) {
    while (!base.ended) readBaseRecord(base);
}
