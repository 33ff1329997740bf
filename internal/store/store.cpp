#include "internal/store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include <openssl/rand.h>

#include "platform/json/json.h"

namespace tovlen::store {
namespace {

constexpr char kFile[] = "state.json";

void randomBytes(unsigned char* out, std::size_t n) {
  // The system's random source does not fail on Linux once the kernel pool is seeded; a
  // failure here would mean identifiers that are not secret, so it is not survivable.
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    std::abort();
  }
}

std::string hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

Error osError(std::string_view what, const std::filesystem::path& path, int err) {
  return Error("store: " + std::string(what) + " " + path.string() + ": " + std::strerror(err));
}

// Writes `data` to `path`, creating it with mode 0600 or truncating it.
Result<void> writeFile(const std::filesystem::path& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(osError("cannot write", path, errno));
  }
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int err = errno;
      ::close(fd);
      return std::unexpected(osError("cannot write", path, err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    return std::unexpected(osError("cannot write", path, errno));
  }
  return {};
}

// The whole content of `path`; none when it cannot be read for any reason.
std::optional<std::string> readFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) {
      break;
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      ::close(fd);
      return std::nullopt;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Makes `folder` and its missing parents with mode 0700; folders that exist keep their mode.
Result<void> makeFolders(const std::filesystem::path& folder) {
  std::filesystem::path path;
  for (const auto& part : folder) {
    path /= part;
    if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
      continue;
    }
    return std::unexpected(osError("cannot make", path, errno));
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail("store: " + folder.string() + " is not a folder");
  }
  return {};
}

}  // namespace

std::string Encode(const State& s) {
  return json::ObjectWriter()
      .Text("deviceId", s.DeviceID)
      .Text("deviceSecret", s.DeviceSecret)
      .OptText("token", s.Token)
      .OptTexts("entries", s.Entries)
      .OptText("preferred", s.Preferred)
      .OptText("country", s.Country)
      .OptFlag("proxyOn", s.ProxyOn)
      .OptFlag("agreed", s.Agreed)
      .Done();
}

Result<void> Decode(std::string_view text, State& s) {
  return json::DecodeRecord(text, [&](json::Reader& in) {
    in.Text("deviceId", s.DeviceID)
        .Text("deviceSecret", s.DeviceSecret)
        .Text("token", s.Token)
        .Texts("entries", s.Entries)
        .Text("preferred", s.Preferred)
        .Text("country", s.Country)
        .Flag("proxyOn", s.ProxyOn)
        .Flag("agreed", s.Agreed);
  });
}

Result<std::unique_ptr<Store>> Store::Open(const std::filesystem::path& folder) {
  if (auto made = makeFolders(folder); !made) {
    return std::unexpected(made.error());
  }
  std::unique_ptr<Store> store(new Store(folder / kFile));
  if (auto text = readFile(store->path_)) {
    // Only a well-formed document is taken; what it cannot fill stays empty.
    State read;
    (void)Decode(*text, read);
    store->state_ = std::move(read);
  }
  if (!store->state_.DeviceID.empty() && !store->state_.DeviceSecret.empty()) {
    return store;
  }
  store->state_.DeviceID = uuid();
  store->state_.DeviceSecret = secret(32);
  if (auto saved = store->save(); !saved) {
    return std::unexpected(saved.error());
  }
  return store;
}

State Store::Get() const {
  std::lock_guard lock(mu_);
  return state_;
}

void Store::Update(const std::function<void(State&)>& change) {
  std::lock_guard lock(mu_);
  change(state_);
  (void)save();
}

Result<void> Store::save() {
  const std::string text = Encode(state_);
  auto tmp = path_;
  tmp += ".tmp";
  if (auto written = writeFile(tmp, text); !written) {
    return written;
  }
  if (std::rename(tmp.c_str(), path_.c_str()) != 0) {
    return std::unexpected(osError("cannot replace", path_, errno));
  }
  return {};
}

std::string uuid() {
  std::array<unsigned char, 16> b{};
  randomBytes(b.data(), b.size());
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  std::string h = hex(b.data(), b.size());
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

std::string secret(std::size_t n) {
  std::string bytes(n, '\0');
  randomBytes(reinterpret_cast<unsigned char*>(bytes.data()), n);
  return hex(reinterpret_cast<const unsigned char*>(bytes.data()), n);
}

}  // namespace tovlen::store
