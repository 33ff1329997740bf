#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "platform/window/window.h"

namespace tovlen::window {

namespace {

constexpr size_t kMaxMessage = 64 * 1024;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// A folder only this user can enter: an existing one that is ours and closed to others, or one
// made so.
bool privateFolder(const std::string& path, bool make) {
  if (make && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return false;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return false;
  }
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

Result<std::string> runtimeFolder(std::string_view id) {
  std::string runtime = env("XDG_RUNTIME_DIR");
  if (!runtime.empty() && privateFolder(runtime, false)) {
    return runtime;
  }
  std::string tmp = env("TMPDIR");
  if (tmp.empty()) {
    tmp = "/tmp";
  }
  std::string folder =
      (std::filesystem::path(tmp) / (std::string(id) + "-" + std::to_string(::getuid())))
          .lexically_normal()
          .string();
  if (!privateFolder(folder, true)) {
    return Fail("window: no private runtime folder");
  }
  return folder;
}

Result<sockaddr_un> address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    return Fail("window: lock path too long");
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

bool sameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void setTimeout(int fd, int option, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv));
}

std::string encode(const Launch& launch) {
  json::Tree args = json::Tree::array();
  for (const auto& a : launch.Args) {
    args.push_back(a);
  }
  json::Tree doc = json::Tree::object();
  doc["args"] = std::move(args);
  doc["cwd"] = launch.Cwd;
  return json::Write(doc);
}

// Tells the instance that holds the lock about this launch and waits for its word that it heard.
Result<void> handOver(const std::string& socket, const Launch& launch) {
  auto addr = address(socket);
  if (!addr) {
    return std::unexpected(addr.error());
  }
  // The holder binds its socket right after it takes the lock; give it a moment to do so.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return Fail("window: no socket");
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
      ::close(fd);
      if (errno == ENOENT || errno == ECONNREFUSED) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      return Fail("window: cannot reach the running instance");
    }
    setTimeout(fd, SO_RCVTIMEO, std::chrono::seconds(5));
    setTimeout(fd, SO_SNDTIMEO, std::chrono::seconds(5));
    bool ok = sameUser(fd) && writeAll(fd, encode(launch)) && ::shutdown(fd, SHUT_WR) == 0;
    char reply = 0;
    ok = ok && ::recv(fd, &reply, 1, 0) == 1;
    ::close(fd);
    if (!ok) {
      return Fail("window: the running instance did not answer");
    }
    return {};
  }
  return Fail("window: cannot reach the running instance");
}

}  // namespace

struct SingleInstance::Impl {
  int lockFd = -1;
  int listenFd = -1;
  std::string socket;
  std::thread listener;
  std::mutex mu;  // guards handler
  std::function<void(const Launch&)> handler;

  void serve() {
    for (;;) {
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) {
          continue;
        }
        return;  // the listening socket was shut down
      }
      if (!sameUser(fd)) {
        ::close(fd);
        continue;
      }
      setTimeout(fd, SO_RCVTIMEO, std::chrono::seconds(2));
      std::string message;
      char buf[4096];
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) {
          continue;
        }
        if (n <= 0 || message.size() + static_cast<size_t>(n) > kMaxMessage) {
          break;
        }
        message.append(buf, static_cast<size_t>(n));
      }
      Launch launch;
      if (auto doc = json::Parse(message); doc && doc->is_object()) {
        json::Reader(*doc).Texts("args", launch.Args).Text("cwd", launch.Cwd);
      }
      std::function<void(const Launch&)> fn;
      {
        std::lock_guard lock(mu);
        fn = handler;
      }
      if (fn) {
        fn(launch);
      }
      writeAll(fd, "1");
      ::close(fd);
    }
  }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SingleInstance::~SingleInstance() {
  ::shutdown(impl_->listenFd, SHUT_RDWR);
  if (impl_->listener.joinable()) {
    impl_->listener.join();
  }
  ::unlink(impl_->socket.c_str());
  ::close(impl_->listenFd);
  ::close(impl_->lockFd);  // releases the lock
}

void SingleInstance::Listen(std::function<void(const Launch&)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::Take(std::string_view id,
                                                             const Launch& launch) {
  if (id.empty() || id.find('/') != std::string_view::npos || id.starts_with(".")) {
    return Fail("window: bad instance name");
  }
  auto folder = runtimeFolder(id);
  if (!folder) {
    return std::unexpected(folder.error());
  }
  std::string base = *folder + "/" + std::string(id);
  std::string socket = base + ".sock";
  auto addr = address(socket);
  if (!addr) {
    return std::unexpected(addr.error());
  }
  int lockFd = ::open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) {
    return Fail("window: cannot open the lock file");
  }
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lockFd);
    if (errno != EWOULDBLOCK) {
      return Fail("window: cannot take the lock");
    }
    auto handed = handOver(socket, launch);
    if (!handed) {
      return std::unexpected(Error::With(HeldElsewhere{}, handed.error().text()));
    }
    return std::unique_ptr<SingleInstance>();
  }
  // We hold the lock, so a socket left behind belongs to an instance that has ended.
  ::unlink(socket.c_str());
  int listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd < 0 ||
      ::bind(listenFd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0 ||
      ::listen(listenFd, 8) != 0) {
    if (listenFd >= 0) {
      ::close(listenFd);
    }
    ::close(lockFd);
    return Fail("window: cannot listen on the lock socket");
  }
  auto impl = std::make_unique<Impl>();
  impl->lockFd = lockFd;
  impl->listenFd = listenFd;
  impl->socket = socket;
  Impl* raw = impl.get();
  impl->listener = std::thread([raw] { raw->serve(); });
  return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
}

}  // namespace tovlen::window
