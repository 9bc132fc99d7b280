/*
 * Picks the file-backed code mappings out of smaps text and asks the kernel to drop their pages.
 * DroppableCode reads line by line: ParseHeader recognises the start of a mapping, the Rss and
 * Anonymous lines after it fill in the details, and the verdict falls when the next header or the
 * end of the text arrives. DropCodePages reads the whole text before it drops anything.
 */
#include "platform/codepages/codepages.h"

#include <sys/mman.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace platform::codepages {
namespace {

// Lower case only, so a field line such as "Anonymous:" fails on its first letter.
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A mapping's header line: "begin-end perms offset dev inode [path]".
bool ParseHeader(std::string_view line, Range& range, bool& droppable) {
  if (line.empty() || !IsHex(line.front())) return false;
  const size_t dash = line.find('-');
  const size_t space = line.find(' ');
  // In "1000 r-xp 0 0 0 /x" the first dash is in the permissions, after the first space, so the
  // line is no header.
  if (dash == std::string_view::npos || space == std::string_view::npos || dash > space) {
    return false;
  }
  uintptr_t begin = 0, end = 0;
  if (std::from_chars(line.data(), line.data() + dash, begin, 16).ec != std::errc() ||
      std::from_chars(line.data() + dash + 1, line.data() + space, end, 16).ec != std::errc() ||
      end <= begin) {
    return false;
  }
  std::string_view rest = line.substr(space + 1);
  const std::string_view perms = rest.substr(0, rest.find(' '));
  // Skip offset, device and inode; what follows, if anything, is the path.
  for (int field = 0; field < 4; ++field) {
    // The first round removes the permissions, already copied above. A line that runs out of
    // fields leaves `rest` empty, and spaces inside a path survive.
    const size_t at = rest.find(' ');
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  }
  range = {begin, end};
  droppable = perms == "r-xp" && !rest.empty() && rest.front() == '/';
  return true;
}

}  // namespace

std::vector<Range> DroppableCode(std::string_view smaps, size_t min_resident) {
  std::vector<Range> out;
  Range current;
  bool candidate = false;
  bool anonymous = false;
  auto close = [&] {
    if (candidate && !anonymous && current.resident >= min_resident) out.push_back(current);
    candidate = false;
  };
  while (!smaps.empty()) {
    const size_t nl = smaps.find('\n');
    const std::string_view line = smaps.substr(0, nl);
    smaps = nl == std::string_view::npos ? std::string_view() : smaps.substr(nl + 1);
    Range range;
    bool droppable = false;
    if (ParseHeader(line, range, droppable)) {
      // Judges the previous mapping, so it must run before `current` and the flags are
      // overwritten.
      close();
      current = range;
      candidate = droppable;
      anonymous = false;
      continue;
    }
    // A page copied on write (a text relocation, a debugger's breakpoint) exists only in the
    // process: such a mapping is kept whole.
    if (line.starts_with("Anonymous:")) {
      std::string_view value = line.substr(10);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      anonymous = !value.starts_with("0 ");
    } else if (line.starts_with("Rss:")) {
      std::string_view value = line.substr(4);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      size_t kb = 0;
      if (std::from_chars(value.data(), value.data() + value.size(), kb).ec == std::errc()) {
        current.resident = kb << 10;
      }
    }
  }
  close();
  return out;
}

size_t DropCodePages(size_t min_resident) {
  std::ifstream in("/proc/self/smaps");
  if (!in) return 0;
  std::stringstream text;
  text << in.rdbuf();
  size_t dropped = 0;
  // The ranges hold plain numbers, not views, so they do not depend on the temporary string.
  for (const Range& r : DroppableCode(text.str(), min_resident)) {
    if (::madvise(reinterpret_cast<void*>(r.begin), r.end - r.begin, MADV_DONTNEED) == 0) {
      // Counts the mapping's full length, not its resident bytes; a failed madvise adds nothing
      // and the loop goes on.
      dropped += r.end - r.begin;
    }
  }
  return dropped;
}

}  // namespace platform::codepages
