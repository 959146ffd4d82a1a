/*
 * Scans a stream through one getline buffer that is reused for each line, so the view `visit` gets
 * is good only during that call.
 */
#include "work/lines.h"

#include <sys/types.h>

#include <cstdlib>

bool find_line(std::FILE* f, const std::function<bool(std::string_view)>& visit) {
  std::rewind(f);
  char* text = nullptr;
  size_t room = 0;
  bool found = false;
  for (ssize_t len; !found && (len = getline(&text, &room, f)) >= 0;)
    found = visit(std::string_view(text, static_cast<size_t>(len)));
  std::free(text);
  // Input may be followed by output only after a seek.
  std::clearerr(f);
  // The seek stands before `found` so that it also runs when no line matched.
  return std::fseek(f, 0, SEEK_END) == 0 && found;
}

bool holds_line(std::FILE* f, std::string_view start) {
  return find_line(f, [start](std::string_view line) { return line.starts_with(start); });
}
