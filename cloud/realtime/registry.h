// Every live realtime connection of the process and the business room each one has joined.
// Thread-safe: sessions run on their own strands, pushes arrive from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velmor::cloud::realtime {

// What the registry needs from a connection. Both calls may come from any thread.
class connection : public std::enable_shared_from_this<connection> {
 public:
  virtual ~connection() = default;
  // Queues one text frame (shared between every receiver of a broadcast).
  virtual void deliver(std::shared_ptr<const std::string> frame) = 0;
  // Ends the connection without a Socket.IO DISCONNECT, so that clients reconnect later.
  virtual void go_away() = 0;
  // Takes the connection out of its room with a Socket.IO DISCONNECT: its token no longer holds.
  virtual void expel() = 0;
};

class registry {
 public:
  // False once the registry is shut down: the caller must refuse the connection.
  bool add(const std::shared_ptr<connection>& c);
  void remove(connection* c);
  // A connection is in at most one room; joining another leaves the first. `family` is the
  // token family it joined with.
  void join(connection* c, const std::string& business_id, const std::string& family = {});
  void leave(connection* c);
  // Hands the frame to every connection in the room; answers how many received it.
  std::size_t publish(const std::string& business_id,
                      const std::shared_ptr<const std::string>& frame);
  // Expels every connection that joined with a token of this family; answers how many.
  std::size_t expel_family(const std::string& family);
  // Refuses new connections and sends every current one away.
  void shutdown();

  std::size_t size() const;
  // Every room with at least one connection in it.
  [[nodiscard]] std::vector<std::string> rooms() const;

 private:
  struct entry {
    std::weak_ptr<connection> self;
    std::string room;  // empty: in no room
    std::string family;
  };
  void leave_locked(connection* c, entry& e);

  mutable std::mutex mu_;
  bool closed_ = false;
  std::unordered_map<connection*, entry> connections_;
  std::unordered_map<std::string, std::unordered_set<connection*>> rooms_;
};

}  // namespace velmor::cloud::realtime
