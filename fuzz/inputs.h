// The fuzz inputs decoded into what one run of KALVORN is given: a simulated
// machine (its JSON file and disk images), the command argument and the
// bytes of standard input. Shared by the fuzz targets and by the tests that
// replay what the fuzzers found, so a kept input means the same in both.
#pragma once

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/machine_file.h"

namespace fuzzinput {

constexpr uint32_t SectorBytes = 512;

// Reads little-endian fields; past the end every byte reads as zero.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool atEnd() const { return at_ >= size_; }
    size_t remaining() const { return at_ < size_ ? size_ - at_ : 0; }
    uint8_t u8() { return at_ < size_ ? data_[at_++] : (at_++, 0); }
    uint16_t u16() {
        const uint16_t low = u8();
        return static_cast<uint16_t>(low | (u8() << 8));
    }
    uint32_t u24() {
        const uint32_t low = u16();
        return low | (uint32_t{u8()} << 16);
    }
    uint32_t u32() {
        const uint32_t low = u16();
        return low | (uint32_t{u16()} << 16);
    }
    // Up to `length` bytes, fewer at the end of the input.
    std::vector<uint8_t> bytes(size_t length) {
        const size_t n = length < remaining() ? length : remaining();
        std::vector<uint8_t> out(data_ + at_, data_ + at_ + n);
        at_ += length;
        return out;
    }
    std::vector<uint8_t> rest() { return bytes(remaining()); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// An image file: its size and the runs of bytes that are not zero.
struct Image {
    uint64_t sizeSectors = 0;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> pieces;  // byte offset, bytes
};

struct Fault {
    const char* op = "read";
    uint32_t cylinder = 0, head = 0, sector = 1;
    uint32_t rc = 23;
    uint32_t errorClass = 11;
};

struct Disk {
    size_t image = 0;  // index into Machine::images
    bool geometryGiven = false;
    uint32_t cylinders = 0, heads = 0, sectorsPerTrack = 0;
    uint32_t openRc = 0, geometryRc = 0, closeRc = 0;
    uint32_t sectorSize = 0;  // 0: not given
    std::vector<Fault> faults;
};

struct Drive {
    char letter = 'C';
    uint32_t serial = 0;
    uint32_t rc = 0;
};

struct Machine {
    uint32_t diskCountRc = 0;
    std::vector<Image> images;
    std::vector<Disk> disks;
    uint32_t driveMapRc = 0;
    std::vector<Drive> drives;
    std::vector<int> keys;
    bool heapCheckGiven = false;
    int heapCheck = 2;
};

// One run: the machine, the argument, standard input. A piece size other
// than 0 and an end code other than 0 shape how DosRead delivers the input;
// only the in-process fuzz hook honours them.
struct Run {
    Machine machine;
    std::string argument;
    std::vector<uint8_t> input;
    uint32_t inputPiece = 0;
    uint32_t inputEndRc = 0;
};

inline std::string imageName(size_t index) { return "disk" + std::to_string(index + 1) + ".img"; }

// The machine file, written by the tests' one builder of them. Every
// answer is written out, zeros included, as the fuzz input chose it.
inline std::string machineJson(const Machine& m) {
    machinefile::Machine file;
    file.diskCountRc = m.diskCountRc;
    for (const Disk& d : m.disks) {
        machinefile::Disk disk;
        disk.image = imageName(d.image);
        if (d.geometryGiven) disk.geometry(d.cylinders, d.heads, d.sectorsPerTrack);
        if (d.sectorSize != 0) disk.sectorSize = d.sectorSize;
        disk.openRc = d.openRc;
        disk.geometryRc = d.geometryRc;
        disk.closeRc = d.closeRc;
        for (const Fault& f : d.faults) {
            disk.faults.push_back({f.op, f.cylinder, f.head, f.sector, f.rc, f.errorClass});
        }
        file.disks.push_back(disk);
    }
    file.driveMapRc = m.driveMapRc;
    for (const Drive& d : m.drives) {
        machinefile::Drive drive{d.letter, d.serial, std::nullopt};
        if (d.rc != 0) drive.rc = d.rc;
        file.drives.push_back(drive);
    }
    file.keys = m.keys;
    machinefile::withFixedClock(file, 1);
    if (m.heapCheckGiven) file.heapCheck = m.heapCheck;
    return machinefile::machineText(file);
}

inline bool writeAll(int fd, const uint8_t* bytes, size_t length, uint64_t offset) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = pwrite(fd, bytes + done, length - done, static_cast<off_t>(offset + done));
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A sparse image file of the image's size holding its pieces.
inline bool writeImage(const Image& image, const std::string& path) {
    const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, static_cast<off_t>(image.sizeSectors * SectorBytes)) == 0;
    for (const auto& [offset, bytes] : image.pieces) {
        ok = ok && writeAll(fd, bytes.data(), bytes.size(), offset);
    }
    return close(fd) == 0 && ok;
}

inline bool writeText(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = writeAll(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0);
    return close(fd) == 0 && ok;
}

// folder/machine.json and its images; answers the path of the JSON file.
inline std::string writeMachine(const Machine& m, const std::string& folder) {
    for (size_t i = 0; i < m.images.size(); ++i) {
        if (!writeImage(m.images[i], folder + "/" + imageName(i))) return "";
    }
    const std::string path = folder + "/machine.json";
    return writeText(path, machineJson(m)) ? path : "";
}

// `length` bytes of the image from `offset`, the later of two pieces that
// cover a byte winning, as in the image file.
inline std::vector<uint8_t> imageRange(const Image& image, uint64_t offset, size_t length) {
    std::vector<uint8_t> bytes(length, 0);
    for (const auto& [at, piece] : image.pieces) {
        const uint64_t from = at > offset ? at : offset;
        const uint64_t to = at + piece.size() < offset + length ? at + piece.size() : offset + length;
        for (uint64_t i = from; i < to; ++i) bytes[i - offset] = piece[i - at];
    }
    return bytes;
}

inline uint32_t crc32Of(const std::vector<uint8_t>& bytes, size_t length) {
    return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), bytes.data(), static_cast<uInt>(length)));
}

inline uint64_t le64At(const std::vector<uint8_t>& b, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + i];
    return v;
}

inline uint32_t le32At(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint32_t>(le64At(b, at)); }

inline void putLe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Puts the CRCs right of the GUID partition table headers at the disk's
// second and last sectors and of the entry arrays they name, so that a
// mutated table gets past its CRCs to the checks behind them. An array of
// more than 64 KiB keeps its CRC.
inline void rightGptCrcs(Image& image, uint32_t sectorSize) {
    if (sectorSize != 4096) sectorSize = SectorBytes;
    const uint64_t units = sectorSize / SectorBytes;
    const uint64_t sectors = image.sizeSectors / units;
    if (sectors < 2) return;
    for (const uint64_t lba : {uint64_t{1}, sectors - 1}) {
        std::vector<uint8_t> header = imageRange(image, lba * sectorSize, sectorSize);
        if (std::memcmp(header.data(), "EFI PART", 8) != 0) continue;
        const uint64_t arrayLba = le64At(header, 72);
        const uint64_t arrayBytes = uint64_t{le32At(header, 80)} * le32At(header, 84);
        if (arrayBytes <= 65536 && arrayLba < sectors) {
            putLe32(header, 88, crc32Of(imageRange(image, arrayLba * sectorSize, arrayBytes), arrayBytes));
        }
        const uint32_t headerSize = le32At(header, 12);
        if (headerSize >= 92 && headerSize <= sectorSize) {
            putLe32(header, 16, 0);
            putLe32(header, 16, crc32Of(header, headerSize));
        }
        image.pieces.emplace_back(lba * sectorSize, std::move(header));
    }
}

// ---- Discovery: disks, drives, the STATUS table and READ ---------------------
//
//   byte    bits 0-1 disks (0-3), bit 2 twenty-one disks and more (images
//           reused), bit 3 the disk count fails, bit 4 a heap check answer
//           follows, bit 5 the drive map fails, bits 6-7 drives (0-3)
//   byte    argument: below 48 STATUS, below 64 STATUS=JSON, below 128
//           READ=n with n = byte - 63, else STATUS=n with n = byte - 128
//   [byte]  bit 2: disks beyond 21 (0-7)
//   [byte]  bit 4: the heap check's answer, signed
//   drives  letter (C + byte mod 24), serial u32, rc byte (0: none)
//   disks   flags (bit 0 geometry follows, bits 1-3 open, geometry and close
//           fail, bits 4-5 one or two faults follow, bits 6-7 the logical
//           sector size: not given, 4096, 2048, 512), size in sectors u16,
//           [cylinders u16, heads u8, sectors per track u8],
//           faults: op (byte mod 3: read, write, both), cylinder u16, head
//           u8, sector u8, error class u8
//   chunks  until the end: disk (bits 0-6 mod disks; bit 7: the disk's GPT
//           CRCs are put right after the chunks), sector u24, 512 bytes
inline Run decodeDiscovery(const uint8_t* data, size_t size) {
    Reader in(data, size);
    Run run;
    Machine& m = run.machine;
    const uint8_t flags = in.u8();
    const uint8_t argument = in.u8();
    run.argument = argument < 48    ? std::string("STATUS")
                   : argument < 64  ? std::string("STATUS=JSON")
                   : argument < 128 ? "READ=" + std::to_string(argument - 63)
                                    : "STATUS=" + std::to_string(argument - 128);
    size_t baseDisks = flags & 3;
    size_t allDisks = baseDisks;
    if (flags & 4) {
        if (baseDisks == 0) baseDisks = 1;
        allDisks = 21 + (in.u8() & 7);
    }
    if (flags & 8) m.diskCountRc = 21;
    if (flags & 16) {
        m.heapCheckGiven = true;
        m.heapCheck = static_cast<int8_t>(in.u8());
    }
    if (flags & 32) m.driveMapRc = 15;
    const size_t drives = flags >> 6;
    for (size_t i = 0; i < drives; ++i) {
        Drive d;
        d.letter = static_cast<char>('C' + in.u8() % 24);
        d.serial = in.u32();
        d.rc = in.u8();
        bool taken = false;
        for (const Drive& other : m.drives) taken = taken || other.letter == d.letter;
        if (!taken) m.drives.push_back(d);
    }
    static const char* const Ops[] = {"read", "write", "both"};
    for (size_t i = 0; i < baseDisks; ++i) {
        Disk d;
        d.image = i;
        const uint8_t diskFlags = in.u8();
        Image image;
        image.sizeSectors = in.u16();
        if (diskFlags & 1) {
            d.geometryGiven = true;
            d.cylinders = in.u16();
            d.heads = in.u8();
            d.sectorsPerTrack = in.u8();
        }
        if (diskFlags & 2) d.openRc = 5;
        if (diskFlags & 4) d.geometryRc = 31;
        if (diskFlags & 8) d.closeRc = 6;
        static const uint32_t SectorSizes[] = {0, 4096, 2048, 512};
        d.sectorSize = SectorSizes[diskFlags >> 6];
        const size_t faults = (diskFlags >> 4) & 3;
        for (size_t f = 0; f < faults; ++f) {
            Fault fault;
            fault.op = Ops[in.u8() % 3];
            fault.cylinder = in.u16();
            fault.head = in.u8();
            fault.sector = in.u8();
            if (fault.sector == 0) fault.sector = 1;
            fault.errorClass = in.u8();
            d.faults.push_back(fault);
        }
        m.images.push_back(image);
        m.disks.push_back(d);
    }
    for (size_t i = baseDisks; i < allDisks; ++i) {
        Disk d = m.disks[i % baseDisks];
        m.disks.push_back(d);
    }
    std::vector<bool> gptCrcsRight(baseDisks, false);
    while (baseDisks > 0 && !in.atEnd()) {
        const uint8_t diskByte = in.u8();
        const size_t disk = (diskByte & 0x7F) % baseDisks;
        if (diskByte & 0x80) gptCrcsRight[disk] = true;
        const uint64_t sector = in.u24();
        std::vector<uint8_t> bytes = in.bytes(SectorBytes);
        Image& image = m.images[disk];
        const uint64_t end = sector + 1;
        if (image.sizeSectors < end) image.sizeSectors = end;
        image.pieces.emplace_back(sector * SectorBytes, std::move(bytes));
    }
    for (Image& image : m.images) {
        if (image.sizeSectors == 0) image.sizeSectors = 1;
    }
    for (size_t i = 0; i < baseDisks; ++i) {
        if (gptCrcsRight[i]) rightGptCrcs(m.images[i], m.disks[i].sectorSize);
    }
    return run;
}

// ---- IDENTIFY: standard input on a machine with one plain disk -------------
//
//   byte  bytes per read (0: as many as asked)
//   byte  the read code once the input is used up (0: end of input)
//   rest  standard input
inline Machine plainMachine() {
    Machine m;
    Image image;
    image.sizeSectors = 16;
    std::vector<uint8_t> mbr(SectorBytes, 0);
    mbr[0] = 0xFA;
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    image.pieces.emplace_back(0, mbr);
    m.images.push_back(image);
    m.disks.push_back(Disk{});
    return m;
}

inline Run decodeIdentify(const uint8_t* data, size_t size) {
    Reader in(data, size);
    Run run;
    run.machine = plainMachine();
    run.argument = "IDENTIFY";
    run.inputPiece = in.u8();
    run.inputEndRc = in.u8();
    run.input = in.rest();
    return run;
}

}  // namespace fuzzinput
