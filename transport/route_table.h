// RouteTable: what the two 16-bit routing words of a request mean, and the check that a reply
// goes back only to the connection that sent its request.
//
// Scheme: route1 is the connection's slot (0 .. MaxConnections-1); route2 is a sequence number
// of that slot. Each slot counts its requests with one 16-bit counter that runs on across the
// connections that use the slot in turn, and the table remembers every request handed to the
// server and not yet answered (its sequence number, its type and which connection, by
// incarnation number, it came from). A reply is matched by slot and sequence number:
//  - the request's connection is still the slot's connection: the reply is delivered;
//  - that connection has gone (closed, slot free or reused): the reply is dropped;
//  - no such request is awaiting a reply: the reply is refused.
// A sequence number still awaiting a reply is skipped when the counter comes round to it, so two
// requests awaiting the server never share a pair of words, however many come and go. A slot may
// have at most kMaxOutstanding requests awaiting the server (its live connection's and those left
// by connections that have gone); Begin refuses more. Check lets the server ask, before it
// executes a request, whether anybody still waits for its reply.
//
// Thread safety: every operation takes the table's lock; none calls out while holding it.
#ifndef KIV_TRANSPORT_ROUTE_TABLE_H_
#define KIV_TRANSPORT_ROUTE_TABLE_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace kiv::net {

template <class Owner>
class RouteTable {
 public:
  static constexpr std::size_t kMaxOutstanding = 32768;

  enum class Match {
    kDeliver,  // *owner is the live connection the reply belongs to
    kGone,     // the request's connection has gone; the reply is to be dropped
    kUnknown,  // no request with these words and this type awaits a reply
  };

  explicit RouteTable(std::uint32_t slots) : slots_(slots) {}

  // Sets the number of slots; only before the first Attach.
  void SetSlots(std::uint32_t slots) {
    std::lock_guard<std::mutex> lock(mu_);
    slots_ = std::vector<Slot>(slots);
  }
  std::size_t slots() const {
    std::lock_guard<std::mutex> lock(mu_);
    return slots_.size();
  }

  // Gives a free slot to `owner` as a new incarnation. Returns the slot, or -1 when every slot
  // is in use or the table is closed. Slots are handed out in turn, so a freed slot is reused as
  // late as possible.
  int Attach(const std::shared_ptr<Owner>& owner) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return -1;
    const std::size_t n = slots_.size();
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t s = (next_slot_ + i) % n;
      if (!slots_[s].live) {
        slots_[s].live = true;
        slots_[s].owner = owner;
        slots_[s].incarnation = next_incarnation_++;
        next_slot_ = (s + 1) % n;
        ++live_;
        return static_cast<int>(s);
      }
    }
    return -1;
  }

  // Ends the current connection's use of `slot`. Its requests that await the server stay in the
  // table until their replies come and are dropped.
  void Detach(int slot) {
    std::lock_guard<std::mutex> lock(mu_);
    if (slot < 0 || static_cast<std::size_t>(slot) >= slots_.size() || !slots_[slot].live) return;
    slots_[slot].live = false;
    slots_[slot].owner.reset();
    --live_;
  }

  // Takes the next free sequence number of `slot` for a request of type `type` from the slot's
  // live connection. False when the slot is not live, the table is closed, or kMaxOutstanding
  // requests of the slot already await the server.
  bool Begin(int slot, std::uint8_t type, std::uint16_t* seq) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || slot < 0 || static_cast<std::size_t>(slot) >= slots_.size()) return false;
    Slot& s = slots_[slot];
    if (!s.live || s.pending.size() >= kMaxOutstanding) return false;
    while (s.pending.count(s.next_seq) != 0) ++s.next_seq;
    *seq = s.next_seq++;
    s.pending.emplace(*seq, Pending{s.incarnation, type});
    ++outstanding_;
    return true;
  }

  // Forgets a request that the server refused (it will never be answered).
  void Cancel(int slot, std::uint16_t seq) {
    std::lock_guard<std::mutex> lock(mu_);
    if (slot < 0 || static_cast<std::size_t>(slot) >= slots_.size()) return;
    if (slots_[slot].pending.erase(seq) != 0) --outstanding_;
  }

  // Matches a reply to its request; on kDeliver and kGone the request no longer awaits a reply.
  // *others (when given) receives the number of requests of all slots that still await one.
  Match Finish(std::uint16_t slot, std::uint16_t seq, std::uint8_t type,
               std::shared_ptr<Owner>* owner, std::size_t* others = nullptr) {
    std::lock_guard<std::mutex> lock(mu_);
    if (others != nullptr) *others = outstanding_;
    if (closed_ || slot >= slots_.size()) return Match::kUnknown;
    Slot& s = slots_[slot];
    auto it = s.pending.find(seq);
    if (it == s.pending.end() || it->second.type != type) return Match::kUnknown;
    const bool same = s.live && it->second.incarnation == s.incarnation;
    s.pending.erase(it);
    --outstanding_;
    if (others != nullptr) *others = outstanding_;
    if (!same) return Match::kGone;
    *owner = s.owner.lock();
    return *owner ? Match::kDeliver : Match::kGone;
  }

  // Looks at the request awaiting a reply under these words without taking it. kDeliver (and
  // *owner) while its connection is live: it still awaits its reply. kGone when its connection
  // has gone: the request is forgotten, as if its reply had come and been dropped. kUnknown
  // when no request with these words awaits a reply.
  Match Check(std::uint16_t slot, std::uint16_t seq, std::shared_ptr<Owner>* owner) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || slot >= slots_.size()) return Match::kUnknown;
    Slot& s = slots_[slot];
    auto it = s.pending.find(seq);
    if (it == s.pending.end()) return Match::kUnknown;
    if (s.live && it->second.incarnation == s.incarnation) {
      *owner = s.owner.lock();
      if (*owner) return Match::kDeliver;
    }
    s.pending.erase(it);
    --outstanding_;
    return Match::kGone;
  }

  // Refuses every later Attach, Begin and Finish; returns the connections that were live.
  std::vector<std::shared_ptr<Owner>> Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    std::vector<std::shared_ptr<Owner>> owners;
    for (Slot& s : slots_) {
      if (auto o = s.owner.lock()) owners.push_back(std::move(o));
    }
    return owners;
  }

  std::size_t live() const {
    std::lock_guard<std::mutex> lock(mu_);
    return live_;
  }
  std::size_t outstanding() const {
    std::lock_guard<std::mutex> lock(mu_);
    return outstanding_;
  }

 private:
  struct Pending {
    std::uint64_t incarnation;
    std::uint8_t type;
  };
  struct Slot {
    bool live = false;
    std::weak_ptr<Owner> owner;
    std::uint64_t incarnation = 0;
    std::uint16_t next_seq = 0;
    std::unordered_map<std::uint16_t, Pending> pending;
  };

  mutable std::mutex mu_;
  std::vector<Slot> slots_;
  std::size_t next_slot_ = 0;
  std::uint64_t next_incarnation_ = 1;
  std::size_t live_ = 0;
  std::size_t outstanding_ = 0;
  bool closed_ = false;
};

}  // namespace kiv::net

#endif  // KIV_TRANSPORT_ROUTE_TABLE_H_
