/*
 * Sends finished lines to a file descriptor, to a string in memory or to several writers in turn.
 * Failures come back as a Status and are not retried here, apart from interrupted writes. The
 * descriptor writer takes no lock, while the in-memory one holds its mutex for each access and
 * hands out copies.
 */
#include "platform/zlog/writer.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::zlog {

Status FdWriter::Write(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  // After a short write the rest goes out in a further call: 60 of 100 bytes taken leaves 40. An
  // empty line makes no call.
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fmt::format("write fd {}: {}", fd_, std::strerror(errno)));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Ok();
}

const WriterPtr& Stdout() {
  static const WriterPtr w = std::make_shared<FdWriter>(STDOUT_FILENO);
  return w;
}

const WriterPtr& Stderr() {
  static const WriterPtr w = std::make_shared<FdWriter>(STDERR_FILENO);
  return w;
}

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

Status StringWriter::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  text_.append(line);
  return Ok();
}

std::string StringWriter::Text() const {
  std::lock_guard lock(mu_);
  return text_;
}

std::vector<std::string> StringWriter::Lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text_.size()) {
    size_t nl = text_.find('\n', start);
    // Text after the last newline counts as a line too: "a\nb" gives "a" and "b", but "a\n" gives
    // only "a".
    if (nl == std::string::npos) nl = text_.size();
    lines.emplace_back(text_.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

void StringWriter::Clear() {
  std::lock_guard lock(mu_);
  text_.clear();
}

Status MultiWriter::Write(std::string_view line) {
  Status first = Ok();
  for (const auto& w : writers_) {
    Status s = w->Write(line);
    // Later errors are discarded, since first is no longer Ok by then.
    if (!s && first) first = std::move(s);
  }
  return first;
}

WriterPtr NewMultiWriter(std::vector<WriterPtr> writers) {
  std::vector<WriterPtr> flat;
  for (auto& w : writers) {
    // A null entry fails the cast and the test below, so it is left out of the result.
    if (auto* m = dynamic_cast<MultiWriter*>(w.get())) {
      flat.insert(flat.end(), m->writers().begin(), m->writers().end());
    } else if (w) {
      flat.push_back(std::move(w));
    }
  }
  return std::make_shared<MultiWriter>(std::move(flat));
}

}  // namespace platform::zlog
