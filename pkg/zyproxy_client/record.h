// What travels the client's pipeline: groups of records, each record paired with the
// sample-rate multiplier of the datagram (or moment) it came from. A group crosses each queue as
// one item; the queues count their bounds in records.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "pkg/common/flowadaptor/record_group.h"
#include "platform/chan/weighted_chan.h"
#include "zyflow/zyflow.h"

namespace zyproxy_client {

using RecordGroup = common::flowadaptor::RecordGroup;
// A flow record (a view into its group's arena) and its multiplier.
using BVF = common::flowadaptor::GroupEntry;

class GroupPool;

// Gives a group back to its pool when its owner lets go of it; without a pool it deletes it.
struct GroupReturn {
  std::shared_ptr<GroupPool> pool;
  void operator()(RecordGroup* group) const;
};

// A group owned by one stage at a time.
using Group = std::unique_ptr<RecordGroup, GroupReturn>;

// Keeps up to `keep` groups for reuse, so that groups are built in warm arenas. Safe from
// several tasks. A group is cleared when it is taken, not when it is given back: clearing zeroes
// the part of the arena its records used, and done by the taker those lines are in the cache of
// the core that builds the next records in them; done by the task that let go (the packer or an
// upload task on another core), every store of the next records first had to fetch its line back.
class GroupPool : public std::enable_shared_from_this<GroupPool> {
 public:
  static std::shared_ptr<GroupPool> New(size_t keep,
                                        size_t arena_words = RecordGroup::kDefaultArenaWords) {
    return std::shared_ptr<GroupPool>(new GroupPool(keep, arena_words));
  }
  ~GroupPool() {
    for (RecordGroup* g : idle_) delete g;
  }

  // An empty group, cleared on the calling task.
  Group Get() {
    RecordGroup* g = nullptr;
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        g = idle_.back();
        idle_.pop_back();
      }
    }
    if (g == nullptr) {
      g = new RecordGroup(arena_words_);
    } else {
      g->Clear();
    }
    return Group(g, GroupReturn{shared_from_this()});
  }

  void Put(RecordGroup* group) {
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < keep_) {
        idle_.push_back(group);
        return;
      }
    }
    delete group;
  }

  size_t Idle() const {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

 private:
  GroupPool(size_t keep, size_t arena_words) : keep_(keep), arena_words_(arena_words) {}

  const size_t keep_;
  const size_t arena_words_;
  mutable std::mutex mu_;
  std::vector<RecordGroup*> idle_;
};

inline void GroupReturn::operator()(RecordGroup* group) const {
  if (pool) {
    pool->Put(group);
  } else {
    delete group;
  }
}

// A group outside any pool.
inline Group NewGroup() { return Group(new RecordGroup(), GroupReturn{}); }

// The record count of a group, for the queues' bounds.
struct GroupWeight {
  size_t operator()(const Group& g) const { return g ? g->size() : 0; }
};
// Records a decoder collects in one group before it hands the group on.
inline constexpr size_t kGroupRecords = 128;

// A queue of groups bounded in records.
using GroupQueue = platform::WeightedChan<Group, GroupWeight>;

}  // namespace zyproxy_client
