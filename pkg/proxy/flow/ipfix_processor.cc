/*
 * Turns a NetFlow v9 or IPFIX datagram into messages that carry a flow count and a sending rule.
 * ProcessMessage walks the sets in order: template sets go through AddTemplates and StoreTemplate
 * into their observation domain, and data sets are counted against what is stored by then, so a
 * template has to come before its data. A datagram with both kinds is rebuilt by Split as two
 * messages. Domains and templates are each held under a limit by eviction, with template_count_ as
 * the total over the domains.
 */
#include "pkg/proxy/flow/ipfix_processor.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>

#include "pkg/proxy/flow/template/header.h"

namespace proxy::flow {
namespace {

namespace cm = common::metrics;
using platform::zlog::Level;

constexpr size_t kSetHeaderLen = 4;

std::shared_ptr<cm::LogOnceLogger> LogOnce(std::string_view base, std::string_view tags,
                                           const Logger& log) {
  std::string name(base);
  name += tags;
  return cm::NewLogOnceLogger("proxy_", name, log, Level::kWarn);
}

// Records in the body of a data set of a template with a parse map: whole records only.
uint64_t WalkRecords(const std::vector<int32_t>& map, std::span<const uint8_t> body) {
  const size_t end = body.size();
  size_t pos = 0;
  uint64_t n = 0;
  // With the map {4, -1, 2}, a 12-byte body and a length byte of 3 at offset 4, the first record
  // takes 4 + 1 + 3 + 2 = 10 bytes. The second would reach 14, past the end, so the result is 1.
  // An entry moves p by at least one byte, so the loop ends.
  while (pos < end) {
    size_t p = pos;
    for (int32_t ins : map) {
      if (ins > 0) {
        p += static_cast<size_t>(ins);
      } else {
        if (p >= end) return n;
        const uint8_t b = body[p];
        // 255 announces the long form, in which a 16-bit length follows and the value starts after
        // three bytes.
        if (b == 255) {
          if (end - p < 3) return n;
          p += 3 + ReadU16(body.data() + p + 1);
        } else {
          p += 1 + size_t{b};
        }
      }
      if (p > end) return n;
    }
    ++n;
    pos = p;
  }
  return n;
}

uint64_t CountRecords(const templateInfo& t, std::span<const uint8_t> body) {
  // An empty map means the template has fixed fields only. The division drops trailing padding:
  // 100 bytes at 48 a record are 2 records.
  if (t.recordParseMap.empty()) return t.len == 0 ? 0 : body.size() / t.len;
  return WalkRecords(t.recordParseMap, body);
}

}  // namespace

// Both limits are raised to at least 1, because with 0 the eviction loops in Domain and
// StoreTemplate could never get below the limit and would not end.
IPFixMessageProcessor::IPFixMessageProcessor(const Logger& log, std::string_view metrics_tags,
                                             Limits limits)
    : l_(log),
      limits_{std::max<size_t>(limits.max_domains, 1), std::max<size_t>(limits.max_templates, 1)},
      incompleteSet_(LogOnce("IpfixSetTooShort", metrics_tags, log)),
      badSetid_(LogOnce("IpfixUndefinedSetID", metrics_tags, log)),
      truncatedTemplate_(LogOnce("IpfixTruncatedTemplate", metrics_tags, log)),
      variableTemplate_(LogOnce("IpfixVariableLengthTemplate", metrics_tags, log)),
      evicted_(LogOnce("IpfixTemplateStateEvicted", metrics_tags, log)) {}

std::unique_ptr<IPFixMessageProcessor> NewIpfixMessageProcessor(const Logger& log,
                                                                std::string_view metrics_tags) {
  return std::make_unique<IPFixMessageProcessor>(log, metrics_tags);
}

// A plain lookup that leaves last_used and the cached domain alone. The pointer refers into the
// stored state, so it must not be kept across an eviction of that template.
const templateInfo* IPFixMessageProcessor::FindTemplate(uint32_t domain, uint16_t id) const {
  auto d = observationDomains_.find(domain);
  if (d == observationDomains_.end()) return nullptr;
  auto t = d->second.templates.find(id);
  return t == d->second.templates.end() ? nullptr : &t->second;
}

// Finds or creates the domain and stamps it with a fresh use_clock_ value, which is what
// EvictDomain orders by. The cached last_domain_ saves the map lookup when consecutive datagrams
// come from the same domain.
observationDomain& IPFixMessageProcessor::Domain(uint32_t id) {
  ++use_clock_;
  if (last_domain_ != nullptr && last_domain_->id == id) {
    last_domain_->last_used = use_clock_;
    return *last_domain_;
  }
  auto it = observationDomains_.find(id);
  if (it == observationDomains_.end()) {
    while (observationDomains_.size() >= limits_.max_domains) EvictDomain(nullptr);
    it = observationDomains_.emplace(id, observationDomain{id, {}, 0}).first;
  }
  it->second.last_used = use_clock_;
  last_domain_ = &it->second;
  return it->second;
}

// Removes the domain with the smallest last_used, found by a scan over the map: of domains last
// used at 3 and 4, the one at 3 goes. `keep` is passed over, and if nothing else is left the call
// does nothing.
void IPFixMessageProcessor::EvictDomain(const observationDomain* keep) {
  auto victim = observationDomains_.end();
  for (auto it = observationDomains_.begin(); it != observationDomains_.end(); ++it) {
    if (&it->second == keep) continue;
    if (victim == observationDomains_.end() || it->second.last_used < victim->second.last_used) {
      victim = it;
    }
  }
  if (victim == observationDomains_.end()) return;
  const uint32_t id = victim->first;
  const size_t templates = victim->second.templates.size();
  template_count_ -= templates;
  // Has to be cleared before the erase, or the next Domain call would read a destroyed entry.
  if (last_domain_ == &victim->second) last_domain_ = nullptr;
  observationDomains_.erase(victim);
  ++evictions_.domains;
  evicted_->LogOnceAndUpdateMetric(
      "ipfix template state full: evicted observation domain {} with {} templates", id, templates);
}

// Copies the definition that AddTemplates left in scratch_ into the domain. Replacing a known id
// does not change the number of templates, so only a new id has to make room.
void IPFixMessageProcessor::StoreTemplate(observationDomain& domain, uint16_t id) {
  auto it = domain.templates.find(id);
  if (it != domain.templates.end()) {
    // Copy-assignment keeps the parse map's storage: a template sent again costs no allocation.
    it->second.len = scratch_.len;
    it->second.options = scratch_.options;
    it->second.recordParseMap = scratch_.recordParseMap;
    return;
  }
  // The domain pays for its own growth first, one template a pass. If it holds none, the templates
  // counted belong to other domains, so a whole domain is dropped, sparing this one because the
  // caller still holds a reference to it.
  while (template_count_ >= limits_.max_templates) {
    if (!domain.templates.empty()) {
      // Takes the container's first entry, without regard to age or use.
      auto victim = domain.templates.begin();
      const uint16_t victim_id = victim->first;
      domain.templates.erase(victim);
      --template_count_;
      ++evictions_.templates;
      evicted_->LogOnceAndUpdateMetric(
          "ipfix template state full: evicted template {} of observation domain {}", victim_id,
          domain.id);
    } else {
      EvictDomain(&domain);
    }
  }
  domain.templates.emplace(id, scratch_);
  ++template_count_;
}

void IPFixMessageProcessor::AddTemplates(observationDomain& domain, std::span<const uint8_t> body,
                                         bool ipfix, bool options,
                                         std::span<const uint8_t> datagram) {
  // A definition starts with a 16-bit id and a 16-bit count; options templates have a third 16-bit
  // number before the fields.
  const size_t header_len = options ? 6 : 4;
  size_t pos = 0;
  while (body.size() - pos >= header_len) {
    const uint8_t* h = body.data() + pos;
    const uint16_t id = ReadU16(h);
    size_t fields = ReadU16(h + 2);
    // NetFlow v9 gives the scope and option parts in bytes at 4 a field, so 4 and 8 make 3 fields.
    // IPFIX gives the total field count directly.
    if (options && !ipfix) fields = (size_t{ReadU16(h + 2)} + ReadU16(h + 4)) / 4;
    size_t p = pos + header_len;

    // scratch_ is shared by successive definitions so that its vector keeps its storage, hence the
    // reset here.
    scratch_.len = 0;
    scratch_.options = options;
    scratch_.recordParseMap.clear();
    bool variable = false;
    uint64_t run = 0;
    // Merges neighbouring fixed fields into one step. An empty run is left out and a huge one
    // clamped, because WalkRecords takes an entry that is not positive for a variable-length
    // field.
    auto flush_run = [&] {
      if (run > 0) {
        scratch_.recordParseMap.push_back(
            static_cast<int32_t>(std::min<uint64_t>(run, std::numeric_limits<int32_t>::max())));
      }
      run = 0;
    };
    for (size_t f = 0; f < fields; ++f) {
      // p stays within the body, so the subtraction cannot wrap. On a cut definition the rest of
      // the set is abandoned, as the next one cannot be located; definitions stored earlier
      // remain.
      if (body.size() - p < 4) {
        truncatedTemplate_->LogOnceAndUpdateMetric(
            "ipfix template definition {} truncated on {}th field: {}", id, f, ByteList{datagram});
        return;
      }
      const uint16_t element = ReadU16(body.data() + p);
      const uint16_t length = ReadU16(body.data() + p + 2);
      p += 4;
      // Only IPFIX reads 65535 as variable length; in NetFlow v9 it counts as an ordinary size.
      if (ipfix && length == 65535) {
        variableTemplate_->LogOnceAndUpdateMetric(
            "ipfix template definition {} contains a variable-length field {}: {}", id, element,
            ByteList{datagram});
        // Fields of 4, 2, variable and 8 bytes give the map {6, -1, 8}: the run before goes in
        // first, to keep wire order.
        flush_run();
        scratch_.recordParseMap.push_back(-1);
        variable = true;
      } else {
        scratch_.len = static_cast<uint16_t>(scratch_.len + length);
        run += length;
      }
      // The top bit marks an enterprise element, whose 4-byte enterprise number follows the field
      // and has to be skipped to reach the next one.
      if (ipfix && (element & 0x8000) != 0) {
        if (body.size() - p < 4) {
          truncatedTemplate_->LogOnceAndUpdateMetric(
              "ipfix template definition {} truncated on {}th field (enterprise id): {}", id, f,
              ByteList{datagram});
          return;
        }
        p += 4;
      }
    }
    // Without a variable field the map stays empty, which is how CountRecords knows it may divide
    // by len.
    if (variable) flush_run();
    // A template made of variable fields alone has len 0 and is still stored.
    if (scratch_.len != 0 || variable) {
      StoreTemplate(domain, id);
    } else {
      truncatedTemplate_->LogOnceAndUpdateMetric("ipfix template definition {} has zero length: {}",
                                                 id, ByteList{datagram});
    }
    pos = p;
  }
}

// Fills `out` with one or two messages. A datagram that is too short or of another version goes
// out whole as INVALID, before any domain state is touched.
void IPFixMessageProcessor::ProcessMessage(const SharedBytes& datagram, SubMessages& out) {
  out.clear();
  const std::span<const uint8_t> d = datagram.view;
  if (d.size() < 4) {
    out.push_back({0, WhenToSend::INVALID, datagram});
    return;
  }
  const uint16_t version = ReadU16(d.data());
  size_t header_len;
  if (version == 9) {
    header_len = 20;
  } else if (version == 10) {
    header_len = 16;
  } else {
    out.push_back({0, WhenToSend::INVALID, datagram});
    return;
  }
  if (d.size() < header_len) {
    out.push_back({0, WhenToSend::INVALID, datagram});
    return;
  }
  const bool ipfix = version == 10;
  // Both offsets lie inside the header whose size was just checked.
  const uint32_t domain_id = ReadU32(d.data() + (ipfix ? 12 : 16));
  observationDomain& domain = Domain(domain_id);

  size_t set_index = 0;
  size_t off = header_len;
  size_t remaining = d.size() - header_len;
  int templates = 0;
  int data_sets = 0;
  uint64_t flows = 0;
  WhenToSend rule = WhenToSend::IGNORE;
  WhenToSend data_rule = WhenToSend::IGNORE;
  bool failed = false;
  // Four bytes or fewer at the end cannot hold a set with content and are passed over as padding.
  while (remaining > kSetHeaderLen) {
    const uint16_t set_id = ReadU16(d.data() + off);
    const uint16_t length = ReadU16(d.data() + off + 2);
    if (length > remaining) {
      incompleteSet_->LogOnceAndUpdateMetric("incomplete ipfix set {}: ({}, {}) {}", set_index,
                                             length, remaining, ByteList{d});
      failed = true;
      break;
    }
    // Besides being malformed, a length of 0 would keep the walk on the same set forever.
    if (length < kSetHeaderLen) {
      incompleteSet_->LogOnceAndUpdateMetric("ipfix set {} too short for its header: ({}, {}) {}",
                                             set_index, length, remaining, ByteList{d});
      failed = true;
      break;
    }
    const auto body = d.subspan(off + kSetHeaderLen, length - kSetHeaderLen);
    // NetFlow v9 uses ids 0 and 1, IPFIX 2 and 3, the odd ones for options templates. Either pair
    // is taken under both versions.
    if (set_id <= 3) {
      AddTemplates(domain, body, ipfix, /*options=*/set_id == 1 || set_id == 3, d);
      rule = WhenToSend::ALWAYS;
      ++templates;
    } else if (set_id < 256) {
      badSetid_->LogOnceAndUpdateMetric("ipfix set {} has undefined setid {}: {}", set_index,
                                        set_id, ByteList{d});
    } else {
      auto t = domain.templates.find(set_id);
      // Such a set adds no flows and leaves both rules alone, so a datagram made only of these
      // goes out as IGNORE with 0 flows.
      if (t == domain.templates.end()) {
        if (l_.Enabled(Level::kDebug)) {
          l_.Debug().Msg(fmt::format("ipfix data set {} received before template", set_id));
        }
      } else {
        ++data_sets;
        if (t->second.options) {
          // Options data is not flow data: it raises both rules to ALWAYS and adds nothing to
          // flows.
          rule = data_rule = WhenToSend::ALWAYS;
        } else {
          flows += CountRecords(t->second, body);
          // Raised only from IGNORE, so an ALWAYS from an earlier set is kept. data_rule follows
          // the data sets alone, because Split sends them apart from the templates.
          if (rule == WhenToSend::IGNORE) rule = WhenToSend::AS_PERMITTED;
          if (data_rule == WhenToSend::IGNORE) data_rule = WhenToSend::AS_PERMITTED;
        }
      }
    }
    ++set_index;
    remaining -= length;
    off += length;
  }

  // Split trusts the set lengths, so a walk that failed must not reach it. With only one kind of
  // set there is nothing to separate, and the datagram goes out unchanged.
  if (failed || templates == 0 || data_sets == 0) {
    out.push_back({flows, rule, datagram});
    return;
  }
  Split(datagram, ipfix, header_len, flows, data_rule, out);
}

// Measures both parts in a first walk, then copies the sets in a second, each part behind its own
// header. If a part does not fit its header or a write fails, `out` gets the whole datagram
// instead, with 0 flows and ALWAYS.
void IPFixMessageProcessor::Split(const SharedBytes& datagram, bool ipfix, size_t header_len,
                                  uint64_t flows, WhenToSend data_rule, SubMessages& out) {
  const std::span<const uint8_t> d = datagram.view;
  // Sizes and counts of the sets of each message; the walk ends where the first one ended.
  size_t template_bytes = 0, data_bytes = 0, template_sets = 0, data_sets = 0;
  // ProcessMessage has already checked these lengths, so `remaining` cannot wrap here.
  for (size_t off = header_len, remaining = d.size() - header_len; remaining > kSetHeaderLen;) {
    const uint16_t set_id = ReadU16(d.data() + off);
    const uint16_t length = ReadU16(d.data() + off + 2);
    if (set_id <= 3) {
      template_bytes += length;
      ++template_sets;
    } else if (set_id >= 256) {
      data_bytes += length;
      ++data_sets;
    }
    remaining -= length;
    off += length;
  }

  auto fallback = [&] {
    out.clear();
    out.push_back({0, WhenToSend::ALWAYS, datagram});
  };
  const size_t template_len = header_len + template_bytes;
  // An IPFIX datagram with a 24-byte template set and a 100-byte data set gives messages of 16 +
  // 24 = 40 and 16 + 100 = 116 bytes.
  const size_t data_len = header_len + data_bytes;
  constexpr size_t kMax16 = std::numeric_limits<uint16_t>::max();
  // IPFIX headers hold the message length in 16 bits and NetFlow v9 headers a 16-bit count, filled
  // here with the number of sets, so each version has its own bound.
  if ((ipfix && (template_len > kMax16 || data_len > kMax16)) ||
      (!ipfix && (template_sets > kMax16 || data_sets > kMax16))) {
    fallback();
    return;
  }

  // Both messages live in one allocation.
  std::shared_ptr<uint8_t[]> storage =
      std::make_shared_for_overwrite<uint8_t[]>(template_len + data_len);
  template_::FixedBuffer tmpl(std::span<uint8_t>(storage.get(), template_len));
  template_::FixedBuffer data(std::span<uint8_t>(storage.get() + template_len, data_len));
  auto write_header = [&](template_::FixedBuffer& buf, size_t length, size_t sets) {
    if (ipfix) {
      return template_::WriteIpfixHeader(buf, 10, static_cast<uint16_t>(length),
                                         ReadU32(d.data() + 4), ReadU32(d.data() + 8),
                                         ReadU32(d.data() + 12));
    }
    return template_::WriteNetflow9Header(buf, 9, static_cast<uint16_t>(sets),
                                          ReadU32(d.data() + 4), ReadU32(d.data() + 8),
                                          ReadU32(d.data() + 12), ReadU32(d.data() + 16));
  };
  if (!write_header(tmpl, template_len, template_sets) ||
      !write_header(data, data_len, data_sets)) {
    fallback();
    return;
  }
  // Sets keep their order within each part. Those with ids 4 to 255 go to neither, and were left
  // out of the sizes too.
  for (size_t off = header_len, remaining = d.size() - header_len; remaining > kSetHeaderLen;) {
    const uint16_t set_id = ReadU16(d.data() + off);
    const uint16_t length = ReadU16(d.data() + off + 2);
    const auto set = d.subspan(off, length);
    platform::Status st;
    if (set_id <= 3) {
      st = tmpl.Append(set);
    } else if (set_id >= 256) {
      st = data.Append(set);
    }
    if (!st) {
      fallback();
      return;
    }
    remaining -= length;
    off += length;
  }
  // Both messages hold this owner, so the shared storage lives until the last of them is released.
  std::shared_ptr<const void> owner(storage, storage.get());
  out.clear();
  out.push_back({0, WhenToSend::ALWAYS, SharedBytes{owner, tmpl.Bytes()}});
  out.push_back({flows, data_rule, SharedBytes{owner, data.Bytes()}});
}

}  // namespace proxy::flow
