// Texts that come from a disk or a stream, made fit to show on a terminal.
#pragma once

#include <cstddef>
#include <cstdint>

// Shown in place of a control byte.
constexpr char UnprintableByte = '?';

// Control bytes 0x01 to 0x1F and 0x7F from a label, a description or a
// date could move the cursor, hide the warning box or make the terminal
// send its answerback, which might answer the restore's prompt; bytes from
// 0x80 up are letters of the code page and stay.
constexpr char printableByte(char byte) {
    const auto code = static_cast<unsigned char>(byte);
    return code < 0x20 || code == 0x7F ? UnprintableByte : byte;
}

// A copy of a text field for printing: it ends at the field's zero, or at
// the field's end when a header from elsewhere fills it without one, and
// every control byte in it shows as '?'. The field itself is left as it is.
template <size_t FieldSize>
struct PrintableText {
    char text[FieldSize + 1];
};

template <size_t FieldSize>
PrintableText<FieldSize> printableText(const char (&field)[FieldSize]) {
    PrintableText<FieldSize> copy{};
    for (size_t i = 0; i < FieldSize && field[i] != '\0'; ++i) copy.text[i] = printableByte(field[i]);
    return copy;
}

// A drive letter from a header as it is shown: a letter as it stands, 0 as
// the zero byte it is, any other byte as '?'.
constexpr char printableDriveLetter(uint8_t letter) {
    const bool isLetter = (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
    return letter == 0 || isLetter ? static_cast<char>(letter) : UnprintableByte;
}
