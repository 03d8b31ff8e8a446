/*
 * Maps a partition type id to its display texts and to the class that steers the discovery walk:
 * examineSlot follows a chain for Extended, probes the volume for Fat and Hpfs, and asks for a
 * file system label for the rest. Changing the class of a row therefore changes how the partition
 * is read, not just how it is shown. The lookup is a plain search over a constant array, with a
 * fallback row for ids it lacks. A new row needs PartitionTypeCount raised with it, or the array
 * does not compile.
 */
#include "partitions/partition_types.h"

// Rows are searched in this order; the order is not by type id (0xF3 before
// 0xE4) and does not need to be, since every id occurs once.
const PartitionType PartitionTypes[PartitionTypeCount] = {
    {0x00, "Unused    ", PartitionClass::Empty, "Unused entry"},
    {0x01, "FAT 12-bit", PartitionClass::Fat, "FAT (12-Bit)"},
    {0x02, "Xenix Root", PartitionClass::Other, "Xenix Root"},
    {0x03, "Xenix User", PartitionClass::Other, "Xenix User"},
    {0x04, "FAT 16-bit", PartitionClass::Fat, "FAT (16-Bit/Standard)"},
    {0x05, "Extended  ", PartitionClass::Extended, "Sub-partitioned"},
    {0x06, "BIGFAT-16 ", PartitionClass::Fat, "FAT (16-Bit/Extended)"},
    {0x07, "HPFS/NTFS ", PartitionClass::Hpfs, "HPFS or NTFS"},
    {0x08, "AIX       ", PartitionClass::Other, "AIX"},
    {0x09, "AIX Boot  ", PartitionClass::Other, "AIX - bootable, split"},
    {0x0A, "Boot Mangr", PartitionClass::BootManager, "OS/2-Boot Manager"},
    {0x11, "Install   ", PartitionClass::Other, "Installation Target"},
    {0x12, "FAT-12 (H)", PartitionClass::Fat, "FAT (12-Bit/Standard) - Hidden"},
    {0x14, "FAT-16 (H)", PartitionClass::Fat, "FAT (16-Bit/Standard) - Hidden"},
    {0x16, "BIGFAT (H)", PartitionClass::Fat, "FAT (16-Bit/Extended) - Hidden"},
    {0x17, "HPFS (H)  ", PartitionClass::Hpfs, "HPFS or NTFS (Hidden)"},
    {0x40, "Venix     ", PartitionClass::Other, "Venix"},
    {0x50, "Data Mangr", PartitionClass::Other, "Data Manager"},
    {0x51, "Data Mangr", PartitionClass::Other, "Data Manager / Novell"},
    {0x52, "CP/M      ", PartitionClass::Other, "CP/M"},
    {0x56, "Golden Bow", PartitionClass::Other, "GoldenBow VFeature"},
    {0x61, "SpeedStore", PartitionClass::Other, "SpeedStore"},
    {0x63, "386/ix    ", PartitionClass::Other, "SysV/386"},
    {0x64, "NET/286   ", PartitionClass::Other, "Novell Netware/286"},
    {0x65, "NET/386   ", PartitionClass::Other, "Novell Netware/386"},
    {0x75, "PC/IX     ", PartitionClass::Other, "PC/IX"},
    {0x80, "Minix 1.3 ", PartitionClass::Other, "Minix 1.3 and below"},
    {0x81, "Minix 1.5 ", PartitionClass::Other, "Minix 1.5 and above"},
    {0x82, "Linux Swap", PartitionClass::Other, "Linux Swap partition"},
    {0x83, "LinuxExtfs", PartitionClass::Other, "Linux Extended file system"},
    {0x93, "Amoeba    ", PartitionClass::Other, "Amoeba"},
    {0xB7, "BSDIFS    ", PartitionClass::Other, "BSDI FS"},
    {0xB8, "BSDI Swap ", PartitionClass::Other, "BSDI Swap Partition"},
    {0xC7, "Syrinx    ", PartitionClass::Other, "Syrinx"},
    {0xDB, "CP/M      ", PartitionClass::Other, "CP/M"},
    {0xE1, "Speed-12  ", PartitionClass::Other, "Speedstor 12-bit FAT"},
    {0xF3, "DOS R/O   ", PartitionClass::Other, "DOS Read only"},
    {0xE4, "Speed-16  ", PartitionClass::Other, "SpeedStor 16-bit FAT"},
    {0xF2, "DOS Scndry", PartitionClass::Other, "DOS Secondary"},
    {0xFE, "LANStep   ", PartitionClass::Other, "LAN Step"},
    {0xFF, "Xenix BBT ", PartitionClass::Other, "Xenix Bad Block Table"},
    // Types that later systems brought, each in the class its contents call
    // for. 0x12 keeps its row above although OEM service partitions use it
    // today too.
    {0x0B, "FAT32     ", PartitionClass::Fat, "FAT (32-Bit)"},
    {0x0C, "FAT32 LBA ", PartitionClass::Fat, "FAT (32-Bit/LBA)"},
    {0x0E, "FAT16 LBA ", PartitionClass::Fat, "FAT (16-Bit/LBA)"},
    {0x0F, "Ext. LBA  ", PartitionClass::Extended, "Sub-partitioned (LBA)"},
    {0x1B, "FAT32 (H) ", PartitionClass::Fat, "FAT (32-Bit) - Hidden"},
    {0x1C, "FAT32L (H)", PartitionClass::Fat, "FAT (32-Bit/LBA) - Hidden"},
    {0x1E, "FAT16L (H)", PartitionClass::Fat, "FAT (16-Bit/LBA) - Hidden"},
    {0x27, "WinRE     ", PartitionClass::Other, "Windows recovery environment"},
    {0x42, "Dynamic   ", PartitionClass::Other, "Windows dynamic disk"},
    {0x85, "Linux Ext ", PartitionClass::Extended, "Sub-partitioned (Linux)"},
    {0x8E, "Linux LVM ", PartitionClass::Other, "Linux LVM"},
    {0xA5, "FreeBSD   ", PartitionClass::Other, "FreeBSD"},
    {0xA6, "OpenBSD   ", PartitionClass::Other, "OpenBSD"},
    {0xA9, "NetBSD    ", PartitionClass::Other, "NetBSD"},
    {0xAF, "HFS/HFS+  ", PartitionClass::Other, "Apple HFS or HFS+"},
    {0xDE, "OEM Servce", PartitionClass::Other, "OEM service partition"},
    {0xEE, "GPT Prot. ", PartitionClass::Other, "GPT protective"},
    {0xEF, "EFI System", PartitionClass::Other, "EFI system partition"},
    {0xFB, "VMware FS ", PartitionClass::Other, "VMware VMFS"},
    {0xFC, "VMKCORE   ", PartitionClass::Other, "VMware VMKCORE"},
    {0xFD, "Linux RAID", PartitionClass::Other, "Linux RAID autodetect"},
};

// Kept out of the array because 0x07 already has a row there, and the search would stop at that
// one. probeHpfsNtfsVolume copies the two texts from here after it has read the boot sector, which
// the type id alone cannot replace.
const PartitionType ExFatVolume = {0x07, "exFAT     ", PartitionClass::Other, "exFAT"};

// Returns a copy of the row, whose text pointers refer to string literals and so stay valid for
// the whole run.
PartitionType classifyPartitionType(uint8_t typeId) {
    // The search may not stop early at a larger id: 0x0F stands after 0xFF, and giving up there
    // would turn an extended partition into an unknown one and lose the volumes inside it.
    for (const PartitionType& row : PartitionTypes) {
        if (row.typeId == typeId) return row;
    }
    // The caller's id is kept in the result. Unrecognised differs from Other: examineSlot shows
    // both as Other, but gives an unrecognised partition no size in bytes and no generated name.
    // This short name has seven characters, without the blank fill of the catalogue rows, so code
    // that lines up columns cannot count on ten.
    return {typeId, "Unknown", PartitionClass::Unrecognised, "Partition ID unknown"};
}
