// Meters split by transport (MeterPair) and by app protocol (ProtocolMeter,
// MeterPairByAppProtocol). The per-protocol meters are made and registered on the first mark of
// each app protocol and then reached without a lock, so data paths mark them at the cost of the
// meters themselves.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/common/metrics/named.h"
#include "pkg/common/metrics/names.h"

namespace common::metrics {

// The kind of a flow record, as the record's appProtocol field holds it.
using AppProtocolID = uint32_t;

// Tells a MeterPair which of its meters an item goes to.
class Markable {
 public:
  virtual ~Markable() = default;
  // True when the item travelled over HTTP rather than over the direct transport.
  virtual bool HTTP() const = 0;
};

// The value of the ft tag of a pair's HTTP meter.
inline constexpr std::string_view kHTTPTransport = "HTTP/zyflow";

// Two meters of one base name, one per transport; both shared with the registry.
class MeterPair final : public Unregisterer {
 public:
  MeterPair(std::string http_name, std::shared_ptr<lm::Meter> http, std::string direct_name,
            std::shared_ptr<lm::Meter> direct);
  void Mark(int64_t n, const Markable& item) { (item.HTTP() ? http_ : direct_)->Mark(n); }
  // Sums of both meters.
  int64_t Count() const { return http_->Count() + direct_->Count(); }
  double Rate1() const { return http_->Rate1() + direct_->Rate1(); }
  double Rate15() const { return http_->Rate15() + direct_->Rate15(); }
  void Unregister() override;

  const std::string& http_name() const { return http_name_; }
  const std::string& direct_name() const { return direct_name_; }
  const std::shared_ptr<lm::Meter>& http() const { return http_; }
  const std::shared_ptr<lm::Meter>& direct() const { return direct_; }

 private:
  std::string http_name_;
  std::shared_ptr<lm::Meter> http_;
  std::string direct_name_;
  std::shared_ptr<lm::Meter> direct_;
};

std::shared_ptr<MeterPair> NewMeterPair(std::string_view name, int64_t cid, int64_t did,
                                        uint64_t plan_id, std::string_view direct_transport);
// Names are the base name and the sorted tags cid, did, planid, the further labels (which may
// replace those three) and ft: the direct transport, or "HTTP/zyflow" for the HTTP meter. An
// existing meter under either name is taken over.
std::shared_ptr<MeterPair> NewMeterPairWithLabels(std::string_view name, int64_t cid, int64_t did,
                                                  uint64_t plan_id,
                                                  std::string_view direct_transport,
                                                  const Tags& further_labels);

namespace internal {

// A map from app protocol to an entry made on first use. Entries are never removed, so a
// published pointer stays valid for the life of the map; protocols below kFast are found
// without a lock.
template <typename Entry>
class ProtocolTable {
 public:
  static constexpr AppProtocolID kFast = 64;

  template <typename Make>
  Entry& GetOrMake(AppProtocolID p, Make&& make) {
    if (p < kFast) {
      if (Entry* e = fast_[p].load(std::memory_order_acquire)) return *e;
    }
    std::lock_guard lock(mu_);
    auto it = entries_.find(p);
    if (it == entries_.end()) {
      it = entries_.emplace(p, std::make_unique<Entry>(make())).first;
      if (p < kFast) fast_[p].store(it->second.get(), std::memory_order_release);
    }
    return *it->second;
  }

  template <typename F>
  void ForEach(F&& f) {
    std::lock_guard lock(mu_);
    for (auto& [p, e] : entries_) f(p, *e);
  }

 private:
  std::array<std::atomic<Entry*>, kFast> fast_{};
  std::mutex mu_;
  std::map<AppProtocolID, std::unique_ptr<Entry>> entries_;
};

}  // namespace internal

// A meter per app protocol, named name + "^app_protocol=<n>", plus an unregistered total that
// answers every reading. Mark alone marks only the total.
class ProtocolMeter final : public lm::Meter, public Unregisterer {
 public:
  ProtocolMeter(std::string name, std::shared_ptr<lm::Meter> total)
      : name_(std::move(name)), total_(std::move(total)) {}
  void MarkAppProtocol(AppProtocolID p, int64_t n);
  int64_t Count() const override { return total_->Count(); }
  void Mark(int64_t n) override { total_->Mark(n); }
  double Rate1() const override { return total_->Rate1(); }
  double Rate15() const override { return total_->Rate15(); }
  double Rate5() const override { return total_->Rate5(); }
  double RateMean() const override { return total_->RateMean(); }
  std::shared_ptr<lm::Meter> Snapshot() const override { return total_->Snapshot(); }
  // Removes every per-protocol name and takes all meters off the arbiter; marks that still come
  // keep counting on the same meters.
  void Unregister() override;

 private:
  std::string name_;
  std::shared_ptr<lm::Meter> total_;
  internal::ProtocolTable<std::shared_ptr<NamedMeter>> meters_;
};

std::shared_ptr<ProtocolMeter> RegisterProtocolMeterWithTotal(std::string_view name,
                                                              std::shared_ptr<lm::Meter> total);

// A MeterPair per app protocol (the tag app_protocol joins the pair's sorted tags), plus an
// unregistered total that answers the readings.
class MeterPairByAppProtocol final : public Unregisterer {
 public:
  MeterPairByAppProtocol(std::string name, int64_t cid, int64_t did, uint64_t plan_id,
                         std::string direct_transport);
  void Mark(AppProtocolID p, int64_t n, const Markable& item);
  int64_t Count() const { return total_->Count(); }
  double Rate1() const { return total_->Rate1(); }
  double Rate15() const { return total_->Rate15(); }
  void Unregister() override;

 private:
  std::string name_;
  int64_t cid_;
  int64_t did_;
  uint64_t plan_id_;
  std::string direct_transport_;
  std::shared_ptr<lm::Meter> total_;
  internal::ProtocolTable<std::shared_ptr<MeterPair>> meters_;
};

std::shared_ptr<MeterPairByAppProtocol> NewMeterPairByAppProtocol(
    std::string_view name, int64_t cid, int64_t did, uint64_t plan_id,
    std::string_view direct_transport);

}  // namespace common::metrics
