// Line writers of the event core. A writer takes one whole line per call; implementations must
// accept calls from many threads at once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.h"

namespace platform::zlog {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes one line (the trailing newline included). An error drops the line.
  virtual Status Write(std::string_view line) = 0;
};

using WriterPtr = std::shared_ptr<Writer>;

// Writes to a file descriptor with one write(2) per line (retrying short writes).
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Status Write(std::string_view line) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Process-wide writers of standard output and standard error.
const WriterPtr& Stdout();
const WriterPtr& Stderr();

// True when the descriptor is a terminal.
bool IsTerminal(int fd);

// Drops every line.
class NullWriter final : public Writer {
 public:
  Status Write(std::string_view) override { return Ok(); }
};

// Collects lines in memory; for tests and for capturing output.
class StringWriter final : public Writer {
 public:
  Status Write(std::string_view line) override;
  // Everything written so far.
  std::string Text() const;
  // The lines written so far, each without its trailing newline.
  std::vector<std::string> Lines() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Calls a function with each line.
class FuncWriter final : public Writer {
 public:
  explicit FuncWriter(std::function<Status(std::string_view)> fn) : fn_(std::move(fn)) {}
  Status Write(std::string_view line) override { return fn_(line); }

 private:
  std::function<Status(std::string_view)> fn_;
};

// Passes each line to every writer in order, in the caller's thread. A failing writer does not
// stop the others; the first error is returned.
class MultiWriter final : public Writer {
 public:
  explicit MultiWriter(std::vector<WriterPtr> writers) : writers_(std::move(writers)) {}
  Status Write(std::string_view line) override;
  const std::vector<WriterPtr>& writers() const { return writers_; }

 private:
  std::vector<WriterPtr> writers_;
};

// A fan-out over `writers`; a writer that is itself a fan-out is replaced by the writers it holds.
WriterPtr NewMultiWriter(std::vector<WriterPtr> writers);

}  // namespace platform::zlog
