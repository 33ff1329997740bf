#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <memory>
#include <mutex>
#include <optional>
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
using SettingsBackend = std::unique_ptr<GSettingsBackend, Unref>;

struct ContextUnref {
  void operator()(GMainContext* c) const { g_main_context_unref(c); }
};
using Context = std::unique_ptr<GMainContext, ContextUnref>;

// g_settings_new aborts the process on a schema that is not installed: look it up first.
Result<void> haveSchema() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, kSchema, TRUE) : nullptr;
  if (schema == nullptr) {
    return Fail("sysproxy: no gnome proxy settings schema");
  }
  g_settings_schema_unref(schema);
  return {};
}

// Where the writes go. The keyfile backend is not safe across threads: the process's default
// instance reloads its file from the window's main loop whenever the file changes, and a reload
// that overlaps a write from another thread writes stale values back (or reads freed memory).
// With that backend the writes use an instance of their own, whose file watching runs in a
// context only this class iterates, under its lock. Other backends (dconf) take writes from
// any thread and keep the default instance.
class Target {
 public:
  static Result<Target> Open() {
    if (auto schema = haveSchema(); !schema) {
      return std::unexpected(schema.error());
    }
    SettingsBackend fallback(g_settings_backend_get_default());
    const std::string_view type = G_OBJECT_TYPE_NAME(fallback.get());
    // Without a real backend GLib falls back to one in memory: every write "succeeds" and
    // reaches no other program, so the desktop's proxy would not change at all.
    if (type == "GMemorySettingsBackend") {
      return Fail("sysproxy: no settings backend keeps the proxy settings");
    }
    Target target;
    if (type != "GKeyfileSettingsBackend") {
      target.settings_.reset(g_settings_new(kSchema));
      return target;
    }
    target.context_.reset(g_main_context_new());
    g_main_context_push_thread_default(target.context_.get());
    // Same type and default properties as the process's instance, so the same file.
    target.own_.reset(
        static_cast<GSettingsBackend*>(g_object_new(G_OBJECT_TYPE(fallback.get()), nullptr)));
    target.settings_.reset(g_settings_new_with_backend(kSchema, target.own_.get()));
    g_main_context_pop_thread_default(target.context_.get());
    return target;
  }

  Target(Target&&) = default;
  ~Target() {
    settings_.reset();
    own_.reset();
    catchUp();
  }

  // Runs `write` on the settings; the caller holds the lock that owns this target.
  template <typename Write>
  Result<void> Apply(Write write) {
    if (context_) {
      g_main_context_push_thread_default(context_.get());
    }
    // Changes other programs made since the last call are read in before writing over them.
    catchUp();
    const bool ok = write(settings_.get());
    if (context_) {
      catchUp();
      g_main_context_pop_thread_default(context_.get());
    } else {
      // The default backend writes asynchronously; wait until the change reached its storage.
      g_settings_sync();
    }
    if (!ok) {
      return Fail("sysproxy: proxy settings are not writable");
    }
    return {};
  }

 private:
  Target() = default;

  void catchUp() {
    if (context_) {
      while (g_main_context_iteration(context_.get(), FALSE)) {
      }
    }
  }

  Context context_;      // the own instance's context; empty with a thread-safe backend
  SettingsBackend own_;  // the own keyfile instance, or empty
  Settings settings_;
};

class GnomeBackend final : public Backend {
 public:
  Result<void> Set(std::string_view host, int port) override {
    const std::string h(host);
    return apply([&](GSettings* root) {
      // Hosts and ports first, the mode last: whoever watches the mode sees complete values.
      bool ok = true;
      for (const char* child : {"http", "https", "socks"}) {
        Settings sub(g_settings_get_child(root, child));
        ok = ok && g_settings_set_string(sub.get(), "host", h.c_str()) &&
             g_settings_set_int(sub.get(), "port", port);
      }
      return ok && g_settings_set_string(root, "mode", "manual");
    });
  }

  Result<void> Off() override {
    return apply([](GSettings* root) { return g_settings_set_string(root, "mode", "none"); });
  }

 private:
  template <typename Write>
  Result<void> apply(Write write) {
    std::lock_guard lock(mu_);
    if (!target_) {
      auto opened = Target::Open();
      if (!opened) {
        return std::unexpected(opened.error());
      }
      target_.emplace(std::move(*opened));
    }
    return target_->Apply(write);
  }

  std::mutex mu_;                 // guards target_ and every write through it
  std::optional<Target> target_;  // opened at the first call that succeeds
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
  if (auto schema = haveSchema(); !schema) {
    return std::unexpected(schema.error());
  }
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
