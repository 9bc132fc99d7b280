// A path-compressed binary trie of IPv4 or IPv6 prefixes, each prefix holding a list of tags.
// The trie answers which tags lie on all the prefixes covering an address (shortest prefix
// first) and which is the first tag of the most specific covering prefix that has tags.
//
//   patricia::TreeV4<uint32_t> tree;
//   tree.Add(*patricia::ParseIPFromString("10.0.0.0/8")->v4, 2);
//   auto [found, tag] = tree.FindDeepestTag(patricia::NewIPv4Address(0x0A010203, 32));
//
// All nodes lie in one array addressed by index (index 0 means "no child", index 1 is the root,
// the /0 prefix); all tags lie in one map keyed by node index and position. A trie has no lock:
// lookups may run at once on a trie nobody changes; an insert must not overlap any other call.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "patricia/address.h"

namespace patricia {

namespace detail {

// The bit-level operations the trie needs of its address type.
inline unsigned Agreement(const IPv4Address& a, const IPv4Address& b) {
  const uint32_t diff = a.Address ^ b.Address;
  return diff == 0 ? 32u : static_cast<unsigned>(std::countl_zero(diff));
}
inline unsigned Agreement(const IPv6Address& a, const IPv6Address& b) {
  if (a.Left != b.Left) return static_cast<unsigned>(std::countl_zero(a.Left ^ b.Left));
  const uint64_t diff = a.Right ^ b.Right;
  return diff == 0 ? 128u : 64u + static_cast<unsigned>(std::countl_zero(diff));
}
inline void ShiftBits(IPv4Address& a, unsigned n) { a.Address = n >= 32 ? 0 : a.Address << n; }
inline void ShiftBits(IPv6Address& a, unsigned n) { a.ShiftBits(n); }

// The invariants of a trie only this code changes cannot break; if one does, the trie's memory
// is not what it believes and going on would answer wrongly.
[[noreturn]] inline void Broken(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

}  // namespace detail

template <class Tag, class Address>
class Tree {
 public:
  // True when `incoming` counts as already present as `existing`.
  using MatchesFunc = std::function<bool(const Tag& existing, const Tag& incoming)>;
  // What replaces an existing tag that matched.
  using UpdatesFunc = std::function<Tag(const Tag& existing)>;
  // True for a found tag that is to be returned.
  using FilterFunc = std::function<bool(const Tag&)>;

  Tree() {
    nodes_.reserve(2);
    nodes_.resize(2);
  }

  // Inserts `tag` on the prefix `address`. Returns whether a tag was appended (false when
  // `matches` found it present) and the tag count of the node that took it.
  std::pair<bool, int> Add(Address address, const Tag& tag, const MatchesFunc& matches = nullptr) {
    return add(address, tag, matches, nullptr);
  }

  std::pair<bool, int> add(Address address, const Tag& tag, const MatchesFunc& matches,
                           const UpdatesFunc& updates) {
    // An insert creates at most two nodes; growing here keeps the array still while it works.
    if (nodes_.size() + 10 > nodes_.capacity() + available_.size()) {
      nodes_.reserve((nodes_.capacity() + 1) * 2);
    }
    if (address.Length == 0) return Put(kRoot, tag, matches, updates);

    uint32_t parent = kRoot;
    uint32_t current = Child(kRoot, address.IsLeftBitSet());
    if (current == 0) {
      const uint32_t n = NewNode(address, address.Length);
      SetChild(kRoot, address.IsLeftBitSet(), n);
      return Put(n, tag, matches, updates);
    }
    for (;;) {
      const unsigned node_len = nodes_[current].prefixLength;
      if (node_len == 0) detail::Broken("Reached a node with no prefix");
      const unsigned match = MatchCount(nodes_[current], address);
      if (match == 0) {
        detail::Broken(
            "Should not have traversed to a node with no prefix match - node prefix length: " +
            std::to_string(node_len) +
            "; address prefix length: " + std::to_string(address.Length));
      }
      if (match == address.Length) {
        if (match == node_len) return Put(current, tag, matches, updates);
        // The new prefix ends inside this node: it becomes the node's parent.
        const uint32_t n = NewNode(address, address.Length);
        auto result = Put(n, tag, matches, updates);
        Shorten(current, match);
        SetChild(n, nodes_[current].prefix.IsLeftBitSet(), current);
        Relink(parent, current, n, "node isn't left or right parent - should be impossible! (1)");
        return result;
      }
      const Address before = address;
      address.ShiftLeft(match);
      if (match < node_len) {
        // The address leaves the node's path inside the node: a branch point takes both.
        const uint32_t common = NewNode(before, match);
        const uint32_t n = NewNode(address, address.Length);
        auto result = Put(n, tag, matches, updates);
        Shorten(current, match);
        const bool old_right = nodes_[current].prefix.IsLeftBitSet();
        SetChild(common, old_right, current);
        SetChild(common, !old_right, n);
        Relink(parent, current, common,
               "node isn't left or right parent - should be impossible! (2)");
        return result;
      }
      const bool right = address.IsLeftBitSet();
      const uint32_t next = Child(current, right);
      if (next == 0) {
        const uint32_t n = NewNode(address, address.Length);
        SetChild(current, right, n);
        return Put(n, tag, matches, updates);
      }
      parent = current;
      current = next;
    }
  }

  // Appends `tag` to node `index`, unless `matches` finds it present (then `updates`, when
  // given, replaces the matched tag). Returns whether it appended.
  bool addTag(const Tag& tag, uint32_t index, const MatchesFunc& matches,
              const UpdatesFunc& updates) {
    Node& node = nodes_[index];
    if (matches) {
      for (int i = 0; i < node.TagCount; ++i) {
        Tag& existing = tags_.at(Key(index, i));
        if (matches(existing, tag)) {
          if (updates) existing = updates(existing);
          return false;
        }
      }
    }
    tags_.emplace(Key(index, node.TagCount), tag);
    ++node.TagCount;
    return true;
  }

  // The tags of every prefix covering `address`, shortest prefix first, in insertion order
  // within a prefix.
  std::vector<Tag> FindTags(Address address) const {
    std::vector<Tag> out;
    return FindTagsAppend(std::move(out), address);
  }
  std::vector<Tag> FindTagsAppend(std::vector<Tag> ret, Address address) const {
    FindTagsWithFilterAppend(ret, address, nullptr);
    return ret;
  }
  void FindTagsWithFilterAppend(std::vector<Tag>& ret, Address address,
                                const FilterFunc& filter) const {
    const auto append = [&](uint32_t index) {
      for (int i = 0; i < nodes_[index].TagCount; ++i) {
        const Tag& t = tags_.at(Key(index, i));
        if (!filter || filter(t)) ret.push_back(t);
      }
    };
    Walk(address, append);
  }

  // The first tag of the most specific covering prefix that has tags.
  std::pair<bool, Tag> FindDeepestTag(Address address) const {
    std::pair<bool, Tag> found{false, Tag{}};
    Walk(address, [&](uint32_t index) {
      if (nodes_[index].TagCount > 0) found = {true, tags_.at(Key(index, 0))};
    });
    return found;
  }

  // Nodes in use, the unused index 0 and the root included.
  size_t NodeCount() const { return nodes_.size() - available_.size(); }

 private:
  static constexpr uint32_t kRoot = 1;

  struct Node {
    uint32_t Left = 0;
    uint32_t Right = 0;
    Address prefix{};  // the node's own bits, left-aligned; its Length is not used
    unsigned prefixLength = 0;
    int TagCount = 0;
  };

  static uint64_t Key(uint32_t index, int position) {
    return (uint64_t{index} << 32) | static_cast<uint32_t>(position);
  }
  static unsigned MatchCount(const Node& node, const Address& address) {
    return std::min({node.prefixLength, address.Length, detail::Agreement(node.prefix, address)});
  }

  std::pair<bool, int> Put(uint32_t index, const Tag& tag, const MatchesFunc& matches,
                           const UpdatesFunc& updates) {
    const bool appended = addTag(tag, index, matches, updates);
    return {appended, nodes_[index].TagCount};
  }

  uint32_t Child(uint32_t index, bool right) const {
    return right ? nodes_[index].Right : nodes_[index].Left;
  }
  void SetChild(uint32_t index, bool right, uint32_t child) {
    (right ? nodes_[index].Right : nodes_[index].Left) = child;
  }
  void Relink(uint32_t parent, uint32_t from, uint32_t to, const char* broken) {
    if (nodes_[parent].Left == from) {
      nodes_[parent].Left = to;
    } else if (nodes_[parent].Right == from) {
      nodes_[parent].Right = to;
    } else {
      detail::Broken(broken);
    }
  }
  // Drops the first n bits of a node's own prefix.
  void Shorten(uint32_t index, unsigned n) {
    detail::ShiftBits(nodes_[index].prefix, n);
    nodes_[index].prefixLength -= n;
  }

  uint32_t NewNode(const Address& bits, unsigned length) {
    uint32_t index;
    if (!available_.empty()) {
      index = available_.back();
      available_.pop_back();
      nodes_[index] = Node{};
    } else {
      index = static_cast<uint32_t>(nodes_.size());
      nodes_.emplace_back();
    }
    nodes_[index].prefix = bits;
    nodes_[index].prefixLength = length;
    return index;
  }

  // Calls `visit` for the root and then for every node on the address's path whose whole prefix
  // the address covers, from the root down.
  template <class Visit>
  void Walk(Address address, const Visit& visit) const {
    visit(kRoot);
    if (address.Length == 0) return;
    uint32_t index = Child(kRoot, address.IsLeftBitSet());
    while (index != 0) {
      const Node& node = nodes_[index];
      const unsigned match = MatchCount(node, address);
      if (match < node.prefixLength) return;
      visit(index);
      if (match == address.Length) return;
      address.ShiftLeft(match);
      index = Child(index, address.IsLeftBitSet());
    }
  }

  std::vector<Node> nodes_;
  std::vector<uint32_t> available_;
  std::unordered_map<uint64_t, Tag> tags_;
};

template <class Tag>
using TreeV4 = Tree<Tag, IPv4Address>;
template <class Tag>
using TreeV6 = Tree<Tag, IPv6Address>;

}  // namespace patricia
