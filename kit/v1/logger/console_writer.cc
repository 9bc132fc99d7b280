// Console text form of log lines: time, level, caller, message and sorted key=value fields.
#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "kit/v1/logger/logger.h"
#include "platform/zlog/json_text.h"

namespace kit::v1::logger {
namespace {

using platform::zlog::JsonKind;
using platform::zlog::JsonMember;
using platform::zlog::KindOf;

bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

bool ColourWanted() {
  if (EnvSet("NO_COLOR")) return false;
  if (EnvSet("FORCE_COLOR")) return true;
  return platform::zlog::IsTerminal(STDERR_FILENO);
}

struct LevelLook {
  std::string_view name;
  std::string_view tag;
  std::string_view colour;  // empty: none
};

LevelLook LookOf(std::string_view level) {
  static constexpr LevelLook kLooks[] = {
      {"trace", "TRC", "\x1b[34m"}, {"debug", "DBG", ""},         {"info", "INF", "\x1b[32m"},
      {"warn", "WRN", "\x1b[33m"},  {"error", "ERR", "\x1b[31m"}, {"fatal", "FTL", "\x1b[31m"},
      {"panic", "PNC", "\x1b[31m"},
  };
  for (const LevelLook& l : kLooks) {
    if (l.name == level) return l;
  }
  return {level, "???", ""};
}

// "2006-01-02 15:04:05.99" in local time, trailing zeros of the hundredths dropped.
void AppendTime(std::string& out, int64_t ms) {
  time_t secs = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  int64_t rem = ms - static_cast<int64_t>(secs) * 1000;
  struct tm tm {};
  localtime_r(&secs, &tm);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  int hundredths = static_cast<int>(rem / 10);
  if (hundredths != 0) {
    if (hundredths % 10 == 0) {
      fmt::format_to(std::back_inserter(out), ".{}", hundredths / 10);
    } else {
      fmt::format_to(std::back_inserter(out), ".{:02}", hundredths);
    }
  }
}

bool NeedsQuote(std::string_view s) {
  if (s.empty()) return true;
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x21 || c == '"' || c == '\\' || u == 0x7F;
  });
}

void AppendValue(std::string& out, std::string_view raw) {
  if (KindOf(raw) != JsonKind::kString) {
    out.append(raw);
    return;
  }
  std::string text;
  platform::zlog::AppendUnescaped(text, raw);
  if (NeedsQuote(text)) {
    platform::zlog::AppendJsonString(out, text);
  } else {
    out += text;
  }
}

class ConsoleWriter final : public platform::zlog::Writer {
 public:
  ConsoleWriter(WriterPtr out, bool colour) : out_(std::move(out)), colour_(colour) {}

  platform::Status Write(std::string_view line) override {
    std::vector<JsonMember> members;
    std::deque<std::string> keys;
    if (!platform::zlog::ScanJsonObject(line, members, keys)) return out_->Write(line);
    std::string text;
    std::string_view level, caller, message, time;
    std::vector<const JsonMember*> fields;
    for (const JsonMember& m : members) {
      if (m.key == "l") {
        level = m.value;
      } else if (m.key == "t") {
        time = m.value;
      } else if (m.key == "caller") {
        caller = m.value;
      } else if (m.key == "m") {
        message = m.value;
      } else {
        fields.push_back(&m);
      }
    }
    int64_t ms = 0;
    if (!time.empty() &&
        std::from_chars(time.data(), time.data() + time.size(), ms).ec == std::errc()) {
      AppendTime(text, ms);
    } else {
      text += "<nil>";
    }
    std::string level_name;
    if (!level.empty()) platform::zlog::AppendUnescaped(level_name, level);
    const LevelLook look = LookOf(level_name);
    text += ' ';
    if (colour_ && !look.colour.empty()) {
      text += look.colour;
      text += look.tag;
      text += "\x1b[0m";
    } else {
      text += look.tag;
    }
    if (!caller.empty()) {
      text += ' ';
      platform::zlog::AppendUnescaped(text, caller);
      text += " >";
    }
    if (!message.empty()) {
      text += ' ';
      platform::zlog::AppendUnescaped(text, message);
    }
    std::stable_sort(fields.begin(), fields.end(),
                     [](const JsonMember* a, const JsonMember* b) { return a->key < b->key; });
    for (const JsonMember* f : fields) {
      text += ' ';
      text += f->key;
      text += '=';
      AppendValue(text, f->value);
    }
    text += '\n';
    return out_->Write(text);
  }

 private:
  WriterPtr out_;
  bool colour_;
};

}  // namespace

WriterPtr NewTextWriter(const std::vector<WriterOpt>& options) {
  WriterPtr out = platform::zlog::Stderr();
  for (const WriterOpt& o : options) {
    if (o.writer) out = o.writer;
  }
  return std::make_shared<ConsoleWriter>(std::move(out), ColourWanted());
}

}  // namespace kit::v1::logger
