// Looking up lines in a text file the program appends to (results, records).
#pragma once

#include <cstdio>
#include <functional>
#include <string_view>

// Calls `visit` with each line of the stream from its start (with its line end, if it has
// one) until `visit` returns true: whether it did. Leaves the stream at its end, ready for
// appending; a read that fails ends the lines.
bool find_line(std::FILE* f, const std::function<bool(std::string_view)>& visit);

// Whether the stream, read from its start, has a line that begins with `start` (a whole
// line when `start` ends with its line end), as find_line reads it.
bool holds_line(std::FILE* f, std::string_view start);
