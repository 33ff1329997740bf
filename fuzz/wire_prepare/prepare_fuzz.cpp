// Prepare over arbitrary text: it never crashes, and whatever it accepts comes out as a primary
// configuration that reads back with the local-in inbound last, and a bridge configuration that
// is empty or one object.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/wire/config.h"
#include "platform/json/json.h"

namespace {

// Aborts by hand instead of through assert, so the checks also hold in builds with NDEBUG, and the
// fuzzer records the input as a crash.
void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "wire_prepare: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tovlen::json::Tree;
  // These two counters record how often Prepare calls back: the first drawn port is 40001, the
  // second 40002, and the first secret is "s1". The checks below work out the number of draws from
  // them.
  int port = 40000;
  int secrets = 0;
  tovlen::wire::Env env;
  env.Port = 9000;
  env.Cache = "/cfg/cache.db";
  env.FreePort = [&] { return ++port; };
  env.Secret = [&] { return "s" + std::to_string(++secrets); };
  env.Log = "/cfg/wire.log";

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = tovlen::wire::Prepare(text, env);
  if (!got) {
    require(!got.error().text().empty(), "an error without a text");
    // Prepare must settle every reason for refusal before its first draw, so both counters still
    // hold their starting values here.
    require(port == 40000 && secrets == 0, "a failed preparation drew ports or secrets");
    return 0;
  }
  require(got->Probe.Port != 0, "success without a probe");

  auto primary = tovlen::json::Parse(got->Primary);
  require(primary.has_value(), "the primary configuration does not read back");
  // The shape is tested before the lookup, so a primary that is no object, or lacks the member,
  // ends in the "no inbounds" message.
  const Tree* inbounds =
      primary->is_object() && primary->contains("inbounds") ? &(*primary)["inbounds"] : nullptr;
  require(inbounds != nullptr && inbounds->is_array() && !inbounds->empty(), "no inbounds");
  // Compared as a whole object, so an extra, missing or changed member fails as well. The port is
  // the one set in env.Port.
  const Tree localIn = {{"type", "mixed"},
                        {"tag", "local-in"},
                        {"listen", "127.0.0.1"},
                        {"listen_port", 9000},
                        {"set_system_proxy", true}};
  require(inbounds->back() == localIn, "the last inbound is not local-in");

  // Three bridged outbounds, for example, leave port at 40003, so secrets must be 6 and the bridge
  // document must hold three inbounds. An empty bridge text is accepted only when no port was
  // drawn.
  const int bridged = port - 40000;
  require(secrets == 2 * bridged, "not two secrets per port");
  if (got->Bridge.empty()) {
    require(bridged == 0, "ports drawn but nothing bridged");
  } else {
    auto doc = tovlen::json::Parse(got->Bridge);
    require(doc.has_value() && doc->is_object() && doc->size() == 4,
            "the bridge configuration is not one object of four members");
    require((*doc)["inbounds"].size() == static_cast<std::size_t>(bridged),
            "not one link inbound per bridged outbound");
  }
  return 0;
}
