// Tracing spans: a tracer opens named spans with attributes; a span collects timed events and,
// when it ends, goes to the tracer's exporter. A tracer without an exporter records nothing.
//
//   platform::trace::Tracer tracer(exporter);
//   {
//     auto span = tracer.Start("cache.Store", {{"company_id", int64_t{1}}});
//     span.AddEvent("stored", {{"count", int64_t{3}}});
//   }  // ends here
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace platform::trace {

using Value = std::variant<bool, int64_t, double, std::string>;

struct Attr {
  std::string key;
  Value value;
};

struct SpanEvent {
  std::string name;
  std::vector<Attr> attrs;
  std::chrono::system_clock::time_point time;
};

// Outcome of a span's operation.
enum class StatusCode { kUnset, kOk, kError };

struct SpanData {
  std::string name;
  StatusCode status = StatusCode::kUnset;
  std::string status_description;
  std::vector<Attr> attrs;
  std::vector<SpanEvent> events;
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point end;

  // The attribute `key`, or null.
  const Value* Find(const std::string& key) const {
    for (const Attr& a : attrs) {
      if (a.key == key) return &a.value;
    }
    return nullptr;
  }
};

// Receives ended spans; called from whichever task ends a span.
class Exporter {
 public:
  virtual ~Exporter() = default;
  virtual void Export(SpanData span) = 0;
};

// Keeps ended spans in memory.
class Recorder final : public Exporter {
 public:
  void Export(SpanData span) override {
    std::lock_guard lock(mu_);
    spans_.push_back(std::move(span));
  }
  std::vector<SpanData> Spans() const {
    std::lock_guard lock(mu_);
    return spans_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<SpanData> spans_;
};

class Span {
 public:
  Span() = default;
  Span(std::shared_ptr<Exporter> exporter, std::string name, std::vector<Attr> attrs)
      : exporter_(std::move(exporter)) {
    if (exporter_) {
      data_.name = std::move(name);
      data_.attrs = std::move(attrs);
      data_.start = std::chrono::system_clock::now();
    }
  }
  Span(Span&& other) noexcept = default;
  Span& operator=(Span&& other) noexcept {
    if (this != &other) {
      End();
      exporter_ = std::move(other.exporter_);
      data_ = std::move(other.data_);
    }
    return *this;
  }
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  ~Span() { End(); }

  bool Recording() const { return exporter_ != nullptr; }
  void SetAttr(std::string key, Value value) {
    if (exporter_) data_.attrs.push_back({std::move(key), std::move(value)});
  }
  void AddEvent(std::string name, std::vector<Attr> attrs = {}) {
    if (exporter_) {
      data_.events.push_back({std::move(name), std::move(attrs), std::chrono::system_clock::now()});
    }
  }
  // Records a failure as an "exception" event holding the error's text.
  void RecordError(const std::string& error_text) {
    AddEvent("exception", {{"exception.message", error_text}});
  }
  void SetStatus(StatusCode code, std::string description = {}) {
    if (!exporter_) return;
    data_.status = code;
    data_.status_description = code == StatusCode::kError ? std::move(description) : "";
  }
  // Ends the span and exports it; later calls do nothing.
  void End() {
    if (!exporter_) return;
    data_.end = std::chrono::system_clock::now();
    auto exporter = std::move(exporter_);
    exporter_.reset();
    exporter->Export(std::move(data_));
  }

 private:
  std::shared_ptr<Exporter> exporter_;
  SpanData data_;
};

// A default-built Tracer records nothing.
class Tracer {
 public:
  Tracer() = default;
  explicit Tracer(std::shared_ptr<Exporter> exporter) : exporter_(std::move(exporter)) {}
  Span Start(std::string name, std::vector<Attr> attrs = {}) const {
    return Span(exporter_, std::move(name), std::move(attrs));
  }

 private:
  std::shared_ptr<Exporter> exporter_;
};

}  // namespace platform::trace
