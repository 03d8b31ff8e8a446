/*
 * Builds disk sectors as byte arrays and moves them to and from image files. The sector builders
 * touch no file: they start from zeros, fill in fields at fixed offsets and return the result for
 * a caller to write. The file functions open and close the image on each call, and createImage has
 * to come first because the others do not create a missing file. An I/O failure is recorded as a
 * test failure and in one flag shared by the whole process.
 */
#include "tests/support/image_builder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/le_bytes.h"

namespace fixture {

namespace {

// Set on the first failure and not reset, so hadIoError still reports it after later calls
// succeed.
bool ioError = false;

// Takes its reason from errno, so callers report before they call close, which could change it.
void reportIoError(const std::string& what, const std::string& path) {
    ioError = true;
    const std::string text = what + " " + path + ": " + std::strerror(errno);
    std::fprintf(stderr, "image builder: %s\n", text.c_str());
    ADD_FAILURE() << "image builder: " << text;
}

// Copies `text` into `length` bytes at `p`, blank-filled, never more.
void putText(uint8_t* p, const std::string& text, size_t length) {
    // No terminator is written: DATA in an 11-byte field is followed by seven blanks, and longer
    // text is cut.
    std::memset(p, ' ', length);
    std::memcpy(p, text.data(), std::min(text.size(), length));
}

void putSignature(Sector& s) {
    s[510] = 0x55;
    s[511] = 0xAA;
}

// pwrite may take fewer bytes than asked, so the loop moves on by what was written. On false,
// errno still holds the cause for the caller to report.
bool pwriteAll(int fd, const uint8_t* data, size_t length, uint64_t offset) {
    while (length > 0) {
        const ssize_t w = pwrite(fd, data, length, static_cast<off_t>(offset));
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        length -= static_cast<size_t>(w);
        offset += static_cast<uint64_t>(w);
    }
    return true;
}

// Bytes of a pattern that differ per sector and per seed, so a sector
// written to the wrong place or a shifted copy never compares equal.
void patternSector(uint8_t* out, uint64_t lba, uint32_t seed) {
    // Multiplying by an odd constant keeps different sectors apart for the same seed. The last
    // constant gives sector 0 with seed 0 a start other than zero, since the shifts below would
    // keep a zero state at zero.
    uint64_t state = (static_cast<uint64_t>(seed) << 32) ^ (lba * 0x9E3779B97F4A7C15ull) ^ 0xD1B54A32D192ED03ull;
    for (uint32_t i = 0; i < SectorSize; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // Taken from the low byte up, so the pattern does not depend on the host's byte order.
        for (uint32_t b = 0; b < 8; ++b) out[i + b] = static_cast<uint8_t>(state >> (8 * b));
    }
}

}  // namespace

// With 255 heads and 63 sectors per track, LBA 2048 is cylinder 0, head 32, sector 33, as sectors
// count from 1; the bytes are 20 21 00 in hex. A geometry with zeros avoids the divisions and
// falls back to 0 for the parts it cannot work out, or 1 for the sector.
std::array<uint8_t, 3> chsBytes(const Geometry& g, uint64_t lba) {
    const uint64_t perCylinder = static_cast<uint64_t>(g.heads) * g.sectorsPerTrack;
    uint64_t cylinder = perCylinder == 0 ? 0 : lba / perCylinder;
    uint64_t head = g.sectorsPerTrack == 0 ? 0 : (lba / g.sectorsPerTrack) % std::max<uint16_t>(g.heads, 1);
    uint64_t sector = g.sectorsPerTrack == 0 ? 1 : lba % g.sectorsPerTrack + 1;
    // The cylinder field has 10 bits. Addresses beyond it all get the same bytes, FE FF FF in hex.
    if (cylinder > 1023) {
        cylinder = 1023;
        head = 254;
        sector = 63;
    }
    // Cylinder bits 8 and 9 travel in the top two bits of the sector byte. Cylinder 300 is 12C in
    // hex, so it adds 40 to the sector byte and leaves 2C in the last one.
    return {static_cast<uint8_t>(head), static_cast<uint8_t>((sector & 0x3F) | ((cylinder >> 2) & 0xC0)),
            static_cast<uint8_t>(cylinder & 0xFF)};
}

// The CHS bytes come from absoluteStart while relativeStart is stored as given. The two differ
// where a table counts from somewhere other than the start of the disk, as in extended partitions.
Slot slotAt(const Geometry& g, uint8_t typeId, uint32_t absoluteStart, uint32_t relativeStart, uint32_t sectors,
            uint8_t bootIndicator) {
    Slot s;
    s.bootIndicator = bootIndicator;
    s.typeId = typeId;
    s.relativeStart = relativeStart;
    s.sectors = sectors;
    const auto start = chsBytes(g, absoluteStart);
    s.chsHead = start[0];
    s.chsSector = start[1];
    s.chsCylinder = start[2];
    // The end is the last sector inside the partition: start 63 with 100 sectors ends at 162. An
    // empty partition ends where it starts, and the sum is 64-bit so it cannot wrap.
    const auto end = chsBytes(g, static_cast<uint64_t>(absoluteStart) + (sectors > 0 ? sectors - 1 : 0));
    s.chsEndHead = end[0];
    s.chsEndSector = end[1];
    s.chsEndCylinder = end[2];
    return s;
}

// Stores the CHS start bytes untouched, so they need not agree with relativeStart. The end bytes
// keep the defaults of Slot.
Slot slotChs(uint8_t typeId, uint8_t headByte, uint8_t sectorByte, uint8_t cylinderByte, uint32_t relativeStart,
             uint32_t sectors, uint8_t bootIndicator) {
    Slot s;
    s.bootIndicator = bootIndicator;
    s.typeId = typeId;
    s.relativeStart = relativeStart;
    s.sectors = sectors;
    s.chsHead = headByte;
    s.chsSector = sectorByte;
    s.chsCylinder = cylinderByte;
    return s;
}

Sector bootRecord(const std::vector<Slot>& slots, bool signature, uint8_t firstByte) {
    Sector s{};
    s[0] = firstByte;
    // The four 16-byte entries run from 446 to 509, right up to the signature. Further slots are
    // dropped and absent ones stay zero.
    for (size_t i = 0; i < slots.size() && i < 4; ++i) {
        uint8_t* p = s.data() + 446 + 16 * i;
        const Slot& slot = slots[i];
        p[0] = slot.bootIndicator;
        p[1] = slot.chsHead;
        p[2] = slot.chsSector;
        p[3] = slot.chsCylinder;
        p[4] = slot.typeId;
        p[5] = slot.chsEndHead;
        p[6] = slot.chsEndSector;
        p[7] = slot.chsEndCylinder;
        put32le(p + 8, slot.relativeStart);
        put32le(p + 12, slot.sectors);
    }
    if (signature) putSignature(s);
    return s;
}

Sector fatBootSector(const FatParams& p) {
    Sector s{};
    // A short jump over the parameter block: 2 + 3C in hex lands on byte 62, just after the type
    // text at 54 to 61.
    s[0] = 0xEB;
    s[1] = 0x3C;
    s[2] = 0x90;
    putText(s.data() + 3, "MSWIN4.1", 8);
    put16le(s.data() + 11, p.bytesPerSector);
    s[13] = p.sectorsPerCluster;
    put16le(s.data() + 14, p.reservedSectors);
    s[16] = p.fatCount;
    put16le(s.data() + 17, p.rootEntries);
    // The 16-bit count holds up to 65535. From 65536 on it stays zero and the 32-bit field at 32
    // is used.
    if (p.totalSectors < 65536) {
        put16le(s.data() + 19, static_cast<uint16_t>(p.totalSectors));
    } else {
        put32le(s.data() + 32, p.totalSectors);
    }
    s[21] = p.media;
    put16le(s.data() + 22, p.sectorsPerFat);
    put16le(s.data() + 24, p.sectorsPerTrack);
    put16le(s.data() + 26, p.heads);
    put32le(s.data() + 28, p.hiddenSectors);
    s[36] = 0x80;
    s[38] = p.extendedSignature;
    put32le(s.data() + 39, p.serial);
    putText(s.data() + 43, p.label, 11);
    putText(s.data() + 54, p.typeText, 8);
    putSignature(s);
    return s;
}

// Uses the same offsets as fatBootSector, but the sector counts and FAT fields stay zero.
Sector hpfsBootSector(const HpfsParams& p) {
    Sector s{};
    s[0] = 0xEB;
    s[1] = 0x3C;
    s[2] = 0x90;
    putText(s.data() + 3, "IBM 20.0", 8);
    put16le(s.data() + 11, p.bytesPerSector);
    s[13] = 1;
    s[21] = 0xF8;
    put16le(s.data() + 24, 63);
    put16le(s.data() + 26, 255);
    s[36] = 0x80;
    s[38] = p.extendedSignature;
    put32le(s.data() + 39, p.serial);
    putText(s.data() + 43, p.label, 11);
    putText(s.data() + 54, "HPFS", 8);
    putSignature(s);
    return s;
}

Sector ntfsBootSector(const std::string& label, uint32_t serial) {
    Sector s{};
    s[0] = 0xEB;
    s[1] = 0x52;
    s[2] = 0x90;
    putText(s.data() + 3, "NTFS", 8);
    put16le(s.data() + 11, 512);
    s[13] = 8;
    s[21] = 0xF8;
    put16le(s.data() + 24, 63);
    put16le(s.data() + 26, 255);
    put32le(s.data() + 39, serial);
    putText(s.data() + 43, label, 11);
    // The serial goes to 48 in hex as well as to 39, where fatBootSector puts it. The upper four
    // bytes of the NTFS serial stay zero.
    put32le(s.data() + 0x48, serial);
    putSignature(s);
    return s;
}

// The name is the 11-byte form without a dot, such as "README  TXT". The bytes after the attribute
// stay zero.
std::array<uint8_t, 32> directoryEntry(const std::string& name11, uint8_t attribute) {
    std::array<uint8_t, 32> e{};
    putText(e.data(), name11, 11);
    e[11] = attribute;
    return e;
}

void createImage(const std::string& path, uint64_t sectors) {
    // Truncating first discards old contents, so after ftruncate the whole image reads as zeros.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return reportIoError("cannot create", path);
    if (ftruncate(fd, static_cast<off_t>(sectors * SectorSize)) != 0) reportIoError("cannot size", path);
    close(fd);
}

void writeBytes(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return reportIoError("cannot open", path);
    if (!pwriteAll(fd, bytes.data(), bytes.size(), offset)) reportIoError("cannot write", path);
    close(fd);
}

void writeSector(const std::string& path, uint64_t lba, const Sector& sector) {
    writeBytes(path, lba * SectorSize, std::vector<uint8_t>(sector.begin(), sector.end()));
}

std::vector<uint8_t> readBytes(const std::string& path, uint64_t offset, uint64_t length) {
    // The result has the requested length even after a failure or at the end of the file; bytes
    // that were not read stay zero.
    std::vector<uint8_t> bytes(length, 0);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        reportIoError("cannot open", path);
        return bytes;
    }
    uint64_t done = 0;
    while (done < length) {
        const ssize_t r = pread(fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            reportIoError("cannot read", path);
            break;
        }
        if (r == 0) break;  // past the end reads as zeros
        done += static_cast<uint64_t>(r);
    }
    close(fd);
    return bytes;
}

void fillPattern(const std::string& path, uint64_t lba, uint64_t count, uint32_t seed) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return reportIoError("cannot open", path);
    constexpr uint64_t ChunkSectors = 2048;
    std::vector<uint8_t> chunk(ChunkSectors * SectorSize);
    for (uint64_t done = 0; done < count;) {
        // The last chunk may be shorter: 5000 sectors go out as 2048, 2048 and 904.
        const uint64_t n = std::min(ChunkSectors, count - done);
        // The pattern follows the sector's address in the image, not its place in the chunk, so
        // filling a range in two calls gives the same bytes as one.
        for (uint64_t i = 0; i < n; ++i) patternSector(chunk.data() + i * SectorSize, lba + done + i, seed);
        if (!pwriteAll(fd, chunk.data(), n * SectorSize, (lba + done) * SectorSize)) {
            reportIoError("cannot write", path);
            break;
        }
        done += n;
    }
    close(fd);
}

bool hadIoError() { return ioError; }

// Undoes chsBytes within its range: cylinder 0, head 32, sector 33 with 63 sectors per track is 32
// * 63 + 33 - 1 = 2048. The sector must be at least 1.
uint64_t linearOf(const Geometry& g, uint32_t cylinder, uint32_t head, uint32_t sector) {
    return (static_cast<uint64_t>(cylinder) * g.heads + head) * g.sectorsPerTrack + sector - 1;
}

}  // namespace fixture
