#include "meter/CRT.h"

#include "pc/console/console.h"

//                         0     1     2     3     4
const uint8_t ul[5] = {0xC9, 0xDA, 0xDB, 0xD5, 0xD6};
const uint8_t ur[5] = {0xBB, 0xBF, 0xDB, 0xB8, 0xB7};
const uint8_t bl[5] = {0xC8, 0xC0, 0xDB, 0xD4, 0xD3};
const uint8_t br[5] = {0xBC, 0xD9, 0xDB, 0xBE, 0xBD};
const uint8_t hz[5] = {0xCD, 0xC4, 0xDB, 0xCD, 0xC4};
const uint8_t vt[5] = {0xBA, 0xB3, 0xDB, 0xB3, 0xBA};

void CrtGotoxy(int16_t x, int16_t y) { pc::gotoxy(x + 1, y + 1); }

void CrtEeol(uint16_t here, uint16_t rcol) {
    const auto row = static_cast<int16_t>(pc::wherey() - 1);
    for (uint16_t col = here; col < rcol;) {
        ++col;
        CrtGotoxy(static_cast<int16_t>(col), row);
        pc::printf(" ");
    }
}

void CrtEeop() {
    pc::text_info info;
    pc::gettextinfo(&info);
    pc::clreol();
    const int y = pc::wherey();
    const int x = pc::wherex();
    for (int row = y + 1; row <= info.screenheight; ++row) {
        pc::gotoxy(1, row);
        pc::clreol();
    }
    pc::gotoxy(x, y);
}

void CrtBox(int type, int attr, uint16_t trow, uint16_t lcol, uint16_t brow, uint16_t rcol) {
    const auto a = static_cast<uint16_t>(attr << 8);
    if (type < 0 || type > 4) type = 0;
    const auto cul = static_cast<uint16_t>(a + ul[type]);
    const auto cur = static_cast<uint16_t>(a + ur[type]);
    const auto cbl = static_cast<uint16_t>(a + bl[type]);
    const auto cbr = static_cast<uint16_t>(a + br[type]);
    const auto chz = static_cast<uint16_t>(a + hz[type]);
    const auto cvt = static_cast<uint16_t>(a + vt[type]);
    CrtPokew(static_cast<int16_t>(trow), static_cast<int16_t>(lcol), cul);
    CrtPokew(static_cast<int16_t>(trow), static_cast<int16_t>(rcol), cur);
    CrtPokew(static_cast<int16_t>(brow), static_cast<int16_t>(lcol), cbl);
    CrtPokew(static_cast<int16_t>(brow), static_cast<int16_t>(rcol), cbr);
    for (uint16_t col = static_cast<uint16_t>(lcol + 1); col < rcol; ++col) {
        CrtPokew(static_cast<int16_t>(trow), static_cast<int16_t>(col), chz);
        CrtPokew(static_cast<int16_t>(brow), static_cast<int16_t>(col), chz);
    }
    for (uint16_t row = static_cast<uint16_t>(trow + 1); row < brow; ++row) {
        CrtPokew(static_cast<int16_t>(row), static_cast<int16_t>(lcol), cvt);
        CrtPokew(static_cast<int16_t>(row), static_cast<int16_t>(rcol), cvt);
    }
}

void CrtPokew(int16_t row, int16_t col, uint16_t attrchar) {
    // The cell as screen memory holds it: the character, then the attribute.
    const uint8_t cell[2] = {static_cast<uint8_t>(attrchar & 0xFF), static_cast<uint8_t>(attrchar >> 8)};
    pc::puttext(col + 1, row + 1, col + 1, row + 1, cell);
}

void CrtHideCursor() { pc::setcursortype(0); }

void CrtShowCursor() { pc::setcursortype(2); }

void CrtPeekBox(void* save, uint16_t trow, uint16_t lcol, uint16_t brow, uint16_t rcol) {
    pc::gettext(lcol + 1, trow + 1, rcol + 1, brow + 1, save);
}

void CrtPokeBox(void* save, uint16_t trow, uint16_t lcol, uint16_t brow, uint16_t rcol) {
    pc::puttext(lcol + 1, trow + 1, rcol + 1, brow + 1, save);
}

void CrtFillBox(uint16_t attrchar, uint16_t trow, uint16_t lcol, uint16_t brow, uint16_t rcol) {
    for (uint32_t row = trow; row <= brow; ++row) {
        for (uint32_t col = lcol; col <= rcol; ++col) CrtPokew(static_cast<int16_t>(row), static_cast<int16_t>(col), attrchar);
    }
}

void CrtScroll(int lines, uint16_t ulrow, uint16_t ulcol, uint16_t lrrow, uint16_t lrcol, unsigned attr) {
    pc::REGS regs{};
    uint8_t count = 0;
    if (lines < 0) {
        regs.h.ah = 0x07;  // scroll down
        count = static_cast<uint8_t>(-lines);
    } else {
        regs.h.ah = 0x06;  // scroll up
        count = static_cast<uint8_t>(lines);
    }
    regs.h.al = ulrow < lrrow ? count : 0;
    regs.h.bh = static_cast<uint8_t>(attr);
    regs.h.ch = static_cast<uint8_t>(ulrow);
    regs.h.cl = static_cast<uint8_t>(ulcol);
    regs.h.dh = static_cast<uint8_t>(lrrow);
    regs.h.dl = static_cast<uint8_t>(lrcol);
    pc::int86(0x10, &regs, &regs);
}

int CrtGetMode() {
    pc::text_info info;
    pc::gettextinfo(&info);
    return info.currmode;
}
