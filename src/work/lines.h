// Looking up a line in a text file the program appends to (results, records).
#pragma once

#include <cstdio>
#include <string_view>

// Whether the stream, read from its start, has a line that begins with `start` (a whole
// line when `start` ends with its line end). Leaves the stream at its end, ready for
// appending; a read that fails counts as not found.
bool holds_line(std::FILE* f, std::string_view start);
