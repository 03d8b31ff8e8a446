// COMPARE and WRITE over a fuzzed stream: the small machine they run on, the
// input's layout, and an independent model of what a restore may write, from
// which the expected images are worked out record by record.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/inputs.h"

namespace fuzzinput {

struct Geometry {
    uint32_t cylinders, heads, sectorsPerTrack;
    uint64_t sectors() const { return uint64_t{cylinders} * heads * sectorsPerTrack; }
};

// Where each numbered entry of the machine lies: its disk, first linear
// sector and sector count (0 for a master boot record), and the start
// address discovery gives it: that of the first sector, unless the table
// names one off the disk.
struct Extent {
    size_t disk;
    uint64_t first;
    uint32_t count;
    uint8_t typeId;
    bool addressGiven = false;
    uint32_t cylinder = 0, head = 0, sector = 0;
};

struct SectorFault {
    size_t disk;
    uint64_t sector;
    bool counted;  // a class that counts against the disk
};

struct StreamMachine {
    Machine machine;
    std::vector<Geometry> geometry;
    std::vector<Extent> entries;  // entry n at index n - 1
    std::vector<SectorFault> writeFaults;
    std::vector<std::vector<uint8_t>> images;  // the whole contents of each disk
    std::vector<uint32_t> discoveryErrors;     // counted errors of each disk before the command
    bool discoveryWarns = false;
};

namespace detail {

inline void put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

inline void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}

inline void putText(std::vector<uint8_t>& b, size_t at, const char* text) {
    std::memcpy(b.data() + at, text, std::strlen(text));
}

// A slot as old tools wrote it: the CHS start names the same sector as
// the linear start (all of these lie below cylinder 1024).
inline void putSlot(std::vector<uint8_t>& sector, unsigned index, const Geometry& g, uint8_t typeId,
                    uint64_t absoluteStart, uint32_t relativeStart, uint32_t count) {
    const size_t at = 446 + 16 * index;
    const uint32_t perCylinder = g.heads * g.sectorsPerTrack;
    const uint32_t cylinder = static_cast<uint32_t>(absoluteStart / perCylinder);
    const uint32_t head = static_cast<uint32_t>(absoluteStart / g.sectorsPerTrack % g.heads);
    const uint32_t s = static_cast<uint32_t>(absoluteStart % g.sectorsPerTrack + 1);
    sector[at + 1] = static_cast<uint8_t>(head);
    sector[at + 2] = static_cast<uint8_t>(s | ((cylinder >> 2) & 0xC0));
    sector[at + 3] = static_cast<uint8_t>(cylinder);
    sector[at + 4] = typeId;
    put32(sector, at + 8, relativeStart);
    put32(sector, at + 12, count);
}

inline void putRawSlot(std::vector<uint8_t>& sector, unsigned index, uint8_t typeId, uint8_t headByte,
                       uint8_t sectorByte, uint8_t cylinderByte, uint32_t relativeStart, uint32_t count) {
    const size_t at = 446 + 16 * index;
    sector[at + 1] = headByte;
    sector[at + 2] = sectorByte;
    sector[at + 3] = cylinderByte;
    sector[at + 4] = typeId;
    put32(sector, at + 8, relativeStart);
    put32(sector, at + 12, count);
}

inline void putSignature(std::vector<uint8_t>& sector) {
    sector[510] = 0x55;
    sector[511] = 0xAA;
}

inline std::vector<uint8_t> sectorAt(std::vector<uint8_t>& image, uint64_t sector) {
    return std::vector<uint8_t>(image.begin() + static_cast<long>(sector * SectorBytes),
                                image.begin() + static_cast<long>((sector + 1) * SectorBytes));
}

inline void placeSector(std::vector<uint8_t>& image, uint64_t sector, const std::vector<uint8_t>& bytes) {
    std::memcpy(image.data() + sector * SectorBytes, bytes.data(), SectorBytes);
}

}  // namespace detail

// Disk 1 (24 cylinders, 2 heads, 4 sectors per track): a FAT12 primary, a
// Linux primary that starts inside a track, an extended partition holding
// an HPFS logical and a second extended boot record with a Linux logical,
// and a Linux primary that runs 32 sectors past the end of the disk.
// Disk 2 (6, 3, 5): an NTFS primary and a Linux primary up to the last
// sector. Every other sector holds a pattern, so that a stray write shows.
// The damaged machine has a disk 3 (4, 2, 4) whose table starts partitions
// off the disk: at sector 0, at head 5, at sector 63, and (by a linear start
// far past the disk) at cylinder 65535; discovery warns about each.
inline StreamMachine streamMachine(bool damaged) {
    using namespace detail;
    StreamMachine sm;
    sm.geometry = {{24, 2, 4}, {6, 3, 5}};
    if (damaged) sm.geometry.push_back({4, 2, 4});
    for (const Geometry& g : sm.geometry) {
        std::vector<uint8_t> image(g.sectors() * SectorBytes);
        for (size_t i = 0; i < image.size(); ++i) {
            image[i] = static_cast<uint8_t>((i * 2654435761u >> 13) ^ (i / SectorBytes) ^ sm.images.size() * 0x5A);
        }
        sm.images.push_back(image);
    }
    std::vector<uint8_t>& d1 = sm.images[0];
    std::vector<uint8_t>& d2 = sm.images[1];
    const Geometry& g1 = sm.geometry[0];
    const Geometry& g2 = sm.geometry[1];
    const std::vector<uint8_t> zero(SectorBytes, 0);

    std::vector<uint8_t> mbr = zero;
    mbr[0] = 0xFA;
    putSlot(mbr, 0, g1, 0x01, 4, 4, 28);
    putSlot(mbr, 1, g1, 0x83, 33, 33, 19);
    putSlot(mbr, 2, g1, 0x05, 52, 52, 100);
    putSlot(mbr, 3, g1, 0x83, 160, 160, 64);
    putSignature(mbr);
    placeSector(d1, 0, mbr);

    std::vector<uint8_t> fat = zero;
    fat[0] = 0xEB, fat[1] = 0x3C, fat[2] = 0x90;
    putText(fat, 3, "MSDOS5.0");
    put16(fat, 11, 512);
    fat[13] = 1;
    put16(fat, 14, 1);
    fat[16] = 2;
    put16(fat, 17, 16);
    put16(fat, 19, 28);
    fat[21] = 0xF8;
    put16(fat, 22, 1);
    put16(fat, 24, 4);
    put16(fat, 26, 2);
    put32(fat, 28, 4);
    fat[38] = 0x29;
    put32(fat, 39, 0x1234ABCD);
    putText(fat, 43, "FUZZFAT    FAT12   ");
    putSignature(fat);
    placeSector(d1, 4, fat);
    std::vector<uint8_t> fatTable = zero;
    fatTable[0] = 0xF8, fatTable[1] = 0xFF, fatTable[2] = 0xFF;
    placeSector(d1, 5, fatTable);
    placeSector(d1, 6, fatTable);
    std::vector<uint8_t> root = zero;
    putText(root, 0, "ROOTLABEL  ");
    root[11] = 0x08;
    putText(root, 32, "README  TXT");
    root[43] = 0x20;
    placeSector(d1, 7, root);

    std::vector<uint8_t> ebr1 = zero;
    putSlot(ebr1, 0, g1, 0x07, 53, 1, 24);
    putSlot(ebr1, 1, g1, 0x05, 82, 30, 40);
    putSignature(ebr1);
    placeSector(d1, 52, ebr1);
    std::vector<uint8_t> hpfs = sectorAt(d1, 53);
    putText(hpfs, 3, "IBM 20.0");
    put16(hpfs, 11, 512);
    hpfs[38] = 0x28;
    put32(hpfs, 39, 0x0BADF00D);
    putText(hpfs, 43, "HPFSLOG    HPFS    ");
    placeSector(d1, 53, hpfs);
    std::vector<uint8_t> ebr2 = zero;
    putSlot(ebr2, 0, g1, 0x83, 83, 1, 30);
    putSignature(ebr2);
    placeSector(d1, 82, ebr2);

    std::vector<uint8_t> mbr2 = zero;
    mbr2[0] = 0xFA;
    putSlot(mbr2, 0, g2, 0x07, 5, 5, 30);
    putSlot(mbr2, 1, g2, 0x83, 35, 35, 55);
    putSignature(mbr2);
    placeSector(d2, 0, mbr2);
    std::vector<uint8_t> ntfs = sectorAt(d2, 5);
    putText(ntfs, 3, "NTFS    ");
    put16(ntfs, 11, 512);
    putSignature(ntfs);
    placeSector(d2, 5, ntfs);

    sm.entries = {{0, 0, 0, 0},     {0, 4, 28, 0x01},  {0, 33, 19, 0x83}, {0, 52, 100, 0x05},
                  {0, 53, 24, 0x07}, {0, 82, 40, 0x05}, {0, 83, 30, 0x83}, {0, 160, 64, 0x83},
                  {1, 0, 0, 0},     {1, 5, 30, 0x07},  {1, 35, 55, 0x83}};
    sm.discoveryErrors = {0, 0};
    if (damaged) {
        std::vector<uint8_t> mbr3 = zero;
        mbr3[0] = 0xFA;
        putRawSlot(mbr3, 0, 0x83, 0, 0, 0, 0, 10);
        putRawSlot(mbr3, 1, 0x83, 5, 1, 0, 0, 10);
        putRawSlot(mbr3, 2, 0x83, 0, 0, 0, 0xFFFFFF00, 100);
        putRawSlot(mbr3, 3, 0x83, 0, 63, 0, 0, 10);
        putSignature(mbr3);
        placeSector(sm.images[2], 0, mbr3);
        sm.entries.push_back({2, 0, 0, 0});
        sm.entries.push_back({2, 0, 10, 0x83, true, 0, 0, 0});
        sm.entries.push_back({2, 20, 10, 0x83, true, 0, 5, 1});
        sm.entries.push_back({2, 0xFFFFFF00, 100, 0x83, true, 65535, 0, 1});
        sm.entries.push_back({2, 62, 10, 0x83, true, 0, 0, 63});
        // The boot sector read at cylinder 65535 is the one counted error.
        sm.discoveryErrors.push_back(1);
        sm.discoveryWarns = true;
    }
    for (Extent& e : sm.entries) {
        if (e.addressGiven) continue;
        const Geometry& g = sm.geometry[e.disk];
        e.cylinder = static_cast<uint32_t>(e.first / (g.heads * g.sectorsPerTrack));
        e.head = static_cast<uint32_t>(e.first / g.sectorsPerTrack % g.heads);
        e.sector = static_cast<uint32_t>(e.first % g.sectorsPerTrack + 1);
    }

    // A read fault inside partition 3 for COMPARE; a counted write fault in
    // partition 11 and an uncounted one (a locked drive) in partition 7.
    Disk disk1;
    disk1.image = 0;
    disk1.geometryGiven = true;
    disk1.cylinders = g1.cylinders, disk1.heads = g1.heads, disk1.sectorsPerTrack = g1.sectorsPerTrack;
    disk1.faults.push_back({"read", 5, 0, 4, 23, 11});    // sector 43
    disk1.faults.push_back({"write", 11, 0, 3, 108, 10});  // sector 90
    Disk disk2;
    disk2.image = 1;
    disk2.geometryGiven = true;
    disk2.cylinders = g2.cylinders, disk2.heads = g2.heads, disk2.sectorsPerTrack = g2.sectorsPerTrack;
    disk2.faults.push_back({"write", 4, 0, 1, 29, 11});  // sector 60
    sm.writeFaults = {{0, 90, false}, {1, 60, true}};
    sm.machine.disks = {disk1, disk2};
    if (damaged) {
        Disk disk3;
        disk3.image = 2;
        disk3.geometryGiven = true;
        disk3.cylinders = 4, disk3.heads = 2, disk3.sectorsPerTrack = 4;
        sm.machine.disks.push_back(disk3);
    }
    for (const std::vector<uint8_t>& contents : sm.images) {
        Image image;
        image.sizeSectors = contents.size() / SectorBytes;
        image.pieces.emplace_back(0, contents);
        sm.machine.images.push_back(image);
    }
    return sm;
}

// Both machines are made once.
inline const StreamMachine& streamMachineFor(bool damaged) {
    static const StreamMachine plain = streamMachine(false);
    static const StreamMachine withDamagedDisk = streamMachine(true);
    return damaged ? withDamagedDisk : plain;
}

// ---- The input ----------------------------------------------------------
//
//   byte  bit 0 WRITE (else COMPARE), bits 1-4 the partition number - 1,
//         bits 5-6 the key (P, p, Enter, none), bit 7 a failing read
//         (rc 109) in place of the end of input
//   byte  bits 0-6 bytes per read (0: as many as asked), bit 7 the machine
//         with the damaged disk 3
//   rest  standard input

constexpr int KeyChoices[] = {80, 112, 13, -1};

struct StreamRun {
    const StreamMachine* machine;
    Run run;
    bool writing;
    unsigned number;
};

inline StreamRun decodeCompareWrite(const uint8_t* data, size_t size) {
    Reader in(data, size);
    StreamRun sr;
    const uint8_t selector = in.u8();
    const uint8_t delivery = in.u8();
    sr.machine = &streamMachineFor(delivery & 0x80);
    sr.writing = selector & 1;
    sr.number = ((selector >> 1) & 15) + 1;
    Run& run = sr.run;
    run.machine = sr.machine->machine;
    run.argument = std::string(sr.writing ? "WRITE=" : "COMPARE=") + std::to_string(sr.number);
    const int key = KeyChoices[(selector >> 5) & 3];
    if (key >= 0) run.machine.keys = {key};
    run.inputEndRc = selector & 0x80 ? 109 : 0;
    run.inputPiece = delivery & 0x7F;
    run.input = in.rest();
    return sr;
}

// ---- What a restore may do ----------------------------------------------
//
// The rules, as the program's users are promised them: nothing is written
// before a valid header of a partition's stream (not a whole disk's), a record length that holds the header's track
// (13 + 512 bytes a sector) and is no longer than that track or a track of
// 64 sectors, a sector count no larger than the destination's, and the
// operator's P; then
// each data record, in the order it arrives, until the end record or the
// first record that is refused. A record is refused when its length is out
// of bounds, its id is unknown, it is too short for its head or for its
// sectors, it reaches past the destination's sector count, or it holds more
// sectors than the header's track. Its sectors go to the destination's
// first sector plus the record's first sector, one track piece at a time;
// a piece past the disk's last cylinder or on a faulty sector is not
// written and ends that record, a system error (a write fault of a class
// that is not counted) and a disk's 101st counted error end the run. A
// restore that reaches the end record without every sector of the
// destination in some accepted record ends with 4. A destination that
// starts off its disk, or a record that would lie past cylinder 65535, is
// not written at all.

struct RestoreExpectation {
    std::vector<std::vector<uint8_t>> images;
    bool complete = false;  // the end record was reached
    bool failedWrite = false;
    bool uncovered = false;  // the end record came before every sector did
    size_t consumed = 0;
};

namespace detail {

inline uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

}  // namespace detail

inline RestoreExpectation expectRestore(const StreamMachine& sm, const Run& run, unsigned number) {
    using detail::get32;
    RestoreExpectation e;
    e.images = sm.images;
    if (number < 1 || number > sm.entries.size()) return e;
    const Extent& dest = sm.entries[number - 1];
    const Geometry& g = sm.geometry[dest.disk];
    const std::vector<uint8_t>& s = run.input;

    if (s.size() < 115) {
        e.consumed = s.size();
        return e;
    }
    e.consumed = 115;
    if (s[4] != 0x10 || get32(s, 0) != 115) return e;
    // A saturated sector count has the reader look behind the header for
    // the size record of a wide stream; the stream is then refused for its
    // size, since no partition here has 2^32 - 1 sectors or more.
    if (get32(s, 26) == 0xFFFFFFFF) {
        e.consumed = std::min<size_t>(s.size(), 120);
        if (s.size() >= 120 && s[119] == 0x11 && get32(s, 115) == 13) e.consumed = std::min<size_t>(s.size(), 128);
        return e;
    }
    // A whole disk's stream (area 7) is refused for WRITEDISK to take.
    if (s[10] == 7) return e;
    const uint32_t dataRecordLength = get32(s, 5);
    const uint32_t sectorsPerTrack = get32(s, 22);
    const uint64_t trackRecord = 13 + uint64_t{sectorsPerTrack} * SectorBytes;
    if (sectorsPerTrack > 0xFFFF || trackRecord > dataRecordLength || dataRecordLength > (16u << 20)) return e;
    if (get32(s, 26) > dest.count) return e;  // a stream of a larger partition
    if (run.machine.keys.empty() || (run.machine.keys[0] != 'P' && run.machine.keys[0] != 'p')) return e;

    uint32_t errorCount = sm.discoveryErrors[dest.disk];
    std::vector<bool> covered(dest.count, false);
    size_t at = 115;
    for (;;) {
        if (s.size() - at < 5) {
            e.consumed = s.size();
            return e;
        }
        const uint32_t length = get32(s, at);
        if (length < 5 || length > dataRecordLength) {
            e.consumed = at + 5;
            return e;
        }
        if (s.size() - at < length) {
            e.consumed = s.size();
            return e;
        }
        const size_t record = at;
        at += length;
        e.consumed = at;
        const uint8_t id = s[record + 4];
        if (id == 0x30) {
            // Zeros a block tool pads with may follow, then the input ends.
            // Anything else is read as far as a differential's header and
            // base record, and ends the restore with 12, the full stream's
            // sectors written; a differential of this very stream, which
            // would be restored over it, is not modelled (its base record
            // would have to hold the header's CRC-32).
            size_t next = at;
            while (next < s.size() && s[next] == 0) ++next;
            if (next == s.size()) {
                e.consumed = s.size();
                // The restore reads on to the input's end, for a
                // differential; a read that fails there ends it with 12,
                // the full stream's sectors written.
                e.complete = run.inputEndRc == 0;
                e.uncovered = std::find(covered.begin(), covered.end(), false) != covered.end();
                return e;
            }
            const size_t header = next;
            e.consumed = std::min<size_t>(s.size(), header + 115);
            if (s.size() - header < 115 || s[header + 4] != 0x10 || get32(s, header) != 115) return e;
            e.consumed = std::min<size_t>(s.size(), header + 120);
            if (s.size() - header < 120 || s[header + 119] != 0x13 || get32(s, header + 115) != 36) return e;
            e.consumed = std::min<size_t>(s.size(), header + 151);
            return e;
        }
        // A free range leaves its sectors as they are and counts them held.
        if (id == 0x40) {
            if (length != 13) return e;
            const uint32_t first = get32(s, record + 5);
            const uint32_t count = get32(s, record + 9);
            if (count == 0 || uint64_t{first} + count > dest.count) return e;
            for (uint64_t k = first; k < uint64_t{first} + count; ++k) covered[k] = true;
            continue;
        }
        if (id != 0x20 || length < 13) return e;
        const uint32_t first = get32(s, record + 5);
        const uint32_t count = get32(s, record + 9);
        if (uint64_t{first} + count > dest.count || count > sectorsPerTrack ||
            13 + uint64_t{count} * SectorBytes > length) {
            return e;
        }
        for (uint64_t k = first; k < uint64_t{first} + count; ++k) covered[k] = true;
        // The record's first sector by the start address and the geometry,
        // with one carry into the head and one into the cylinder.
        const uint64_t perCylinder = uint64_t{g.heads} * g.sectorsPerTrack;
        if (dest.sector == 0 || dest.sector > g.sectorsPerTrack || dest.head >= g.heads) {
            e.failedWrite = true;
            continue;
        }
        uint64_t c = first / perCylinder;
        uint64_t h = first / g.sectorsPerTrack % g.heads;
        uint64_t t = first % g.sectorsPerTrack + dest.sector;
        if (t > g.sectorsPerTrack) {
            t -= g.sectorsPerTrack;
            h += 1;
        }
        h += dest.head;
        if (h >= g.heads) {
            h -= g.heads;
            c += 1;
        }
        c += dest.cylinder;
        if (c > 0xFFFF) {
            e.failedWrite = true;
            continue;
        }
        // Then one track piece at a time, as the track transfers split it.
        uint64_t sector = (c * g.heads + h) * g.sectorsPerTrack + t - 1;
        const uint64_t end = sector + count;
        const uint8_t* data = s.data() + record + 13;
        while (sector < end) {
            const uint64_t trackEnd = (sector / g.sectorsPerTrack + 1) * g.sectorsPerTrack;
            const uint64_t pieceEnd = end < trackEnd ? end : trackEnd;
            bool refused = sector / perCylinder >= g.cylinders;
            bool counted = refused;
            for (const SectorFault& f : sm.writeFaults) {
                if (!refused && f.disk == dest.disk && f.sector >= sector && f.sector < pieceEnd) {
                    refused = true;
                    counted = f.counted;
                }
            }
            if (refused) {
                e.failedWrite = true;
                // A system error ends the restore after its message.
                if (!counted || ++errorCount > 100) return e;
                break;
            }
            const size_t bytes = static_cast<size_t>(pieceEnd - sector) * SectorBytes;
            std::memcpy(e.images[dest.disk].data() + sector * SectorBytes, data, bytes);
            data += bytes;
            sector = pieceEnd;
        }
    }
}

}  // namespace fuzzinput
