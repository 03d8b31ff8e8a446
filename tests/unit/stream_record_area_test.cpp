#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include <gtest/gtest.h>

#include "platform/os2.h"
#include "common/storage.h"
#include "stream/records.h"
#include "tests/unit/child_check.h"

namespace {

// Wherever the allocator puts the block, the sectors behind the head of
// either form (13 bytes narrow, 17 wide) start half a page in, and every
// byte of the record lies inside the block (the
// address sanitizer build catches a byte outside it). In a child, since the
// areas are held to the end of the process, as the commands hold theirs.
void placeRecordAreas() {
    platformStart();
    for (const auto& [form, headLength] : {std::pair{StreamForm::Narrow, 13u}, std::pair{StreamForm::Wide, 17u}}) {
        for (const uint32_t track : {0u, 512u, 63u * 512u, 255u * 512u, 1000u * 512u}) {
            const uint32_t length = track == 0 ? 5u : headLength + track;
            // Blocks of other sizes in between move the next one around.
            for (const uint32_t shift : {1u, 24u, 700u, 2049u, 4095u}) {
                void* other = allocateChecked(shift);
                CHILD_CHECK(other != nullptr);
                uint8_t* record = allocateRecordArea(length, form);
                releaseChecked(other);
                CHILD_CHECK(record != nullptr);
                CHILD_CHECK(reinterpret_cast<uintptr_t>(sectorDataOf(record, form)) % 4096 == 2048);
                CHILD_CHECK(sectorDataOf(record, form) == record + headLength);
                std::memset(record, 0xA5, length);
                CHILD_CHECK(record[length - 1] == 0xA5);
            }
        }
    }
}

TEST(RecordArea, SectorDataStartsHalfAPageInAndTheRecordFits) {
    EXPECT_EXIT(
        {
            placeRecordAreas();
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
