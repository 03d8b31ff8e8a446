#!/usr/bin/env python3
"""Makes the seed inputs of the fuzz targets.

  make_seeds.py KALVORN FUZZ_COMPARE_WRITE OUT

KALVORN is an ordinary build of the program, FUZZ_COMPARE_WRITE the fuzz
target of that name (it hands out its machine); the seeds go to
OUT/discovery, OUT/identify, OUT/compare_write, OUT/usage_maps, OUT/xfs_map
and OUT/btrfs_map. Disk seeds come from images made with sfdisk, mkfs.fat and mkntfs, and from boot records built
here for the damaged cases; stream seeds are backups made by READ of the
partitions of the compare_write machine, and headers and records made here.
The input layouts are those of fuzz/inputs.h, fuzz/compare_write.h and
fuzz/usage_maps_fuzz.cpp; the map seeds are the sectors that hold anything
of small file systems made with mkfs.fat, mkfs.exfat, mkswap and mkfs.btrfs;
the XFS seeds the sectors its map reads of file systems made with mkfs.xfs.
fuzz/run.sh minimises what comes out into fuzz/corpus/.
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

SECTOR = 512


# ---- Disk images for the discovery target --------------------------------

class Disk:
    def __init__(self, size, geometry=None, open_rc=False, geometry_rc=False, close_rc=False, sector_size=0):
        self.size = size
        self.sector_size = sector_size  # 0 not given, else 4096, 2048 or 512
        self.geometry = geometry  # (cylinders, heads, sectors per track) or None
        self.open_rc = open_rc
        self.geometry_rc = geometry_rc
        self.close_rc = close_rc
        self.faults = []  # (op 0 read 1 write 2 both, cylinder, head, sector, error class)
        self.gpt_crcs = False  # the decoder puts the GPT CRCs right
        self.sectors = {}  # linear sector -> 512 bytes

    def put(self, lba, data):
        self.sectors[lba] = bytes(data).ljust(SECTOR, b"\0")[:SECTOR]


def discovery_input(disks, argument=0, drives=(), many=None, count_rc=False, heap=None, map_rc=False):
    flags = len(disks) & 3
    if many is not None:
        flags |= 4
    if count_rc:
        flags |= 8
    if heap is not None:
        flags |= 16
    if map_rc:
        flags |= 32
    flags |= (len(drives) & 3) << 6
    out = bytearray([flags, argument])
    if many is not None:
        out.append(many)
    if heap is not None:
        out += struct.pack("<b", heap)
    for letter, serial, rc in drives:
        out += bytes([ord(letter) - ord("C")]) + struct.pack("<IB", serial, rc)
    for d in disks:
        f = (1 if d.geometry else 0) | (2 if d.open_rc else 0) | (4 if d.geometry_rc else 0) | (8 if d.close_rc else 0)
        f |= len(d.faults) << 4
        f |= {0: 0, 4096: 1, 2048: 2, 512: 3}[d.sector_size] << 6
        out += bytes([f]) + struct.pack("<H", min(d.size, 0xFFFF))
        if d.geometry:
            c, h, s = d.geometry
            out += struct.pack("<HBB", c, h, s)
        for op, c, h, s, cls in d.faults:
            out += struct.pack("<BHBBB", op, c, h, s, cls)
    for i, d in enumerate(disks):
        for lba in sorted(d.sectors):
            out += bytes([i | (0x80 if d.gpt_crcs else 0)]) + struct.pack("<I", lba)[:3] + d.sectors[lba]
    return bytes(out)


def chs(lba, heads=255, spt=63):
    c = lba // (heads * spt)
    h = lba // spt % heads
    s = lba % spt + 1
    if c > 1023:
        c, h, s = 1023, 254, 63
    return bytes([h, s | ((c >> 2) & 0xC0), c & 0xFF])


def slot(type_id, start, count, relative=None, heads=255, spt=63, boot=0, raw_chs=None):
    start_chs = raw_chs if raw_chs is not None else chs(start, heads, spt)
    rel = start if relative is None else relative
    return bytes([boot]) + start_chs + bytes([type_id]) + b"\xfe\xff\xff" + struct.pack("<II", rel, count)


def boot_record(slots, signature=True, first_byte=0xFA):
    b = bytearray(SECTOR)
    b[0] = first_byte
    for i, s in enumerate(slots):
        b[446 + 16 * i:446 + 16 * (i + 1)] = s
    if signature:
        b[510:512] = b"\x55\xaa"
    return bytes(b)


def fat_boot(label=b"SEEDFAT    ", spt=63, heads=255, typetext=b"FAT16   ", root_entries=512, spf=32, reserved=1,
             signature=0x29, serial=0x1234ABCD):
    b = bytearray(SECTOR)
    b[0:3] = b"\xeb\x3c\x90"
    b[3:11] = b"MSDOS5.0"
    struct.pack_into("<HBHBHHBHHHI", b, 11, 512, 4, reserved, 2, root_entries, 0, 0xF8, spf, spt, heads, 0)
    b[38] = signature
    struct.pack_into("<I", b, 39, serial)
    b[43:54] = label.ljust(11)[:11]
    b[54:62] = typetext
    b[510:512] = b"\x55\xaa"
    return bytes(b)


def hpfs_boot(label=b"HPFSSEED   ", signature=0x28):
    b = bytearray(SECTOR)
    b[3:11] = b"IBM 20.0"
    struct.pack_into("<H", b, 11, 512)
    b[38] = signature
    struct.pack_into("<I", b, 39, 0x0BADF00D)
    b[43:54] = label.ljust(11)[:11]
    b[54:62] = b"HPFS    "
    b[510:512] = b"\x55\xaa"
    return bytes(b)


def run(cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def nonzero_sectors(path, first, count, limit):
    found = {}
    with open(path, "rb") as f:
        f.seek(first * SECTOR)
        for i in range(count):
            data = f.read(SECTOR)
            if len(data) < SECTOR:
                break
            if any(data):
                found[first + i] = data
                if len(found) >= limit:
                    break
    return found


def disk_from_image(path, regions):
    """The sectors of an image that discovery can reach: the boot records and
    the first sectors of each partition, given as (first, count, at most)."""
    size = os.path.getsize(path) // SECTOR
    d = Disk(size)
    d.sectors.update(nonzero_sectors(path, 0, 1, 1))
    for first, count, limit in regions:
        d.sectors.update(nonzero_sectors(path, first, count, limit))
    return d


def sfdisk_image(tmp, name, size_mib, script):
    path = os.path.join(tmp, name)
    with open(path, "wb") as f:
        f.truncate(size_mib << 20)
    run(["sfdisk", "--no-reread", "--no-tell-kernel", path], input=script.encode())
    layout = json.loads(subprocess.run(["sfdisk", "-J", path], check=True, capture_output=True).stdout)
    starts = [p["start"] for p in layout["partitiontable"]["partitions"]]
    return path, starts


def real_disks(tmp):
    seeds = {}
    # Primary FAT16 with a label, NTFS, and an extended partition holding a
    # FAT12 logical whose label is in its root directory and a bare Linux one.
    path, starts = sfdisk_image(tmp, "tools.img", 24, "label: dos\n"
                                "start=2048, size=16384, type=6\n"
                                "start=18432, size=8192, type=7\n"
                                "start=26624, type=5\n"
                                "start=28672, size=4096, type=1\n"
                                "start=34816, size=4096, type=83\n")
    layout = json.loads(subprocess.run(["sfdisk", "-J", path], check=True, capture_output=True).stdout)
    parts = layout["partitiontable"]["partitions"]
    run(["mkfs.fat", "-F", "16", "-s", "1", "-g", "255/63", "-n", "TOOLSFAT16", "--offset", str(parts[0]["start"]), path,
         str(parts[0]["size"] // 2)])
    ntfs = os.path.join(tmp, "ntfs.part")
    with open(ntfs, "wb") as f:
        f.truncate(parts[1]["size"] * SECTOR)
    run(["mkntfs", "-F", "-Q", "-L", "TOOLSNTFS", "-p", str(parts[1]["start"]), "-H", "255", "-S", "63", ntfs])
    with open(ntfs, "rb") as src, open(path, "r+b") as dst:
        dst.seek(parts[1]["start"] * SECTOR)
        dst.write(src.read(128 * SECTOR))
    logical = [p for p in parts if p["type"] == "1"][0]
    run(["mkfs.fat", "-F", "12", "-g", "255/63", "-n", "TOOLSFAT12", "--offset", str(logical["start"]), path,
         str(logical["size"] // 2)])
    extended = [p for p in parts if p["type"] == "5"][0]
    regions = [(p["start"], 128, 10) for p in parts if p["type"] != "5"]
    # The extended boot records lie somewhere in the extended partition.
    regions.append((extended["start"], extended["size"], 40))
    seeds["tools_fat_ntfs_logicals"] = discovery_input([disk_from_image(path, regions)])

    # Today's MBR disk: a FAT32 primary (0x0C) and an LBA extended partition
    # (0x0F) with a FAT16 LBA logical (0x0E); the FAT32 root directory's
    # chain is made to loop back on itself.
    path, starts = sfdisk_image(tmp, "lba.img", 48, "label: dos\n"
                                "start=2048, size=69632, type=c\n"
                                "start=71680, type=f\n"
                                "start=73728, size=16384, type=e\n")
    run(["mkfs.fat", "-F", "32", "-s", "1", "-n", "LBAFAT32", "--offset", "2048", path, str(69632 // 2)])
    run(["mkfs.fat", "-F", "16", "-s", "1", "-n", "LBAFAT16", "--offset", "73728", path, str(16384 // 2)])
    with open(path, "r+b") as f:
        f.seek(2048 * SECTOR)
        boot = f.read(SECTOR)
        reserved, = struct.unpack_from("<H", boot, 14)
        fat_sectors, = struct.unpack_from("<I", boot, 36)
        f.seek((2048 + reserved) * SECTOR + 2 * 4)
        f.write(struct.pack("<I", 2))
    data_start = 2048 + reserved + 2 * fat_sectors
    seeds["tools_lba_extended_fat32_loop"] = discovery_input([disk_from_image(path, [
        (2048, 8, 4), (2048 + reserved, 1, 1), (data_start, 1, 1), (71680, 1, 1), (73728, 128, 10)])])

    # A GPT disk: its protective MBR and the first sectors of a FAT32 volume.
    path, starts = sfdisk_image(tmp, "gpt.img", 40, "label: gpt\nstart=2048, size=69632, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n")
    run(["mkfs.fat", "-F", "32", "-s", "1", "-n", "GPTFAT32", "--offset", str(starts[0]), path, str(69632 // 2)])
    seeds["tools_gpt_fat32"] = discovery_input([disk_from_image(path, [(1, 33, 4)] + [(p, 128, 10) for p in starts])])
    seeds.update(gpt_disks(tmp))
    return seeds


def gpt_disk(path, starts, sector_size=512, damage=None):
    """A GPT disk seed: both headers and arrays, and the first sectors of
    each partition; the decoder keeps the CRCs right through mutations."""
    units = sector_size // SECTOR
    size = os.path.getsize(path) // SECTOR
    regions = [(units, 33 * units, 8), (size - 33 * units, 33 * units, 8)] + [(p * units, 64, 4) for p in starts]
    d = disk_from_image(path, regions)
    d.gpt_crcs = True
    d.sector_size = 0 if sector_size == 512 else sector_size
    if damage is not None:
        d.put(damage, b"\0" * SECTOR)
    return d


def gpt_starts(path):
    layout = json.loads(subprocess.run(["sfdisk", "-J", path], check=True, capture_output=True).stdout)
    return [p["start"] for p in layout["partitiontable"]["partitions"]]


def guid_bytes(text):
    raw = bytes.fromhex(text.replace("-", ""))
    return raw[3::-1] + raw[5:3:-1] + raw[7:5:-1] + raw[8:]


def write_gpt(path, sector_size, sectors, parts):
    """A GPT as a 4Kn drive holds one, which the tools here write only on a
    device: a protective MBR, both headers and both arrays of 128 entries.
    parts: (type GUID text, first LBA, last LBA, name)."""
    array = bytearray(128 * 128)
    for i, (guid, first, last, name) in enumerate(parts):
        array[i * 128:i * 128 + 56] = guid_bytes(guid) + bytes(range(16)) + struct.pack("<QQQ", first, last, 0)
        array[i * 128 + 56:i * 128 + 56 + 2 * len(name)] = name.encode("utf-16-le")
    array_sectors = len(array) // sector_size
    last = sectors - 1

    def header(my, alternate, array_lba):
        h = bytearray(struct.pack("<8sIIIIQQQQ16sQIII", b"EFI PART", 0x10000, 92, 0, 0, my, alternate,
                                  2 + array_sectors, last - 1 - array_sectors, bytes(range(16, 32)), array_lba,
                                  128, 128, zlib.crc32(array)))
        h[16:20] = struct.pack("<I", zlib.crc32(h))
        return bytes(h).ljust(sector_size, b"\0")

    with open(path, "wb") as f:
        f.truncate(sectors * sector_size)
        f.write(boot_record([slot(0xEE, 1, min(last, 0xFFFFFFFF))], first_byte=0))
        f.seek(sector_size)
        f.write(header(1, last, 2) + array)
        f.seek((last - array_sectors) * sector_size)
        f.write(array + header(last, 1, last - array_sectors))


def gpt_disks(tmp):
    seeds = {}
    # sgdisk: an EFI system partition with FAT16, a named Linux partition,
    # basic data; then the same disk with a hybrid MBR, and with its primary
    # header gone so that the backup is used.
    path = os.path.join(tmp, "sgdisk.img")
    with open(path, "wb") as f:
        f.truncate(16 << 20)
    run(["sgdisk", "-n", "1:2048:+6M", "-t", "1:ef00", "-n", "2:0:+4M", "-t", "2:8300", "-c", "2:root",
         "-n", "3:0:+2M", "-t", "3:0700", path])
    run(["mkfs.vfat", "-n", "ESP", "--offset", "2048", path, str(6 * 1024)])
    starts = gpt_starts(path)
    seeds["tools_gpt_sgdisk"] = discovery_input([gpt_disk(path, starts)])
    seeds["tools_gpt_backup_only"] = discovery_input([gpt_disk(path, starts, damage=1)])
    run(["sgdisk", "-h", "1:2", path])
    seeds["tools_gpt_hybrid"] = discovery_input([gpt_disk(path, starts)], argument=64 + 3)
    # parted names every partition "primary".
    path = os.path.join(tmp, "parted.img")
    with open(path, "wb") as f:
        f.truncate(8 << 20)
    run(["parted", "-s", path, "mklabel", "gpt", "mkpart", "primary", "1MiB", "3MiB", "mkpart", "primary",
         "3MiB", "5MiB", "set", "1", "esp", "on"])
    seeds["tools_gpt_parted"] = discovery_input([gpt_disk(path, gpt_starts(path))])
    path = os.path.join(tmp, "gpt4k.img")
    write_gpt(path, 4096, 4096, [("0FC63DAF-8483-4772-8E79-3D69D8477DE4", 256, 1279, "data"),
                                 ("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 1280, 1791, "")])
    seeds["crafted_gpt_4096"] = discovery_input([gpt_disk(path, [256, 1280], sector_size=4096)])
    return seeds


def crafted_disks():
    seeds = {}
    empty = Disk(64)
    empty.put(0, boot_record([]))
    seeds["empty_mbr"] = discovery_input([empty])

    nosig = Disk(64)
    nosig.put(0, boot_record([slot(0x83, 1, 10)], signature=False))
    seeds["no_signature_then_a_good_disk"] = discovery_input([nosig, empty])

    # An extended slot in the master boot record that names the master boot
    # record itself, and an extended boot record whose link names itself.
    selfref = Disk(64)
    selfref.put(0, boot_record([slot(0x05, 0, 64, raw_chs=b"\x00\x01\x00")]))
    seeds["mbr_names_itself"] = discovery_input([selfref])
    loop = Disk(2048)
    loop.put(0, boot_record([slot(0x05, 63, 1000)]))
    loop.put(63, boot_record([slot(0x06, 64, 100, relative=1), slot(0x05, 63, 1000, relative=0)]))
    loop.put(64, fat_boot(label=b"LOOPFAT    "))
    seeds["ebr_loop_with_a_label"] = discovery_input([loop])
    loop2 = Disk(2048)
    loop2.put(0, boot_record([slot(0x05, 63, 1000)]))
    loop2.put(63, boot_record([slot(0x83, 64, 100, relative=1), slot(0x05, 63, 1000, relative=0)]))
    seeds["ebr_loop_fills_the_table"] = discovery_input([loop2], argument=128)

    # Geometry that cannot be addressed, and a start off the geometry.
    for name, geometry in (("zero_heads", (10, 0, 63)), ("zero_sectors", (10, 16, 0)), ("sectors_65", (10, 16, 65)),
                           ("zero_cylinders", (0, 16, 63))):
        d = Disk(64, geometry=geometry)
        d.put(0, boot_record([slot(0x06, 1, 40, heads=16)]))
        seeds[name] = discovery_input([d])
    offgeo = Disk(1024, geometry=(16, 4, 16))
    offgeo.put(0, boot_record([slot(0x83, 0, 10, relative=0, raw_chs=b"\x3f\x00\x00"),
                               slot(0x83, 0, 10, relative=0, raw_chs=b"\x00\x3f\x00"),
                               slot(0x06, 0, 10, relative=0, raw_chs=b"\x01\x01\xff"),
                               slot(0x07, 900, 500)]))
    seeds["starts_off_the_geometry"] = discovery_input([offgeo])

    # Volumes: FAT with a root directory label behind a long-name entry,
    # HPFS with a label, a duplicate label, an unknown type, a boot manager.
    vol = Disk(4096)
    vol.put(0, boot_record([slot(0x06, 63, 1000), slot(0x07, 1100, 200), slot(0x0A, 1400, 50), slot(0x66, 1500, 50)]))
    vol.put(63, fat_boot(label=b"BOOTLABEL  ", reserved=1, spf=4, root_entries=32))
    root = bytearray(SECTOR)
    root[0:11] = b"Ax\0y\0z\0.\0t\0"
    root[11] = 0x0F
    root[32:43] = b"ROOTLABEL  "
    root[43] = 0x08
    vol.put(63 + 1 + 8, root)
    vol.put(1100, hpfs_boot())
    seeds["fat_hpfs_bootmanager_unknown"] = discovery_input([vol], drives=[("C", 0x1234ABCD, 0), ("D", 0x0BADF00D, 0)])
    seeds["read_of_the_hpfs_volume"] = discovery_input([vol], argument=63 + 3)
    dup = Disk(4096)
    dup.put(0, boot_record([slot(0x06, 63, 1000), slot(0x06, 1100, 1000)]))
    dup.put(63, fat_boot(label=b"SAME       "))
    dup.put(1100, fat_boot(label=b"SAME       "))
    seeds["duplicate_labels"] = discovery_input([dup])

    # Failures of the machine: faults on the boot records, a handle that
    # cannot be had, a geometry query that fails, a failing heap check, too
    # many disks, a disk count that fails.
    faulty = Disk(2048)
    faulty.put(0, boot_record([slot(0x05, 63, 1000), slot(0x06, 1100, 500)]))
    faulty.put(63, boot_record([slot(0x83, 64, 100, relative=1)]))
    faulty.faults = [(0, 0, 1, 1, 11), (2, 0, 17, 30, 10)]
    seeds["faults_on_boot_records"] = discovery_input([faulty])
    seeds["open_and_geometry_fail"] = discovery_input([Disk(64, open_rc=True), Disk(64, geometry_rc=True), empty])
    seeds["heap_check_damaged"] = discovery_input([empty], heap=-1)
    seeds["twenty_five_disks"] = discovery_input([loop2, empty], many=4, drives=[("E", 1, 124)])
    seeds["disk_count_fails"] = discovery_input([empty], count_rc=True, map_rc=True)
    seeds["no_disks"] = discovery_input([])

    # READ of partitions that a damaged table makes endless: one that starts
    # at sector 0 with a sector count of 4 Gi, one that runs far past the disk.
    offdisk = Disk(128)
    offdisk.put(0, boot_record([slot(0x83, 0, 0xFFFFFFF0, relative=0, raw_chs=b"\x00\x00\x00")]))
    seeds["read_of_a_partition_that_starts_off_the_disk"] = discovery_input([offdisk], argument=63 + 2)
    pastend = Disk(256)
    pastend.put(0, boot_record([slot(0x83, 63, 100000)]))
    seeds["read_past_the_end_of_the_disk"] = discovery_input([pastend], argument=63 + 2)

    # A disk of 4096-byte sectors, whose table counts them: an extended
    # partition with a FAT and a link to a second boot record; READ of the
    # FAT. And a disk of 2048-byte sectors, which is left out.
    big = Disk(4096, sector_size=4096)
    big.put(0, boot_record([slot(0x05, 16, 400)]))
    big.put(16 * 8, boot_record([slot(0x06, 17, 100, relative=1), slot(0x05, 200, 50, relative=184)]))
    big.put(17 * 8, fat_boot(label=b"FOURK      "))
    big.put(200 * 8, boot_record([slot(0x83, 201, 20, relative=1)]))
    seeds["sectors_of_4096_bytes"] = discovery_input([big])
    seeds["read_on_4096_byte_sectors"] = discovery_input([big], argument=63 + 3)
    odd = Disk(64, sector_size=2048)
    odd.put(0, boot_record([slot(0x83, 1, 10)]))
    seeds["sectors_of_2048_bytes_then_a_good_disk"] = discovery_input([odd, empty])
    return seeds


# ---- Streams ---------------------------------------------------------------

def header(area=1, name=b"SEED", drive=0, spt=4, count=28, size=14336, record=13 + 4 * 512, type_id=1,
           description=b"FAT (12-Bit)", number=2):
    h = bytearray(115)
    struct.pack_into("<IBIBBBHHHIIIIB", h, 0, 115, 0x10, record, number, area, 1, 0, 1, 1, spt * 512, spt, count, size,
                     type_id)
    h[35:46] = b"FAT12".ljust(11, b"\0")
    h[46:86] = description.ljust(40, b"\0")[:40]
    h[86:98] = name.ljust(12, b"\0")[:12]
    h[99] = drive
    h[100:109] = b"21/12/94\0"
    h[109:115] = b"09:05\0"
    return bytes(h)


def disk_record(sectors, partitions, table=1):
    """A whole disk's record: (first, count, file system) for each partition."""
    r = struct.pack("<IBQIBQIH", 32 + 32 * len(partitions), 0x12, sectors, 512, table, 0, 0, len(partitions))
    for i, (first, count, fs) in enumerate(partitions):
        r += struct.pack("<QQBBBB", first, count, i + 2, 1, 0x83, 1 if fs else 0) + fs.ljust(12, b"\0")
    return r


def data_record(first, count, fill=0xA5, length=None):
    body = bytes([fill]) * (count * SECTOR)
    n = 13 + len(body) if length is None else length
    return struct.pack("<IBII", n, 0x20, first, count) + body


END = struct.pack("<IB", 5, 0x30)


def backups(kalvorn, fuzz_compare_write, tmp):
    folder = os.path.join(tmp, "machine")
    os.makedirs(folder)
    subprocess.run([fuzz_compare_write], check=True, env={**os.environ, "KALVORN_FUZZ_SAVE_MACHINE": folder})
    streams = {}
    for n in (2, 3, 5, 7, 8, 10, 11):
        r = subprocess.run([kalvorn, "READ=%d" % n], capture_output=True,
                           env={**os.environ, "KALVORN_MACHINE": os.path.join(folder, "machine.json")})
        streams[n] = r.stdout
    return streams


def identify_seeds(streams):
    seeds = {}
    for n, s in streams.items():
        seeds["read_%d" % n] = b"\0\0" + s[:115] + END
    seeds["in_pieces_of_one_byte"] = b"\x01\0" + streams[2][:115]
    seeds["read_fails_inside_the_header"] = b"\x07\x6d" + streams[2][:60]
    seeds["empty"] = b"\0\0"
    seeds["extended_area_drive_letter"] = b"\0\0" + header(area=2, drive=ord("D"))
    seeds["unknown_area_full_fields"] = b"\0\0" + header(area=8, name=b"X" * 12, description=b"D" * 40)
    seeds["saturated_size"] = b"\0\0" + header(area=0, count=0x9FFFFFFF, size=0xFFFFFFFF)
    seeds["length_116"] = b"\0\0" + b"\x74" + header()[1:]
    seeds["whole_disk"] = b"\0\0" + header(area=7, count=4096, size=4096 * 512, record=13 + 4 * 512 + 4832) + \
        disk_record(4096, [(63, 1000, b"ext4"), (1063, 2000, b"")]) + END
    return seeds


def compare_write_seeds(streams):
    seeds = {}
    for n, s in streams.items():
        seeds["compare_%d" % n] = bytes([(n - 1) << 1, 0]) + s
        seeds["write_%d" % n] = bytes([(n - 1) << 1 | 1, 0]) + s
    h = header()
    write2 = (2 - 1) << 1 | 1
    seeds["write_in_pieces_of_seven"] = bytes([write2, 7]) + h + data_record(0, 4) + END
    seeds["write_lowercase_p_end_only"] = bytes([write2 | 0x20, 0]) + h + END
    seeds["write_enter_aborts"] = bytes([write2 | 0x40, 0]) + h + data_record(0, 4) + END
    seeds["write_past_the_partition"] = bytes([write2, 0]) + h + data_record(24, 4) + data_record(25, 4) + END
    seeds["write_too_many_sectors"] = bytes([write2, 0]) + h + data_record(0, 5, length=13 + 4 * 512) + END
    seeds["write_unknown_id"] = bytes([write2 | 0x80, 0]) + h + b"\x0d\0\0\0\x40" + bytes(8) + END
    seeds["write_short_record"] = bytes([write2, 0]) + h + struct.pack("<IB", 9, 0x20) + bytes(4) + END
    seeds["write_record_length_too_small"] = bytes([write2, 0]) + header(record=100) + END
    seeds["write_zero_sectors"] = bytes([write2, 0]) + h + data_record(0, 0) + END
    seeds["write_beyond_the_disk"] = bytes([(8 - 1) << 1 | 1, 0]) + header(count=64, type_id=0x83) + \
        data_record(28, 4) + data_record(32, 4) + END
    seeds["compare_first_equal_to_count"] = bytes([(2 - 1) << 1, 0]) + h + data_record(28, 1) + data_record(29, 1)
    # The machine with the damaged disk 3 (second byte 0x80): partitions 13,
    # 14 and 16 start off the disk, 15 at cylinder 65535.
    for n in (13, 14, 16):
        seeds["write_%d_starts_off_the_disk" % n] = bytes([(n - 1) << 1 | 1, 0x80]) + \
            header(count=10, type_id=0x83, number=n) + data_record(0, 4) + data_record(4, 4) + END
    seeds["write_15_at_cylinder_65535"] = bytes([(15 - 1) << 1 | 1, 0x80]) + \
        header(count=100, type_id=0x83, number=15) + data_record(0, 4) + data_record(8, 4) + END
    seeds["compare_15_at_cylinder_65535"] = bytes([(15 - 1) << 1, 0x80]) + \
        header(count=100, type_id=0x83, number=15) + data_record(0, 4) + data_record(8, 4) + END
    return seeds


# ---- File systems for the usage_maps target -------------------------------

def map_input(image, piece_sectors=63, limit=24000):
    """The sectors of an image that are not all zero, as the target reads
    them, as many as fit in `limit` bytes, the first ones first."""
    with open(image, "rb") as f:
        data = f.read()
    sectors = len(data) // SECTOR
    out = bytes([piece_sectors - 1]) + struct.pack("<I", sectors - 1)
    for n in range(sectors):
        chunk = data[n * SECTOR:(n + 1) * SECTOR]
        if chunk.count(0) == SECTOR:
            continue
        if len(out) + 4 + SECTOR > limit:
            break
        out += struct.pack("<I", n) + chunk
    return out


def usage_map_seeds(tmp):
    seeds = {}
    makers = {
        "fat12": (["mkfs.fat", "-F", "12", "-s", "4"], 2048),
        "fat16": (["mkfs.fat", "-F", "16", "-s", "1"], 16384),
        "fat32": (["mkfs.fat", "-F", "32", "-s", "1"], 69632),
        "exfat": (["mkfs.exfat"], 8192),
        "swap": (["mkswap"], 2048),
    }
    for name, (command, sectors) in makers.items():
        if not shutil.which(command[0]):
            print("make_seeds: %s missing, no %s seed" % (command[0], name), file=sys.stderr)
            continue
        image = os.path.join(tmp, name + ".img")
        with open(image, "wb") as f:
            f.truncate(sectors * SECTOR)
        subprocess.run(command + [image], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if name.startswith("fat"):
            subprocess.run(["mcopy", "-i", image, "/etc/services", "::/services"], check=False)
        seeds[name] = map_input(image)
        seeds[name + "_pieces_of_one"] = map_input(image, 1)
    if "swap" in seeds:
        hibernated = bytearray(seeds["swap"])
        at = hibernated.find(b"SWAPSPACE2")
        hibernated[at:at + 10] = b"S1SUSPEND\0"
        seeds["swap_hibernated"] = bytes(hibernated)
    if "fat16" in seeds:
        # The boot sector's first sector unreadable.
        seeds["fat16_unreadable_fat"] = seeds["fat16"][:5] + struct.pack("<I", 0x80000001) + seeds["fat16"][5:]
    return seeds


def xfs_map_input(image):
    """The sectors the XFS map reads: the superblock, each group's header
    and the root block of its tree by block number, and the start of the
    log, with what the image holds there."""
    with open(image, "rb") as f:
        data = f.read()
    be = lambda fmt, at: struct.unpack_from(">" + fmt, data, at)[0]
    block, ag_blocks, ag_count, ag_log = be("I", 4), be("I", 84), be("I", 88), data[124]
    sector_size = be("H", 102)
    log_start = be("Q", 48)
    wanted = list(range(sector_size // SECTOR))
    for ag in range(ag_count):
        agf = ag * ag_blocks * block + sector_size
        wanted += range(agf // SECTOR, (agf + sector_size) // SECTOR)
        root = (ag * ag_blocks + be("I", agf + 16)) * block // SECTOR
        wanted += range(root, root + block // SECTOR)
    log = ((log_start >> ag_log) * ag_blocks + (log_start & ((1 << ag_log) - 1))) * block // SECTOR
    wanted += range(log, log + 4)
    out = bytes([62]) + struct.pack("<I", len(data) // SECTOR - 1)
    for n in sorted(set(wanted)):
        chunk = data[n * SECTOR:(n + 1) * SECTOR]
        if any(chunk):
            out += struct.pack("<I", n) + chunk
    return out


def xfs_map_seeds(tmp):
    if not shutil.which("mkfs.xfs"):
        print("make_seeds: mkfs.xfs missing, no XFS seeds", file=sys.stderr)
        return {}
    seeds = {}
    for name, options in {"v5": [], "v4": ["-m", "crc=0"], "v5_1k": ["-b", "size=1024", "-d", "agcount=2"],
                          "v4_4k_sectors": ["-m", "crc=0", "-s", "size=4096"]}.items():
        image = os.path.join(tmp, "xfs.img")
        with open(image, "wb") as f:
            f.truncate(300 * 1024 * 1024)
        run(["mkfs.xfs", "-q", "-f"] + options + [image])
        seeds[name] = xfs_map_input(image)
        os.remove(image)
    return seeds


def btrfs_map_seeds(tmp):
    """Small Btrfs images by mkfs.btrfs, one with files from --rootdir, each
    as made and with the target's checksum fixing on (byte 5)."""
    seeds = {}
    if not shutil.which("mkfs.btrfs"):
        print("make_seeds: mkfs.btrfs missing, no btrfs_map seeds", file=sys.stderr)
        return seeds
    files = os.path.join(tmp, "btrfs-files")
    os.makedirs(os.path.join(files, "folder"), exist_ok=True)
    with open(os.path.join(files, "folder", "data.bin"), "wb") as f:
        f.write(os.urandom(20000))
    makers = {
        "mixed": (["--mixed"], 16),
        "dup_metadata": (["-m", "dup"], 128),
        "nodes_4k_files": (["--mixed", "-n", "4096", "-s", "4096", "--rootdir", files], 16),
    }
    for name, (options, mib) in makers.items():
        image = os.path.join(tmp, "btrfs-" + name + ".img")
        with open(image, "wb") as f:
            f.truncate(mib << 20)
        subprocess.run(["mkfs.btrfs", "-f", "-q", "-K"] + options + [image], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        plain = map_input(image, limit=60000)
        seeds[name] = plain[:5] + b"\0" + plain[5:]
        seeds[name + "_resealed"] = plain[:5] + b"\1" + plain[5:]
    return seeds


def write_seeds(folder, seeds):
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    kalvorn, fuzz_compare_write, out = sys.argv[1:]
    tmp = tempfile.mkdtemp()
    try:
        disks = crafted_disks()
        if all(shutil.which(t) for t in ("sfdisk", "mkfs.fat", "mkntfs")):
            disks.update(real_disks(tmp))
        else:
            print("make_seeds: sfdisk, mkfs.fat or mkntfs missing; only crafted disks", file=sys.stderr)
        write_seeds(os.path.join(out, "discovery"), disks)
        streams = backups(kalvorn, fuzz_compare_write, tmp)
        write_seeds(os.path.join(out, "identify"), identify_seeds(streams))
        write_seeds(os.path.join(out, "compare_write"), compare_write_seeds(streams))
        write_seeds(os.path.join(out, "usage_maps"), usage_map_seeds(tmp))
        write_seeds(os.path.join(out, "xfs_map"), xfs_map_seeds(tmp))
        write_seeds(os.path.join(out, "btrfs_map"), btrfs_map_seeds(tmp))
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
