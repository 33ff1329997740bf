#include "shell.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>

#include "deploy/values.h"
#include "internal/secure/pin.h"
#include "platform/json/json.h"
#include "window.h"

extern char** environ;

namespace tovlen::shell {

namespace {

// One part of a version: a whole signed decimal number, clamped to 64 bits; anything else 0.
std::int64_t part(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) {
    return 0;
  }
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return 0;
    }
  }
  std::int64_t value = 0;
  // from_chars takes the sign itself; "+" it does not, so read the digits after it.
  std::string_view signedText = negative ? text : digits;
  auto [end, ec] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return negative ? std::numeric_limits<std::int64_t>::min()
                    : std::numeric_limits<std::int64_t>::max();
  }
  return value;
}

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) {
      return parts;
    }
    text.remove_prefix(dot + 1);
  }
}

struct Manifest {
  std::string Version, Mac, Windows;
};

// The first JSON value of `body` read as a manifest; what follows that value is not looked at.
Result<Manifest> decodeManifest(std::string_view body) {
  auto tree = json::ParseFirst(body);
  if (!tree) {
    return Fail("shell: manifest is not json");
  }
  if (!tree->is_object() && !tree->is_null()) {
    return Fail("shell: manifest is not an object");
  }
  Manifest m;
  auto done = json::Reader(*tree)
                  .Text("version", m.Version)
                  .Text("mac", m.Mac)
                  .Text("windows", m.Windows)
                  .Done();
  if (!done) {
    return std::unexpected(done.error());
  }
  return m;
}

// The folder of `path`, cleaned lexically the way a path's parent is named.
std::filesystem::path dir(const std::filesystem::path& path) {
  std::string clean = path.lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') {
    clean.pop_back();
  }
  std::filesystem::path parent = std::filesystem::path(clean).parent_path();
  if (parent.empty()) {
    return ".";
  }
  return parent;
}

std::string escapeXml(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Runs `argv` found through PATH, with no input and its output discarded; true when it started
// and ended with status 0.
bool runQuiet(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid = 0;
  int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return false;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::string_view platform() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

bool later(std::string_view a, std::string_view b) {
  auto pa = split(a);
  auto pb = split(b);
  for (size_t i = 0; i < 3; ++i) {
    std::int64_t x = i < pa.size() ? part(pa[i]) : 0;
    std::int64_t y = i < pb.size() ? part(pb[i]) : 0;
    if (x != y) {
      return x > y;
    }
  }
  return false;
}

bool ours(std::string_view link, std::string_view prefix1, std::string_view prefix2) {
  return link.starts_with(prefix1) || link.starts_with(prefix2);
}

bool ours(std::string_view link) {
  return ours(link, deploy::kDownload1, deploy::kDownload2);
}

// A manifest is a few short members; a longer body is cut there.
constexpr std::size_t kManifestCap = 64 * 1024;

Manifests deployed() {
  Manifests m;
  m.urls[0] = deploy::kManifest1;
  m.urls[1] = deploy::kManifest2;
  m.prefixes[0] = deploy::kDownload1;
  m.prefixes[1] = deploy::kDownload2;
  m.platform = platform();
  m.get = [](const std::string& url) -> Result<Manifests::Answer> {
    auto client = secure::Client(std::chrono::seconds(8));
    // An answer ends the search once it has come, so only its first JSON value is read, and
    // a body that breaks off still counts as that answer.
    auto response = client->Do(secure::Request{
        .url = url,
        .max_body = kManifestCap,
        .enough = [](int, std::string_view body) { return json::FirstValueSettled(body); },
        .keep_partial = true});
    if (!response) {
      return std::unexpected(response.error());
    }
    return Manifests::Answer{response->status, std::move(response->body)};
  };
  return m;
}

std::string newer(std::string_view version) {
  return newer(version, deployed());
}

std::string newer(std::string_view version, const Manifests& manifests) {
  for (const std::string& url : manifests.urls) {
    auto answer = manifests.get(url);
    if (!answer) {
      continue;
    }
    // An answer of any kind ends the search; only a good one offers a link.
    auto m = decodeManifest(answer->body);
    if (!m || answer->status != 200 || !later(m->Version, version)) {
      return "";
    }
    std::string link;
    if (manifests.platform == "darwin") {
      link = m->Mac;
    } else if (manifests.platform == "windows") {
      link = m->Windows;
    }
    if (!ours(link, manifests.prefixes[0], manifests.prefixes[1])) {
      return "";
    }
    return link;
  }
  return "";
}

bool pinToDock() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) {
    return false;
  }
  if (exe.is_relative()) {
    exe = std::filesystem::current_path(ec) / exe;
  }
  std::filesystem::path bundle = dir(dir(dir(exe)));
  std::string path = bundle.string();
  if (!path.ends_with(".app")) {
    return false;
  }
  std::string tile =
      "<dict><key>tile-data</key><dict><key>file-data</key><dict><key>_CFURLString</key><string>" +
      escapeXml(path) +
      "</string><key>_CFURLStringType</key><integer>0</integer></dict></dict></dict>";
  if (!runQuiet({"defaults", "write", "com.apple.dock", "persistent-apps", "-array-add", tile})) {
    return false;
  }
  return runQuiet({"killall", "Dock"});
}

std::vector<window::MenuItem> appMenu(std::shared_ptr<Window> window) {
  window::MenuItem bridge;
  bridge.Label = "Bridge";
  window::MenuItem lower;
  lower.Label = "Lower the bridge";
  lower.Key = "<Primary>k";
  lower.Click = [window] { window->Connect(); };
  window::MenuItem raise;
  raise.Label = "Raise the bridge";
  raise.Key = "<Primary>d";
  raise.Click = [window] { window->Disconnect(); };
  bridge.Items = {lower, raise};
  return {window::AppMenu(deploy::kProduct), window::EditMenu(), bridge};
}

}  // namespace tovlen::shell
