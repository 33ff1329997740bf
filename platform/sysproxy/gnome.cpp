#include <gio/gio.h>

#include <string>
#include <string_view>

#include "platform/sysproxy/sysproxy.h"

namespace tovlen::sysproxy {
namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using Settings = std::unique_ptr<GSettings, Unref>;

class GnomeBackend final : public Backend {
 public:
  Result<void> Set(std::string_view host, int port) override {
    const std::string h(host);
    auto settings = open();
    if (!settings) {
      return std::unexpected(settings.error());
    }
    GSettings* root = settings->get();
    // Hosts and ports first, the mode last: whoever watches the mode sees complete values.
    bool ok = true;
    for (const char* child : {"http", "https", "socks"}) {
      Settings sub(g_settings_get_child(root, child));
      ok = ok && g_settings_set_string(sub.get(), "host", h.c_str()) &&
           g_settings_set_int(sub.get(), "port", port);
    }
    ok = ok && g_settings_set_string(root, "mode", "manual");
    return finish(ok);
  }

  Result<void> Off() override {
    auto settings = open();
    if (!settings) {
      return std::unexpected(settings.error());
    }
    return finish(g_settings_set_string(settings->get(), "mode", "none"));
  }

 private:
  static Result<Settings> open() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        source ? g_settings_schema_source_lookup(source, kSchema, TRUE) : nullptr;
    if (schema == nullptr) {
      return Fail("sysproxy: no gnome proxy settings schema");
    }
    g_settings_schema_unref(schema);
    Settings settings(g_settings_new(kSchema));
    // Without a real backend GLib falls back to one in memory: every write "succeeds" and
    // reaches no other program, so the desktop's proxy would not change at all.
    gpointer backend = nullptr;
    g_object_get(settings.get(), "backend", &backend, nullptr);
    const bool memory = backend != nullptr &&
                        std::string_view(G_OBJECT_TYPE_NAME(backend)) == "GMemorySettingsBackend";
    if (backend != nullptr) {
      g_object_unref(backend);
    }
    if (memory) {
      return Fail("sysproxy: no settings backend keeps the proxy settings");
    }
    return settings;
  }

  static Result<void> finish(bool ok) {
    // Writes go out asynchronously; wait until they reached the backend's storage.
    g_settings_sync();
    if (!ok) {
      return Fail("sysproxy: proxy settings are not writable");
    }
    return {};
  }
};

class Unavailable final : public Backend {
 public:
  explicit Unavailable(Error why) : why_(std::move(why)) {}
  Result<void> Set(std::string_view, int) override { return std::unexpected(why_); }
  Result<void> Off() override { return std::unexpected(why_); }

 private:
  Error why_;
};

}  // namespace

Result<std::shared_ptr<Backend>> Gnome() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, kSchema, TRUE) : nullptr;
  if (schema == nullptr) {
    return Fail("sysproxy: no gnome proxy settings schema");
  }
  g_settings_schema_unref(schema);
  return std::make_shared<GnomeBackend>();
}

std::shared_ptr<Backend> Default() {
  auto gnome = Gnome();
  if (gnome) {
    return *gnome;
  }
  return std::make_shared<Unavailable>(gnome.error());
}

}  // namespace tovlen::sysproxy
