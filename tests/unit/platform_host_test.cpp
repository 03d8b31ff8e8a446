// What the host answers for drives, clock, country and storage.
#include <clocale>
#include <cstring>
#include <ctime>
#include <sstream>

#include <gtest/gtest.h>

#include "machine_state.h"
#include "tests/support/harness.h"

namespace {

// Drive numbers count from 1 for A, so the first accepted mount gets 3, which is C. Four of the
// eight lines become drives: ext4 and proc are not FAT or HPFS, the second /dev/sda1 line repeats
// a listed volume, and the last line does not split. A skipped line uses up no number, so
// /dev/sdd1 still gets 6.
TEST(HostDrives, FatAndHpfsMountsAreDrivesFromCInMountOrder) {
    std::istringstream mountinfo(
        "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
        "30 22 8:1 / /boot/efi rw,relatime shared:5 - vfat /dev/sda1 rw,fmask=0077\n"
        "31 22 8:17 / /mnt/usb\\040stick rw - msdos /dev/sdb1 rw\n"
        "32 22 0:45 / /proc/fs rw - proc proc rw\n"
        "33 22 8:1 / /mnt/again rw shared:5 - vfat /dev/sda1 rw\n"  // the same volume once more
        "34 22 8:33 / /os2 rw - hpfs /dev/disk/by\\040label/OS2 rw\n"
        "35 22 8:49 / /old rw master:3 unbindable - fat /dev/sdd1 rw\n"
        "garbage line\n");
    const std::vector<platform::HostDrive> drives = platform::drivesFromMountinfo(mountinfo);
    // Fatal on a mismatch, because the loop below indexes four elements.
    ASSERT_EQ(drives.size(), 4u);
    // The mount table writes a space as the octal escape \040, and the device name must come back
    // with the real space.
    const std::pair<unsigned, const char*> expected[] = {
        {3, "/dev/sda1"}, {4, "/dev/sdb1"}, {5, "/dev/disk/by label/OS2"}, {6, "/dev/sdd1"}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(drives[i].number, expected[i].first);
        EXPECT_EQ(drives[i].device, expected[i].second);
    }
}

// One splitter for the drive list and the mount check: the same lines are
// whole for both, the same lines are left out by both.
TEST(HostDrives, MountTableLinesAreSplitOneWay) {
    // mountPoint and source are compared only when whole is true.
    struct Case {
        const char* line;
        bool whole;
        const char* mountPoint;
        const char* source;
    };
    const Case cases[] = {
        {"30 22 8:1 / /boot/efi rw,relatime shared:5 - vfat /dev/sda1 rw,fmask=0077", true, "/boot/efi",
         "/dev/sda1"},
        {"31 22 8:17 / /mnt/usb\\040stick rw master:3 unbindable - vfat /dev/disk/by\\040label/A rw", true,
         "/mnt/usb stick", "/dev/disk/by label/A"},
        {"32 22 8:18 / /cut rw - vfat /dev/sdb2", false, "", ""},  // no super block options
        {"33 22 8:19 / /none rw vfat /dev/sdb3 rw", false, "", ""},  // no "-"
        {"garbage line", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        platform::MountinfoLine fields;
        ASSERT_EQ(platform::splitMountinfoLine(c.line, &fields), c.whole);
        // Each parser reads its stream to the end, so each gets a fresh one holding the same
        // single line. All the lines name vfat, so a count of 0 can only come from the splitting,
        // not from the file system filter.
        std::istringstream forDrives(std::string(c.line) + "\n");
        std::istringstream forMounts(std::string(c.line) + "\n");
        EXPECT_EQ(platform::drivesFromMountinfo(forDrives).size(), c.whole ? 1u : 0u);
        EXPECT_EQ(platform::mountsFromMountinfo(forMounts).size(), c.whole ? 1u : 0u);
        if (!c.whole) continue;
        EXPECT_EQ(fields.fileSystem, "vfat");
        EXPECT_EQ(fields.mountPoint, c.mountPoint);
        EXPECT_EQ(fields.source, c.source);
    }
}

TEST(HostDrives, NoDriveBeyondY) {
    std::ostringstream text;
    // Thirty different vfat devices are offered, but numbers run from 3 to 25, which leaves room
    // for 23. The last one taken is i = 22, since 3 + 22 = 25, and the remaining seven are
    // dropped.
    for (int i = 0; i < 30; ++i) text << 40 + i << " 22 8:" << i << " / /m" << i << " rw - vfat /dev/x" << i << " rw\n";
    std::istringstream mountinfo(text.str());
    const std::vector<platform::HostDrive> drives = platform::drivesFromMountinfo(mountinfo);
    ASSERT_EQ(drives.size(), 23u);
    EXPECT_EQ(drives.back().number, 25u);
    EXPECT_EQ(drives.back().device, "/dev/x22");
}

TEST(HostDrives, SerialComesFromTheBootSectorOfTheDevice) {
    harness::TempDir dir;
    std::string boot(512, '\0');
    // The serial lies at offsets 39 to 42, low byte first, so CD AB 34 12 reads as 0x1234ABCD. The
    // other bytes stay zero, so the reader must not insist on a signature or a file system name.
    boot[39] = '\xCD';
    boot[40] = '\xAB';
    boot[41] = '\x34';
    boot[42] = '\x12';
    harness::writeFile(dir.file("fat.img"), boot);
    uint32_t serial = 0;
    EXPECT_EQ(platform::serialFromDevice(dir.file("fat.img"), &serial), NO_ERROR);
    EXPECT_EQ(serial, 0x1234ABCDu);

    // mkfs.fat's FAT32 boot sector keeps it at 67.
    if (harness::haveTool("mkfs.fat")) {
        // The -i option fixes the volume serial, which gives a known value to compare with. The
        // step runs only where the tool is installed.
        ASSERT_EQ(harness::runShell("truncate -s 40M '" + dir.file("fat32.img") + "' && mkfs.fat -F 32 -i 2468ACE0 '" +
                                    dir.file("fat32.img") + "' >/dev/null 2>&1")
                      .exitCode,
                  0);
        EXPECT_EQ(platform::serialFromDevice(dir.file("fat32.img"), &serial), NO_ERROR);
        EXPECT_EQ(serial, 0x2468ACE0u);
    }

    // Forty bytes end at offset 39, so only the first of the four serial bytes exists. That must
    // be reported as an unreadable sector, unlike a device that cannot be found at all.
    harness::writeFile(dir.file("short.img"), std::string(40, '\0'));
    EXPECT_EQ(platform::serialFromDevice(dir.file("short.img"), &serial), ERROR_SECTOR_NOT_FOUND);
    EXPECT_EQ(platform::serialFromDevice(dir.file("absent"), &serial), ERROR_FILE_NOT_FOUND);
}

// The code is 0 for month first, 1 for day first and 2 for year first.
struct FormatCase {
    const char* dateFormat;
    const char* timeFormat;
    ULONG code;
    const char* dateSeparator;
    const char* timeSeparator;
};

TEST(HostCountry, DateOrderAndSeparatorsFollowTheLocaleFormats) {
    // The first day, month or year field decides the order, and a weekday before it does not
    // count: "%a %b %e %Y" starts with %a, but %b makes it 0. Short forms count as what they stand
    // for, so %F is %Y-%m-%d and gives 2 with "-". Flags such as the one in %-d are passed over.
    // Where no one-byte separator is found, "/" and ":" are used.
    const FormatCase cases[] = {
        {"%m/%d/%y", "%H:%M:%S", 0, "/", ":"},  // C and POSIX
        {"%d.%m.%Y", "%H.%M.%S", 1, ".", "."},
        {"%d/%m/%y", "%T", 1, "/", ":"},
        {"%Y-%m-%d", "%H:%M:%S", 2, "-", ":"},
        {"%F", "%R", 2, "-", ":"},
        {"%D", "%r", 0, "/", ":"},
        {"%-d.%-m.%Y", "%k:%M", 1, ".", ":"},
        {"%e %B %Y", "%H h %M", 1, " ", " "},
        {"%Y\xE5\xB9\xB4%m\xE6\x9C\x88%d\xE6\x97\xA5", "%H\xE6\x99\x82%M", 2, "/", ":"},  // no one-byte separator
        {"%a %b %e %Y", "%I:%M:%S %p", 0, " ", ":"},
        {"", "", 0, "/", ":"},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.dateFormat);
        const platform::Machine::Country country = platform::countryFromFormats(c.dateFormat, c.timeFormat);
        EXPECT_EQ(country.dateFormat, c.code);
        EXPECT_EQ(country.dateSeparator, c.dateSeparator);
        EXPECT_EQ(country.timeSeparator, c.timeSeparator);
    }
}

TEST(HostCountry, CLocaleGivesMonthDayYearWithSlashAndColon) {
    // With no machine file named, the answers come from the host instead of a simulated machine.
    unsetenv("KALVORN_MACHINE");
    setenv("KALVORN_DISKS", "", 1);
    platformStart();
    COUNTRYCODE code {};
    COUNTRYINFO info {};
    ULONG length = 0;
    DosQueryCtryInfo(sizeof info, &code, &info, &length);  // the platform chooses the user's locale once
    // The name is copied into a string because the next setlocale call may overwrite the text that
    // the returned pointer refers to.
    const std::string previous = std::setlocale(LC_TIME, nullptr);
    std::setlocale(LC_TIME, "C");
    // The filler replaces the first answer, so the values checked below must come from the second
    // call.
    std::memset(&info, 0x55, sizeof info);
    EXPECT_EQ(DosQueryCtryInfo(sizeof info, &code, &info, &length), NO_ERROR);
    std::setlocale(LC_TIME, previous.c_str());
    unsetenv("KALVORN_DISKS");
    EXPECT_EQ(length, sizeof info);
    EXPECT_EQ(info.fsDateFmt, 0u);
    EXPECT_STREQ(info.szDateSeparator, "/");
    EXPECT_STREQ(info.szTimeSeparator, ":");

    // A short area gets only what fits.
    char area[12];
    std::memset(area, 0x55, sizeof area);
    // The area is 12 bytes but the call is told 8, so byte 8 is the first one it must leave alone
    // and still holds the filler.
    EXPECT_EQ(DosQueryCtryInfo(8, &code, reinterpret_cast<COUNTRYINFO*>(area), &length), NO_ERROR);
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(area[8], 0x55);
}

TEST(HostClock, IsTheLocalTime) {
    unsetenv("KALVORN_MACHINE");
    setenv("KALVORN_DISKS", "", 1);
    platformStart();
    unsetenv("KALVORN_DISKS");
    for (int attempt = 0; attempt < 3; ++attempt) {
        const time_t before = time(nullptr);
        DATETIME now {};
        ASSERT_EQ(DosGetDateTime(&now), NO_ERROR);
        tm local {};
        localtime_r(&before, &local);
        // The fields are comparable only if the clock shows the same second before and after the
        // query.
        if (time(nullptr) != before) continue;  // a second passed: ask again
        // tm counts years from 1900 and months from 0, while DATETIME holds both as people write
        // them.
        EXPECT_EQ(now.year, local.tm_year + 1900);
        EXPECT_EQ(now.month, local.tm_mon + 1);
        EXPECT_EQ(now.day, local.tm_mday);
        EXPECT_EQ(now.hours, local.tm_hour);
        EXPECT_EQ(now.minutes, local.tm_min);
        EXPECT_EQ(now.seconds, local.tm_sec);
        EXPECT_EQ(now.weekday, local.tm_wday);
        // time() knows whole seconds only, so the hundredths can be checked for their range but
        // not their value.
        EXPECT_LT(now.hundredths, 100);
        return;
    }
}

TEST(HostStorage, HeapIsInOrderAndBlocksComeZeroFilled) {
    unsetenv("KALVORN_MACHINE");
    setenv("KALVORN_DISKS", "", 1);
    platformStart();
    unsetenv("KALVORN_DISKS");
    EXPECT_EQ(heapCheck(), 2);
    // A size of 0 must still give a block that is not null and can be released, which plain malloc
    // does not promise.
    for (size_t size : {size_t{0}, size_t{1}, size_t{13 + 63 * 512}, size_t{1} << 20}) {
        auto* block = static_cast<unsigned char*>(heapAllocate(size));
        ASSERT_NE(block, nullptr);
        // The fatal check stops at the first wrong byte, where a non-fatal one could report a
        // million failures for the largest block.
        for (size_t i = 0; i < size; ++i) ASSERT_EQ(block[i], 0) << "byte " << i << " of " << size;
        heapRelease(block);
    }
}

}  // namespace
