// A map bounded both in entries and in bytes, for tables whose keys come from outside (interface
// names in telemetry, indexes from a device, addresses): a peer that sends ever new keys costs
// at most the bounds, and the entries it pushes out are the ones used least recently.
//
//   platform::bounded::BoundedMap<std::string, Row> rows({.max_entries = 65536,
//                                                        .max_bytes = 16 << 20,
//                                                        .max_key_bytes = 256},
//                                                       [](const Row& r) { return r.HeapBytes();
//                                                       });
//   if (Row* r = rows.Upsert(name, [&](Row& r) { r.Add(sample); })) ...  // null: refused
//
// An entry's bytes are an estimate of what it holds: the key's bytes (a string's length), the
// value's own heap bytes as the caller's hook tells them, and a fixed cost per entry for the
// value's inline size and the two nodes that hold it. When an insert or a change would take the
// table past either bound, the least recently used other entries go first (each counted as an
// eviction); an entry that alone exceeds the byte bound, or whose key is longer than the key
// bound, is not kept (counted as refused).
//
// Values are changed only through Upsert, so that the table sees every change of their size;
// Find and iteration give const access. Lookups go through an ordered index, so that no choice of
// keys makes them slower than logarithmic. Not safe for concurrent use: the owner's lock guards
// it like any other member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace platform::bounded {

// What a table holds and has turned away, for its owner's tests and debug pages.
struct Stats {
  size_t entries = 0;
  size_t bytes = 0;
  uint64_t evictions = 0;
  uint64_t refused = 0;
};

struct Limits {
  size_t max_entries = 65536;
  size_t max_bytes = size_t{16} << 20;
  // Longest key kept, in the bytes KeyBytes counts.
  size_t max_key_bytes = std::numeric_limits<size_t>::max();
};

// The bytes a key holds beyond its inline size: a string's length, nothing for a number.
template <typename K>
size_t KeyBytes(const K& k) {
  if constexpr (std::is_convertible_v<const K&, std::string_view>) {
    return std::string_view(k).size();
  } else {
    return 0;
  }
}

template <typename K, typename V, typename Less = std::less<K>>
class BoundedMap {
 public:
  // The heap bytes of a value beyond its inline size (0 for a flat value).
  using ValueBytes = std::function<size_t(const V&)>;

 private:
  struct Node {
    std::pair<const K, V> kv;
    size_t bytes = 0;
  };
  using List = std::list<Node>;  // most recently used first
  struct KeyLess {
    Less less;
    bool operator()(const K* a, const K* b) const { return less(*a, *b); }
  };
  using Index = std::map<const K*, typename List::iterator, KeyLess>;

 public:
  // What one entry costs besides its key and value heap bytes: the value and key inline, the
  // list node and the index node (each with its pointers and allocator header).
  static constexpr size_t kEntryOverhead = sizeof(Node) + 2 * sizeof(void*) +
                                           sizeof(typename Index::value_type) + 4 * sizeof(void*) +
                                           2 * 16;

  explicit BoundedMap(Limits limits, ValueBytes value_bytes = {})
      : limits_(limits), value_bytes_(std::move(value_bytes)) {}

  BoundedMap(const BoundedMap&) = delete;
  BoundedMap& operator=(const BoundedMap&) = delete;
  BoundedMap(BoundedMap&& o) noexcept { *this = std::move(o); }
  BoundedMap& operator=(BoundedMap&& o) noexcept {
    // The index points into the list's nodes, which a move of the list keeps.
    limits_ = o.limits_;
    value_bytes_ = std::move(o.value_bytes_);
    list_ = std::move(o.list_);
    index_ = std::move(o.index_);
    bytes_ = std::exchange(o.bytes_, 0);
    evictions_ = std::exchange(o.evictions_, 0);
    refused_ = std::exchange(o.refused_, 0);
    o.list_.clear();
    o.index_.clear();
    return *this;
  }

  // The value under `k`, made the most recently used; null when absent.
  const V* Find(const K& k) {
    auto it = index_.find(&k);
    if (it == index_.end()) return nullptr;
    list_.splice(list_.begin(), list_, it->second);
    return &it->second->kv.second;
  }
  // The value under `k` without changing the order of use.
  const V* Peek(const K& k) const {
    auto it = index_.find(&k);
    return it == index_.end() ? nullptr : &it->second->kv.second;
  }
  bool Contains(const K& k) const { return index_.count(&k) != 0; }

  // The value under `k` (a new V{} when absent) passed to `change`, then made the most recently
  // used; other entries are evicted until both bounds hold again. Returns the value, or null
  // when the entry was not kept: its key is too long, or the entry alone exceeds the byte bound
  // (an entry that was there is then removed). `change` must not touch the table.
  template <typename F>
  V* Upsert(const K& k, F&& change) {
    auto it = index_.find(&k);
    typename List::iterator node;
    if (it != index_.end()) {
      node = it->second;
      list_.splice(list_.begin(), list_, node);
    } else {
      if (KeyBytes(k) > limits_.max_key_bytes || limits_.max_entries == 0) {
        ++refused_;
        return nullptr;
      }
      list_.push_front(Node{{k, V{}}, 0});
      node = list_.begin();
      index_.emplace(&node->kv.first, node);
    }
    std::forward<F>(change)(node->kv.second);
    bytes_ -= node->bytes;
    node->bytes = EntryBytes(node->kv.first, node->kv.second);
    bytes_ += node->bytes;
    if (node->bytes > limits_.max_bytes) {
      ++refused_;
      Remove(node);
      return nullptr;
    }
    // The entry just used is at the front; the others leave from the back.
    while (index_.size() > limits_.max_entries || bytes_ > limits_.max_bytes) {
      Remove(std::prev(list_.end()));
      ++evictions_;
    }
    return &node->kv.second;
  }
  // Upsert that sets the value.
  V* Put(const K& k, V v) {
    return Upsert(k, [&v](V& have) { have = std::move(v); });
  }
  // Upsert that leaves a present value as it is.
  V* GetOrInsert(const K& k) {
    return Upsert(k, [](V&) {});
  }

  // `change(key, value)` for every entry, in key order and without changing the order of use;
  // the entries for which it returns false are removed. Then, as after Upsert, the least recently
  // used entries go until the bounds hold (an entry alone over the byte bound is refused).
  template <typename F>
  void UpdateEach(F&& change) {
    for (auto it = index_.begin(); it != index_.end();) {
      typename List::iterator node = it->second;
      ++it;
      if (!change(node->kv.first, node->kv.second)) {
        Remove(node);
        continue;
      }
      bytes_ -= node->bytes;
      node->bytes = EntryBytes(node->kv.first, node->kv.second);
      bytes_ += node->bytes;
      if (node->bytes > limits_.max_bytes) {
        ++refused_;
        Remove(node);
      }
    }
    while (index_.size() > limits_.max_entries || bytes_ > limits_.max_bytes) {
      Remove(std::prev(list_.end()));
      ++evictions_;
    }
  }

  bool Erase(const K& k) {
    auto it = index_.find(&k);
    if (it == index_.end()) return false;
    Remove(it->second);
    return true;
  }
  // Empties the table; the counts of evictions and refusals stay.
  void Clear() {
    index_.clear();
    list_.clear();
    bytes_ = 0;
  }

  size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }
  size_t bytes() const { return bytes_; }
  const Limits& limits() const { return limits_; }
  // Entries pushed out to keep the bounds, over the table's life.
  uint64_t evictions() const { return evictions_; }
  // Entries not kept, over the table's life.
  uint64_t refused() const { return refused_; }
  Stats stats() const { return {size(), bytes_, evictions_, refused_}; }

  // Iteration in key order, as a std::map gives it, over (key, value) pairs.
  class const_iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = std::pair<const K, V>;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;
    const_iterator() = default;
    reference operator*() const { return it_->second->kv; }
    pointer operator->() const { return &it_->second->kv; }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator t = *this;
      ++it_;
      return t;
    }
    const_iterator& operator--() {
      --it_;
      return *this;
    }
    bool operator==(const const_iterator& o) const { return it_ == o.it_; }

   private:
    friend class BoundedMap;
    explicit const_iterator(typename Index::const_iterator it) : it_(it) {}
    typename Index::const_iterator it_;
  };
  const_iterator begin() const { return const_iterator(index_.begin()); }
  const_iterator end() const { return const_iterator(index_.end()); }

 private:
  size_t EntryBytes(const K& k, const V& v) const {
    return kEntryOverhead + KeyBytes(k) + (value_bytes_ ? value_bytes_(v) : 0);
  }
  void Remove(typename List::iterator node) {
    bytes_ -= node->bytes;
    index_.erase(&node->kv.first);
    list_.erase(node);
  }

  Limits limits_;
  ValueBytes value_bytes_;
  List list_;
  Index index_;
  size_t bytes_ = 0;
  uint64_t evictions_ = 0;
  uint64_t refused_ = 0;
};

}  // namespace platform::bounded
