/*
 * Keeps two maps in step under one mutex: each connection with its room, and each room with its
 * members. Connections are held weakly, so a session must call remove before it is destroyed or
 * its raw pointer would stay behind as a key. Calls that reach connections collect strong
 * references under the lock and use them after releasing it.
 */
#include "cloud/realtime/registry.h"

namespace velmor::cloud::realtime {

bool registry::add(const std::shared_ptr<connection>& c) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  connections_.emplace(c.get(), entry{c, {}});
  return true;
}

void registry::remove(connection* c) {
  std::lock_guard lock(mu_);
  auto it = connections_.find(c);
  if (it == connections_.end()) return;
  leave_locked(c, it->second);
  connections_.erase(it);
}

void registry::join(connection* c, const std::string& business_id, const std::string& family) {
  std::lock_guard lock(mu_);
  auto it = connections_.find(c);
  if (it == connections_.end()) return;  // already gone
  it->second.family = family;
  if (it->second.room == business_id) return;
  leave_locked(c, it->second);
  it->second.room = business_id;
  rooms_[business_id].insert(c);
}

void registry::leave(connection* c) {
  std::lock_guard lock(mu_);
  auto it = connections_.find(c);
  if (it != connections_.end()) leave_locked(c, it->second);
}

// The caller must hold mu_. Dropping a room with its last member keeps rooms() to occupied ones; a
// connection in no room is left untouched.
void registry::leave_locked(connection* c, entry& e) {
  if (e.room.empty()) return;
  auto room = rooms_.find(e.room);
  if (room != rooms_.end()) {
    room->second.erase(c);
    if (room->second.empty()) rooms_.erase(room);
  }
  e.room.clear();
  e.family.clear();
}

std::size_t registry::expel_family(const std::string& family) {
  std::vector<std::shared_ptr<connection>> expelled;
  {
    std::lock_guard lock(mu_);
    for (auto& [c, e] : connections_) {
      if (e.room.empty() || e.family != family) continue;
      if (auto s = e.self.lock()) expelled.push_back(std::move(s));
      // Leaves here rather than waiting for the session's strand to run expel, so a later publish
      // no longer finds this socket. Only rooms_ loses elements, so the loop over connections_
      // stays valid.
      leave_locked(c, e);
    }
  }
  for (auto& c : expelled) c->expel();
  return expelled.size();
}

std::size_t registry::publish(const std::string& business_id,
                              const std::shared_ptr<const std::string>& frame) {
  std::vector<std::shared_ptr<connection>> receivers;
  {
    std::lock_guard lock(mu_);
    auto room = rooms_.find(business_id);
    if (room == rooms_.end()) return 0;
    receivers.reserve(room->second.size());
    for (connection* c : room->second) {
      // at() finds an entry for every member, because remove leaves the room before erasing the
      // connection.
      if (auto s = connections_.at(c).self.lock()) receivers.push_back(std::move(s));
    }
  }
  // Delivery only posts to each connection's strand; done outside the lock all the same.
  for (auto& c : receivers) c->deliver(frame);
  return receivers.size();
}

void registry::shutdown() {
  std::vector<std::shared_ptr<connection>> all;
  {
    std::lock_guard lock(mu_);
    // Set under the same lock as the collection below, so a racing connection is either collected
    // or refused by add.
    closed_ = true;
    for (auto& [_, e] : connections_) {
      if (auto s = e.self.lock()) all.push_back(std::move(s));
    }
  }
  for (auto& c : all) c->go_away();
}

std::size_t registry::size() const {
  std::lock_guard lock(mu_);
  return connections_.size();
}

std::vector<std::string> registry::rooms() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  names.reserve(rooms_.size());
  for (const auto& [name, _] : rooms_) names.push_back(name);
  return names;
}

}  // namespace velmor::cloud::realtime
