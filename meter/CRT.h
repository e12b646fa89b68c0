// The text-screen toolkit: 0-based rows and columns over the PC console, framed boxes in five line
// styles, single cells with their attribute, erasing to the end of a line or of the screen, the
// cursor switched off and on, and a few rectangle and window operations.
#pragma once

#include <cstdint>

// The frame characters of each box style (code page 437): 0 double lines, 1 single lines, 2 solid
// blocks, 3 double horizontal and single vertical edges, 4 single horizontal and double vertical.
extern const uint8_t ul[5];  // upper-left corner
extern const uint8_t ur[5];  // upper-right corner
extern const uint8_t bl[5];  // bottom-left corner
extern const uint8_t br[5];  // bottom-right corner
extern const uint8_t hz[5];  // horizontal edge
extern const uint8_t vt[5];  // vertical edge

// Rows and columns count from 0. CrtGotoxy takes the column first; the cell and rectangle
// operations take the row first. A cell word `attrchar` is the attribute << 8 | the character.
void CrtGotoxy(int16_t x, int16_t y);
void CrtEeol(uint16_t here, uint16_t rcol);
void CrtEeop();
void CrtBox(int type, int attr, uint16_t trow, uint16_t lcol, uint16_t brow, uint16_t rcol);
void CrtPokew(int16_t row, int16_t col, uint16_t attrchar);
void CrtHideCursor();
void CrtShowCursor();
void CrtPeekBox(void* save, uint16_t trow, uint16_t lcol, uint16_t brow, uint16_t rcol);
void CrtPokeBox(void* save, uint16_t trow, uint16_t lcol, uint16_t brow, uint16_t rcol);
void CrtFillBox(uint16_t attrchar, uint16_t trow, uint16_t lcol, uint16_t brow, uint16_t rcol);
void CrtScroll(int lines, uint16_t ulrow, uint16_t ulcol, uint16_t lrrow, uint16_t lrcol, unsigned attr);
int CrtGetMode();
