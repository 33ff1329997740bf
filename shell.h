#pragma once

// The desktop shell's own steps: the update check and its version compare, Dock pinning, and the
// application menu.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window/window.h"

namespace tovlen {

class Window;

namespace shell {

// The name of the operating system the program is built for: "darwin", "windows" or "linux".
std::string_view platform();

// Whether version `a` is later than `b`: the first three "."-separated parts compared as signed
// whole numbers (anything else counts 0, out-of-range values clamp).
bool later(std::string_view a, std::string_view b);

// Whether `link` begins with one of the two download prefixes.
bool ours(std::string_view link);
bool ours(std::string_view link, std::string_view prefix1, std::string_view prefix2);

// Where the update check looks.
struct Manifests {
  std::string urls[2];
  std::string prefixes[2];
  // The running platform's name, which picks the manifest's link.
  std::string platform;
  // GETs one URL; an error when no answer arrived. Status and body of the answer otherwise.
  struct Answer {
    int status = 0;
    std::string body{};
  };
  std::function<Result<Answer>(const std::string& url)> get;
};

// The deployment's manifests and prefixes, each URL asked by a new HTTPS client with an 8 s
// time-out and no proxy.
Manifests deployed();

// The download link of a version later than `version`, or empty text. The second manifest is
// asked only when the first gave no answer at all.
std::string newer(std::string_view version);
std::string newer(std::string_view version, const Manifests& manifests);

// Appends the application's bundle to the Dock's pinned applications ("defaults", then
// "killall Dock"); false at the first failure and when the program runs outside a bundle.
bool pinToDock();

// The application menu: the application menu with Quit, the Edit menu, and "Bridge" with
// "Lower the bridge" (Ctrl+K, Connect) and "Raise the bridge" (Ctrl+D, Disconnect).
std::vector<window::MenuItem> appMenu(std::shared_ptr<Window> window);

}  // namespace shell
}  // namespace tovlen
