#pragma once

// What the parts of the engine share: the type registries, the outbound interface, the
// connection tracker and the log.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "platform/error/error.h"
#include "platform/json/json.h"
#include "platform/net/address.h"
#include "platform/primary_engine/members.h"
#include "platform/primary_engine/options.h"

namespace tovlen::primary_engine {

class Log;
class Cache;
class Tracker;
class Context;

// The group picks a connection went through, so that a group can close the connections of a
// member it leaves.
using Path = std::vector<std::pair<const void*, std::string>>;

class Outbound {
 public:
  virtual ~Outbound() = default;
  // Connects to `to` through this outbound, on the calling coroutine's executor.
  virtual asio::awaitable<Result<asio::ip::tcp::socket>> Dial(net::Destination to, Path& path) = 0;
  // Whether UDP datagrams may go through this outbound (only direct sends them).
  virtual bool CarriesUdp(Path&) { return false; }
  // Links group members and starts background work; `loop` is where that work runs.
  virtual Result<void> Start(asio::any_io_executor) { return {}; }
};

// What an outbound may use while it is being made and while it runs.
struct Env {
  Log* log = nullptr;
  Cache* cache = nullptr;  // nullptr without a cache file
  Tracker* tracker = nullptr;
  Context* context = nullptr;
  // Finds another outbound by tag (for groups); nullptr when there is none.
  std::function<Outbound*(const std::string&)> find;
};

struct InboundType {
  // Reads the members after "type" into options.
  std::function<void(Members&, InboundOptions&)> parse;
};

struct OutboundType {
  std::function<void(Members&, OutboundOptions&)> parse;
  std::function<Result<std::unique_ptr<Outbound>>(const OutboundOptions&, Env&)> create;
};

struct Registries {
  std::map<std::string, InboundType, std::less<>> inbounds;
  std::map<std::string, OutboundType, std::less<>> outbounds;
};

// The built-in types.
void RegisterMixed(Registries&);
void RegisterDirect(Registries&);
void RegisterBlock(Registries&);
void RegisterSocks(Registries&);
void RegisterGroups(Registries&);  // selector and urltest

// Open connections, so that Close and group changes can end them.
class Tracker {
 public:
  struct Conn {
    asio::any_io_executor executor;
    asio::ip::tcp::socket* client = nullptr;
    asio::ip::tcp::socket* upstream = nullptr;
    Path path;
    bool alive = true;  // touched only on `executor`
  };

  std::uint64_t Add(std::shared_ptr<Conn> conn);
  void Remove(std::uint64_t id);
  // Closes, each on its own executor, the connections whose path has (group, member).
  void CloseThrough(const void* group, const std::string& member);
  std::size_t size() const;

 private:
  static void CloseOn(const std::shared_ptr<Conn>& conn);

  mutable std::mutex mu_;  // guards conns_ and next_
  std::unordered_map<std::uint64_t, std::shared_ptr<Conn>> conns_;
  std::uint64_t next_ = 1;
};

}  // namespace tovlen::primary_engine
