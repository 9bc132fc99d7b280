/*
 * Maps system error numbers and exit codes to error kinds, then reads the meaning back from an
 * error chain. Each of two tables makes one kind per number on first request, and errors built
 * here point at that kind, so its address identifies the number. The tables are separate: an error
 * for system number 7 is not taken for one with exit code 7. The parsers look at kinds first and
 * at text only when no kind matches.
 */
#include "zyagent-capability/exitcode.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace zyagent_capability {

namespace {

// Kinds made on demand and never freed, so that errors may point at them from anywhere.
struct NumberedKind {
  std::string text;
  platform::ErrorKind kind;
  int number;
};

class KindTable {
 public:
  // The first text given for a number stays; a later call with other text gets the existing entry.
  const NumberedKind& Get(int number, const std::string& text) {
    std::lock_guard lock(mu_);
    auto it = by_number_.find(number);
    if (it != by_number_.end()) return *it->second;
    auto k = std::make_unique<NumberedKind>();
    k->text = text;
    // The name points into the entry's own string, so the text is set first and must not change
    // afterwards.
    k->kind.name = k->text.c_str();
    k->number = number;
    // Taken before the move below leaves k null; the entry itself stays at the same address.
    const NumberedKind& ref = *k;
    by_kind_.emplace(&ref.kind, &ref);
    by_number_.emplace(number, std::move(k));
    return ref;
  }
  const NumberedKind* Find(const platform::ErrorKind* kind) const {
    std::lock_guard lock(mu_);
    auto it = by_kind_.find(kind);
    return it == by_kind_.end() ? nullptr : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<int, std::unique_ptr<NumberedKind>> by_number_;
  // Points into entries owned by by_number_, so removing one there would leave a dangling pointer
  // here.
  std::map<const platform::ErrorKind*, const NumberedKind*> by_kind_;
};

KindTable& ErrnoKinds() {
  static KindTable* t = new KindTable;
  return *t;
}

KindTable& ExitKinds() {
  static KindTable* t = new KindTable;
  return *t;
}

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // Lowers the first letter when the second sorts after 'Z': "No such file" becomes "no such
  // file", while "I/O" keeps its capital because '/' sorts before 'Z'.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] > 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace

const platform::ErrorKind& ErrnoKind(int err) { return ErrnoKinds().Get(err, ErrnoText(err)).kind; }

platform::Error Errno(int err) {
  const platform::ErrorKind& kind = ErrnoKind(err);
  return platform::Error(kind.name, &kind);
}

platform::Error PathError(const std::string& op, const std::string& path, int err) {
  return platform::Error::Wrap(op + " " + path, Errno(err));
}

platform::Error SyscallError(const std::string& syscall, int err) {
  return platform::Error::Wrap(syscall, Errno(err));
}

platform::Error ExitCodeError(int code, std::string message) {
  // The number travels in the kind, apart from the message, so the error's text need not mention
  // it.
  const NumberedKind& k = ExitKinds().Get(code, "exit code " + std::to_string(code));
  return platform::Error(std::move(message), &k.kind);
}

std::optional<int> ExitCodeOf(const platform::Error& err) {
  for (const platform::Error* e = &err; e != nullptr; e = e->Cause()) {
    // The walk starts at the outermost error, so with two coded errors in a chain the outer code
    // wins.
    if (const NumberedKind* k = ExitKinds().Find(e->Kind())) return k->number;
  }
  return std::nullopt;
}

int StdCodeParser(const platform::Error* err) {
  if (err == nullptr) return 0;
  if (err->Is(kErrPermission) || err->Is(ErrnoKind(EACCES)) || err->Is(ErrnoKind(EPERM))) {
    return 83;
  }
  if (err->Is(kErrNotExist) || err->Is(ErrnoKind(ENOENT))) return 82;
  std::string text = err->What();
  if (text.find("panic") != std::string::npos || text.find("SIGABRT: abort") != std::string::npos) {
    return 100;
  }
  return 1;
}

int ExitCoderParser(const platform::Error* err) {
  if (err == nullptr) return 1;
  return ExitCodeOf(*err).value_or(1);
}

const std::vector<ExitCodeParser>& Parsers() {
  static const std::vector<ExitCodeParser> parsers{StdCodeParser, ExitCoderParser};
  return parsers;
}

}  // namespace zyagent_capability
