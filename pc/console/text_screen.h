// The PC's 80 x 25 text screen as video memory held it: a code-page-437 character and an attribute
// byte per cell, the cursor with its shape, and the text attribute the console library writes in.
// Positions here are 0-based, row first; the console operations convert from their 1-based ones.
#pragma once

#include <array>
#include <cstdint>

namespace pc {

// One cell: the character (code page 437) and its attribute (bits 0-3 foreground, 4-6 background,
// 7 blink).
struct Cell {
    uint8_t ch = ' ';
    uint8_t attr = 7;
    friend bool operator==(Cell, Cell) = default;
};

enum class CursorShape : uint8_t { hidden, solid, underline };

class TextScreen {
public:
    static constexpr int columns = 80;
    static constexpr int rows = 25;
    static constexpr uint8_t start_attribute = 7;  // light grey on black, as DOS starts

    // Every cell blank in light grey on black, the cursor at the top left, an underline cursor.
    TextScreen();

    // Cells are addressed 0-based; the caller keeps them on the screen. A cell taken to change counts
    // as changed.
    Cell& at(int row, int column) {
        ++changes_;
        return cells_[index(row, column)];
    }
    const Cell& at(int row, int column) const { return cells_[index(row, column)]; }
    const std::array<Cell, rows * columns>& cells() const { return cells_; }

    int cursor_row() const { return cursor_row_; }
    int cursor_column() const { return cursor_column_; }
    void move_cursor(int row, int column);  // the caller keeps it on the screen
    CursorShape cursor_shape() const { return cursor_shape_; }
    void set_cursor_shape(CursorShape shape);

    uint8_t text_attribute() const { return text_attribute_; }
    void set_text_attribute(uint8_t attribute) { text_attribute_ = attribute; }

    // How often the bell has rung; the terminal view sounds each new ring, the cells show nothing.
    uint32_t bells() const { return bells_; }
    void ring_bell() {
        ++bells_;
        ++changes_;
    }

    // Moves whenever what the screen shows may have changed: a cell, the visible cursor's place or
    // shape, the bell. A view draws a new frame only when it moved.
    uint64_t changes() const { return changes_; }

    // Standard output on the console (DOS's CON through the BIOS teletype): the character lands at
    // the cursor and keeps the cell's attribute. '\n' goes to column 0 of the next row (the C
    // library's text mode sends CR LF), '\r' to column 0, '\b' one column back, '\t' on to the next
    // multiple of 8 in blanks, '\a' rings the bell; every other code is shown as its glyph. The
    // cursor wraps after column 79, and the screen scrolls up at the bottom, the new row blank in
    // the attribute of the cell the cursor stood on. Inline for the codes above '\r', all glyphs,
    // most of what the live screen writes.
    void put_output(uint8_t c) {
        if (c > '\r') [[likely]] {
            const uint8_t under_cursor = cell(cursor_row_, cursor_column_).attr;
            put_glyph(c, under_cursor);
            advance(under_cursor);
            return;
        }
        put_output_low(c);
    }

    // The console library's own output (cprintf, cputs): the cell takes the text attribute. As that
    // library did, '\n' is a bare line feed (the column stays), '\r' returns to column 0, '\b' steps
    // back, '\a' rings; scrolling fills the new row in the text attribute.
    void put_console(uint8_t c);

    // Backspace in line input: the cursor steps back one cell, to the end of the row above when at
    // a row's start, and that cell is blanked keeping its attribute.
    void rub_out();

    void clear();               // every cell blank in the text attribute, cursor to the top left
    void clear_to_end_of_row(); // from the cursor to column 79, in the text attribute; cursor stays

    // The video BIOS's window scroll (functions 06h and 07h): the content of the window of rows
    // top..bottom and columns left..right (inclusive, clipped to the screen) moves `lines` rows up
    // (positive) or -`lines` rows down (negative), the rows that enter blank in `attribute`. A count
    // of 0, or one of at least the window's height, blanks the whole window.
    void scroll(int top, int left, int bottom, int right, int lines, uint8_t attribute);

private:
    static int index(int row, int column) { return row * columns + column; }
    Cell& cell(int row, int column) { return cells_[index(row, column)]; }
    void set_cell(int row, int column, Cell value) {
        Cell& c = cell(row, column);
        if (c == value) return;
        c = value;
        ++changes_;
    }
    // A hidden cursor's place is not shown.
    void cursor_moved() {
        if (cursor_shape_ != CursorShape::hidden) ++changes_;
    }
    // '\r', '\b' and '\a', alike in both kinds of output; false for any other code.
    bool cursor_control(uint8_t c);
    void put_output_low(uint8_t c);  // a code up to '\r'
    void put_glyph(uint8_t c, uint8_t attribute) { set_cell(cursor_row_, cursor_column_, Cell{c, attribute}); }
    // One column on; after the last one, the next row's start.
    void advance(uint8_t new_row_attribute) {
        cursor_moved();
        if (++cursor_column_ < columns) return;
        cursor_column_ = 0;
        line_feed(new_row_attribute);
    }
    void line_feed(uint8_t new_row_attribute);
    void blank_rows(int top, int left, int bottom, int right, uint8_t attribute);

    std::array<Cell, rows * columns> cells_{};
    int cursor_row_ = 0;
    int cursor_column_ = 0;
    CursorShape cursor_shape_ = CursorShape::underline;
    uint8_t text_attribute_ = start_attribute;
    uint32_t bells_ = 0;
    uint64_t changes_ = 0;
};

}  // namespace pc
