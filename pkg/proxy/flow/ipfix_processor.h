// The NetFlow v9 and IPFIX message processor: learns templates from the template sets it sees,
// counts the records of each data set from the set's length (or, for templates with
// variable-length fields, by walking the records' length bytes) without decoding them, and splits
// a datagram that carries both template and data sets into a template message, always sent, and
// a data message, subject to sampling.
//
// Template state is bounded: at most Limits::max_domains observation domains (NetFlow v9 source
// ids) and Limits::max_templates templates over all domains. A new domain beyond the bound evicts
// the domain used longest ago; a new template beyond it evicts another template of the same
// domain, or, when that domain has none, the domain used longest ago. Evictions are counted and
// logged once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/common/metrics/named.h"
#include "pkg/proxy/flow/message.h"

namespace proxy::flow {

struct templateInfo {
  // Sum of the fixed field lengths, in 16 bits.
  uint16_t len = 0;
  // Defined in an options template set.
  bool options = false;
  // Present only for a template with a variable-length field: runs of fixed-length bytes (n > 0)
  // and variable-length fields (-1), in record order.
  std::vector<int32_t> recordParseMap;
};

struct observationDomain {
  uint32_t id = 0;
  std::unordered_map<uint16_t, templateInfo> templates;
  uint64_t last_used = 0;
};

class IPFixMessageProcessor final : public MessageProcessor {
 public:
  struct Limits {
    size_t max_domains = 1024;
    size_t max_templates = 16384;
  };
  struct Evictions {
    uint64_t domains = 0;
    uint64_t templates = 0;  // evicted one by one (not with their domain)
  };

  IPFixMessageProcessor(const Logger& log, std::string_view metrics_tags)
      : IPFixMessageProcessor(log, metrics_tags, Limits{}) {}
  IPFixMessageProcessor(const Logger& log, std::string_view metrics_tags, Limits limits);

  void ProcessMessage(const SharedBytes& datagram, SubMessages& out) override;

  // The template `id` of domain `domain`, or null.
  const templateInfo* FindTemplate(uint32_t domain, uint16_t id) const;
  size_t DomainCount() const { return observationDomains_.size(); }
  size_t TemplateCount() const { return template_count_; }
  Evictions evictions() const { return evictions_; }

 private:
  observationDomain& Domain(uint32_t id);
  void AddTemplates(observationDomain& domain, std::span<const uint8_t> body, bool ipfix,
                    bool options, std::span<const uint8_t> datagram);
  void StoreTemplate(observationDomain& domain, uint16_t id);
  void EvictDomain(const observationDomain* keep);
  void Split(const SharedBytes& datagram, bool ipfix, size_t header_len, uint64_t flows,
             WhenToSend data_rule, SubMessages& out);

  Logger l_;
  Limits limits_;
  std::unordered_map<uint32_t, observationDomain> observationDomains_;
  observationDomain* last_domain_ = nullptr;
  uint64_t use_clock_ = 0;
  size_t template_count_ = 0;
  Evictions evictions_;
  templateInfo scratch_;  // the template being read, reused

  std::shared_ptr<common::metrics::LogOnceLogger> incompleteSet_;
  std::shared_ptr<common::metrics::LogOnceLogger> badSetid_;
  std::shared_ptr<common::metrics::LogOnceLogger> truncatedTemplate_;
  std::shared_ptr<common::metrics::LogOnceLogger> variableTemplate_;
  std::shared_ptr<common::metrics::LogOnceLogger> evicted_;
};

std::unique_ptr<IPFixMessageProcessor> NewIpfixMessageProcessor(const Logger& log,
                                                                std::string_view metrics_tags);

}  // namespace proxy::flow
