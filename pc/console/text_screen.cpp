#include "pc/console/text_screen.h"

#include <algorithm>

namespace pc {

TextScreen::TextScreen() { cells_.fill(Cell{}); }

void TextScreen::move_cursor(int row, int column) {
    if (row == cursor_row_ && column == cursor_column_) return;
    cursor_row_ = row;
    cursor_column_ = column;
    cursor_moved();
}

void TextScreen::set_cursor_shape(CursorShape shape) {
    if (shape == cursor_shape_) return;
    cursor_shape_ = shape;
    ++changes_;
}

bool TextScreen::cursor_control(uint8_t c) {
    switch (c) {
    case '\r':
        cursor_column_ = 0;
        cursor_moved();
        return true;
    case '\b':
        if (cursor_column_ > 0) --cursor_column_;
        cursor_moved();
        return true;
    case '\a':
        ring_bell();
        return true;
    default:
        return false;
    }
}

void TextScreen::put_output_low(uint8_t c) {
    if (cursor_control(c)) return;
    const uint8_t under_cursor = cell(cursor_row_, cursor_column_).attr;
    switch (c) {
    case '\n':
        cursor_column_ = 0;
        cursor_moved();
        line_feed(under_cursor);
        return;
    case '\t':
        do put_output(' ');
        while (cursor_column_ % 8 != 0);
        return;
    default:
        put_glyph(c, under_cursor);
        advance(under_cursor);
    }
}

void TextScreen::put_console(uint8_t c) {
    if (cursor_control(c)) return;
    switch (c) {
    case '\n':
        line_feed(text_attribute_);
        return;
    default:
        put_glyph(c, text_attribute_);
        advance(text_attribute_);
    }
}

void TextScreen::rub_out() {
    if (cursor_column_ > 0) {
        --cursor_column_;
    } else if (cursor_row_ > 0) {
        --cursor_row_;
        cursor_column_ = columns - 1;
    } else {
        return;
    }
    cursor_moved();
    set_cell(cursor_row_, cursor_column_, Cell{' ', cell(cursor_row_, cursor_column_).attr});
}

void TextScreen::clear() {
    cells_.fill(Cell{' ', text_attribute_});
    ++changes_;
    move_cursor(0, 0);
}

void TextScreen::clear_to_end_of_row() {
    for (int column = cursor_column_; column < columns; ++column) set_cell(cursor_row_, column, Cell{' ', text_attribute_});
}

void TextScreen::scroll(int top, int left, int bottom, int right, int lines, uint8_t attribute) {
    top = std::max(top, 0);
    left = std::max(left, 0);
    bottom = std::min(bottom, rows - 1);
    right = std::min(right, columns - 1);
    if (top > bottom || left > right) return;
    ++changes_;
    const int count = lines < 0 ? -lines : lines;
    if (count == 0 || count > bottom - top) {
        blank_rows(top, left, bottom, right, attribute);
        return;
    }
    const int width = right - left + 1;
    if (lines > 0) {
        for (int row = top; row <= bottom - count; ++row) std::copy_n(&cell(row + count, left), width, &cell(row, left));
        blank_rows(bottom - count + 1, left, bottom, right, attribute);
    } else {
        for (int row = bottom; row >= top + count; --row) std::copy_n(&cell(row - count, left), width, &cell(row, left));
        blank_rows(top, left, top + count - 1, right, attribute);
    }
}

void TextScreen::line_feed(uint8_t new_row_attribute) {
    if (cursor_row_ < rows - 1) {
        ++cursor_row_;
        cursor_moved();
        return;
    }
    scroll(0, 0, rows - 1, columns - 1, 1, new_row_attribute);
}

void TextScreen::blank_rows(int top, int left, int bottom, int right, uint8_t attribute) {
    for (int row = top; row <= bottom; ++row) {
        std::fill(&cell(row, left), &cell(row, right) + 1, Cell{' ', attribute});
    }
}

}  // namespace pc
