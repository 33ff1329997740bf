/*
 * Opens one GTK window around a WebKitGTK view, answers the page's requests from embedded assets,
 * and carries calls between page script and native functions. A page call arrives as a JSON string
 * in received, runs on a detached thread, and returns through settle, which posts script to the
 * main loop to resolve or reject the page's promise. Events and window requests from LiveContext
 * take the same route through post. Shell is the state these parts share: callbacks and queued
 * closures hold it by shared_ptr, and its alive flag turns late work into nothing. Run fixes the
 * order: set up, load, loop, shut down, then release.
 */
#include "platform/window/window.h"

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace tovlen::window {

namespace {

constexpr std::string_view kScheme = "tovlen";
// The closing slash matters to the prefix tests in decide and received: without it, a host that
// merely begins with "app" would match as well.
constexpr std::string_view kOrigin = "tovlen://app/";

// Defines window.api and window.tovlen before any page script runs. "@METHODS@" becomes the
// JSON array of the bound methods' names.
constexpr std::string_view kRuntime = R"js((() => {
  if (window.tovlen) {
    return;
  }
  const pending = new Map();
  const subscribers = new Map();
  let next = 1;
  const call = (method, args) =>
    new Promise((resolve, reject) => {
      const id = next++;
      pending.set(id, {resolve, reject});
      try {
        window.webkit.messageHandlers.tovlen.postMessage(JSON.stringify({id, method, args}));
      } catch (err) {
        pending.delete(id);
        reject(err);
      }
    });
  const api = {};
  for (const name of @METHODS@) {
    api[name] = (...args) => call(name, args);
  }
  const tovlen = {
    on(name, callback) {
      let set = subscribers.get(name);
      if (!set) {
        set = new Set();
        subscribers.set(name, set);
      }
      const entry = {callback};
      set.add(entry);
      return () => {
        set.delete(entry);
      };
    },
    _settle(id, ok, value) {
      const p = pending.get(id);
      if (!p) {
        return;
      }
      pending.delete(id);
      if (ok) {
        p.resolve(value);
      } else {
        p.reject(new Error(value));
      }
    },
    _emit(name, arg) {
      const set = subscribers.get(name);
      if (!set) {
        return;
      }
      for (const entry of [...set]) {
        try {
          entry.callback(arg);
        } catch (err) {
          setTimeout(() => {
            throw err;
          });
        }
      }
    },
  };
  // Configurable, so that a page script may declare its own global `const api = window.api`.
  Object.defineProperty(window, 'api', {value: Object.freeze(api), configurable: true});
  Object.defineProperty(window, 'tovlen', {value: Object.freeze(tovlen), configurable: true});
})();
)js";

// A prefix longer than s gives false, because substr stops at the end of s and the shorter text
// then compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Runs `fn` on the main loop. Safe from any thread.
void post(std::function<void()> fn) {
  // GLib passes a callback one pointer, so the closure moves to the heap and the destroy notifier
  // at the end of this call deletes it. Closures posted one after another run in that order, since
  // they share one priority.
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Removing the source after one run makes the closure run once and triggers its deletion.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// A JSON text checked and written anew, so only a well-formed value is ever put into script.
Result<std::string> cleanJson(const std::string& text) {
  auto tree = json::Parse(text);
  if (!tree) {
    return Fail("window: bad json value");
  }
  return json::Write(*tree);
}

// Failure to launch is swallowed: the error is cleared and the caller is told nothing.
void openInBrowser(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    g_clear_error(&error);
  }
}

// The links that decide passes on to the desktop. The match is case-sensitive and by prefix, so
// "file:" and "javascript:" links give false and are just dropped.
bool webLink(std::string_view uri) {
  return startsWith(uri, "https://") || startsWith(uri, "http://") || startsWith(uri, "mailto:");
}

// Everything the main loop touches. Fields other than the constant ones are used on the main
// thread only.
struct Shell {
  // Moved in by Run before the callbacks are connected. Run empties its callbacks at the end, so a
  // thread must take its own copy of a function before it starts.
  Options options;
  GMainLoop* loop = nullptr;
  // GTK owns the window and the window owns the view. These are plain pointers, which Run sets to
  // null after destroying the window.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // True from just before the first page load until the shutdown callback has returned. Closures
  // that were posted earlier but run later test it before touching the widgets.
  bool alive = false;

  // Runs script in the page's own world, where window.tovlen is defined. There is no completion
  // callback, so a script error goes unreported here. Call it on the main thread; other threads go
  // through post.
  void eval(const std::string& script) {
    if (!alive || view == nullptr) {
      return;
    }
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
};

// Holds a share of Shell, so a context kept after Run has returned still points at a live object;
// its closures then find alive false or never run.
class LiveContext : public Context {
 public:
  explicit LiveContext(std::shared_ptr<Shell> shell) : shell_(std::move(shell)) {}

  void Emit(std::string_view name, std::string json) override {
    // Checked on the caller's thread, before anything is queued. Text that does not parse drops
    // the event silently. Emit("tick", "1") becomes window.tovlen._emit("tick",1).
    auto value = cleanJson(json);
    if (!value) {
      return;
    }
    std::string script = "window.tovlen._emit(";
    // The name is written as a quoted, escaped string, so quotes or backslashes in it cannot end
    // the argument early.
    json::AppendString(script, name);
    script += ",";
    script += *value;
    script += ")";
    post([shell = shell_, script = std::move(script)] { shell->eval(script); });
  }

  void Open(std::string_view url) override {
    // The url is copied into the closure because the caller's view may be gone by the time the
    // main loop runs it.
    post([shell = shell_, url = std::string(url)] {
      if (shell->alive) {
        openInBrowser(url);
      }
    });
  }

  void Show() override {
    post([shell = shell_] {
      if (!shell->alive) {
        return;
      }
      gtk_window_deiconify(GTK_WINDOW(shell->window));
      gtk_widget_show(shell->window);
      gtk_window_present(GTK_WINDOW(shell->window));
    });
  }

  void Quit() override {
    // Posted rather than called directly, which also covers a Quit from the start-up thread before
    // the loop runs: the closure waits in the queue and ends the loop once it is going.
    post([shell = shell_] {
      if (shell->alive) {
        g_main_loop_quit(shell->loop);
      }
    });
  }

 private:
  std::shared_ptr<Shell> shell_;
};

// --- the scheme ---

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& shell = *static_cast<std::shared_ptr<Shell>*>(data);
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  while (startsWith(path, "/")) {
    path.remove_prefix(1);
  }
  if (path.empty()) {
    path = "index.html";
  }
  for (const Asset& asset : shell->options.Assets) {
    if (asset.Path != path) {
      continue;
    }
    // The assets live as long as the program, so the stream may borrow them.
    GInputStream* stream = g_memory_input_stream_new_from_data(
        asset.Data.data(), static_cast<gssize>(asset.Data.size()), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset.Data.size()));
    // MimeType gives a view, while the C calls below need text ending in a null byte.
    std::string type(MimeType(path));
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    // The page's own fetch() sees headers only when they are given as such.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // The response takes ownership of the headers here, so they are not released below, unlike the
    // response and the stream.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    return;
  }
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// --- navigation ---

gboolean decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && startsWith(uri, kOrigin)) {
    return FALSE;
  }
  // Only the program's pages are shown; a link the user follows goes to the browser instead.
  if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      webLink(uri)) {
    openInBrowser(uri);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// --- the binding ---

void settle(const std::shared_ptr<Shell>& shell, double id, const Result<std::string>& result) {
  std::string script = "window.tovlen._settle(" + json::Number(id);
  // Empty text means a method without a result. It must be caught before cleanJson, since empty
  // text is not JSON and would turn a success into a rejection. For id 3 the script is
  // _settle(3,true,undefined).
  if (result && result->empty()) {
    script += ",true,undefined)";
  } else if (result) {
    auto value = cleanJson(*result);
    // A method that succeeds but answers malformed JSON rejects the promise with the parse
    // failure's text.
    if (value) {
      script += ",true," + *value + ")";
    } else {
      script += ",false,";
      json::AppendString(script, value.error().text());
      script += ")";
    }
  } else {
    script += ",false,";
    json::AppendString(script, result.error().text());
    script += ")";
  }
  post([shell, script = std::move(script)] { shell->eval(script); });
}

// The signal's user data. The closure owns it and deletes it when the content manager goes, which
// releases this share of Shell.
struct Binding {
  std::shared_ptr<Shell> shell;
};

// Runs on the main thread for each posted message. It checks the sender and the message's shape,
// looks the method up, and hands the work to a thread so that a slow method does not freeze the
// window.
void received(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer data) {
  auto* binding = static_cast<Binding*>(data);
  const auto& shell = binding->shell;
  // Only the program's own pages may call in; navigation elsewhere is refused anyway.
  const char* page = webkit_web_view_get_uri(shell->view);
  if (page == nullptr || !startsWith(page, kOrigin)) {
    return;
  }
  JSCValue* value = webkit_javascript_result_get_js_value(message);
  if (!jsc_value_is_string(value)) {
    return;
  }
  char* text = jsc_value_to_string(value);
  auto call = json::Parse(text);
  g_free(text);
  if (!call || !call->is_object()) {
    return;
  }
  const json::Tree* id = json::Find(*call, "id");
  const json::Tree* method = json::Find(*call, "method");
  const json::Tree* args = json::Find(*call, "args");
  // Without a numeric id there is no promise to answer, so a malformed message is dropped. An
  // unknown method name does have an id and is rejected through settle below.
  if (id == nullptr || !id->is_number() || method == nullptr || !method->is_string()) {
    return;
  }
  double n = id->get<double>();
  auto it = shell->options.Bind.find(method->get<std::string>());
  if (it == shell->options.Bind.end()) {
    settle(shell, n, Fail("window: no method " + method->get<std::string>()));
    return;
  }
  // Missing or non-array args become an empty list, so a bound method can count on getting an
  // array.
  json::Tree list = (args != nullptr && args->is_array()) ? *args : json::Tree::array();
  // The thread owns copies of the function and the arguments, so Run may clear Bind while it
  // works. Calls run side by side and may finish in another order than they began; the id pairs
  // each answer with its promise. An exception leaving fn would end the process, so failures must
  // come back as a Result.
  std::thread([shell, n, fn = it->second, list = std::move(list)] {
    settle(shell, n, fn(list));
  }).detach();
}

// --- the menu ---

struct Action {
  std::shared_ptr<Shell> shell;
  MenuItem::Role act;
  std::function<void()> click;
};

void activate(GtkMenuItem*, gpointer data) {
  auto* action = static_cast<Action*>(data);
  const auto& shell = action->shell;
  const char* command = nullptr;
  // None and Quit return from inside the switch; the editing roles pick a command name for the
  // call at the end. A new role needs a case here, or that call would get a null command.
  switch (action->act) {
    case MenuItem::Role::None:
      if (action->click) {
        // The thread gets its own copy of the callback and may outlive the menu. An item with
        // neither role nor callback does nothing.
        std::thread(action->click).detach();
      }
      return;
    case MenuItem::Role::Quit:
      // Called directly, without post, because menu signals already arrive on the main thread.
      g_main_loop_quit(shell->loop);
      return;
    case MenuItem::Role::Undo:
      command = WEBKIT_EDITING_COMMAND_UNDO;
      break;
    case MenuItem::Role::Redo:
      command = WEBKIT_EDITING_COMMAND_REDO;
      break;
    case MenuItem::Role::Cut:
      command = WEBKIT_EDITING_COMMAND_CUT;
      break;
    case MenuItem::Role::Copy:
      command = WEBKIT_EDITING_COMMAND_COPY;
      break;
    case MenuItem::Role::Paste:
      command = WEBKIT_EDITING_COMMAND_PASTE;
      break;
    case MenuItem::Role::Delete:
      command = "Delete";
      break;
    case MenuItem::Role::SelectAll:
      command = WEBKIT_EDITING_COMMAND_SELECT_ALL;
      break;
  }
  webkit_web_view_execute_editing_command(shell->view, command);
}

// Builds one entry, calling itself for children, so menus may nest to any depth. An entry with
// children returns early: its own Act, Click and Key are not used.
GtkWidget* buildItem(const std::shared_ptr<Shell>& shell, const MenuItem& item,
                     GtkAccelGroup* accel) {
  GtkWidget* widget = gtk_menu_item_new_with_label(item.Label.c_str());
  if (!item.Items.empty()) {
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accel);
    for (const MenuItem& child : item.Items) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), buildItem(shell, child, accel));
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), menu);
    return widget;
  }
  // Freed by the notifier below when the signal handler goes away with the widget.
  auto* action = new Action{shell, item.Act, item.Click};
  g_signal_connect_data(
      widget, "activate", G_CALLBACK(activate), action,
      [](gpointer data, GClosure*) { delete static_cast<Action*>(data); }, GConnectFlags(0));
  if (!item.Key.empty()) {
    guint key = 0;
    GdkModifierType mods = GdkModifierType(0);
    gtk_accelerator_parse(item.Key.c_str(), &key, &mods);
    // A key text GTK cannot parse leaves key at 0, and the item is then made without an
    // accelerator.
    if (key != 0) {
      gtk_widget_add_accelerator(widget, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
    }
  }
  return widget;
}

gboolean quitOnSignal(gpointer data) {
  g_main_loop_quit(static_cast<GMainLoop*>(data));
  // The source must stay installed, because Run removes it by its id after the loop has ended.
  return G_SOURCE_CONTINUE;
}

// Fills the slot in kRuntime with the bound names, in the map's sorted order: with "save" and
// "open" bound, the loop reads for (const name of ["open","save"]). The names are fixed from then
// on, so a later change to Bind would not reach window.api.
std::string runtimeScript(const Options& options) {
  json::Tree names = json::Tree::array();
  for (const auto& [name, fn] : options.Bind) {
    names.push_back(name);
  }
  std::string script(kRuntime);
  constexpr std::string_view kSlot = "@METHODS@";
  // kRuntime must contain the slot: if find came back empty-handed, replace would throw. Just the
  // first occurrence is filled.
  script.replace(script.find(kSlot), kSlot.size(), json::Write(names));
  return script;
}

// Click stays empty, since activate looks at it just for items without a role.
MenuItem roleItem(std::string label, std::string key, MenuItem::Role act) {
  MenuItem item;
  item.Label = std::move(label);
  item.Key = std::move(key);
  item.Act = act;
  return item;
}

}  // namespace

// The returned view points at static text and stays valid. Matching is case-sensitive, so "A.PNG"
// falls through to the binary default.
std::string_view MimeType(std::string_view path) {
  struct Type {
    std::string_view ext;
    std::string_view mime;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const Type& t : kTypes) {
    // The size test comes first because the subtraction would wrap for a path shorter than the
    // extension. Comparing the whole ending, dot included, keeps ".js" from matching "a.json" and
    // ".woff" from matching "a.woff2", so the table's order is free.
    if (path.size() >= t.ext.size() && path.substr(path.size() - t.ext.size()) == t.ext) {
      return t.mime;
    }
  }
  return "application/octet-stream";
}

MenuItem AppMenu(std::string_view name) {
  MenuItem menu;
  menu.Label = std::string(name);
  menu.Items.push_back(roleItem("Quit", "<Primary>q", MenuItem::Role::Quit));
  return menu;
}

MenuItem EditMenu() {
  using R = MenuItem::Role;
  MenuItem menu;
  menu.Label = "Edit";
  menu.Items = {
      roleItem("Undo", "<Primary>z", R::Undo),
      roleItem("Redo", "<Primary><Shift>z", R::Redo),
      roleItem("Cut", "<Primary>x", R::Cut),
      roleItem("Copy", "<Primary>c", R::Copy),
      roleItem("Paste", "<Primary>v", R::Paste),
      // No accelerator: a bare Delete key belongs to the page's text fields.
      roleItem("Delete", "", R::Delete),
      roleItem("Select All", "<Primary>a", R::SelectAll),
  };
  return menu;
}

// Picks the locale, gathers candidate names in order of preference, then turns them into tags
// without repeats. With LANGUAGE "de_AT:de" and LANG "de_AT.UTF-8", the candidates are de_AT, de
// and de_AT.UTF-8, and the answer is "de-AT", "de".
std::vector<std::string> PreferredLanguages() {
  auto env = [](const char* name) -> std::string_view {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string_view() : std::string_view(v);
  };
  // The first non-empty variable decides; one set to empty text counts as unset.
  std::string_view locale = env("LC_ALL");
  if (locale.empty()) {
    locale = env("LC_MESSAGES");
  }
  if (locale.empty()) {
    locale = env("LANG");
  }
  // As gettext does: LANGUAGE counts only while the locale is not the C locale.
  bool plain = locale.empty() || locale == "C" || locale == "POSIX" || startsWith(locale, "C.");
  std::vector<std::string_view> names;
  std::string_view language = env("LANGUAGE");
  if (!plain && !language.empty()) {
    while (!language.empty()) {
      size_t colon = language.find(':');
      names.push_back(language.substr(0, colon));
      // With no colon left, the rest becomes empty and the loop ends. A doubled colon yields an
      // empty name, which is skipped further down.
      language = colon == std::string_view::npos ? std::string_view() : language.substr(colon + 1);
    }
  }
  if (!plain) {
    // The locale itself comes last, as the fallback after the LANGUAGE list.
    names.push_back(locale);
  }
  std::vector<std::string> tags;
  for (std::string_view name : names) {
    // Cuts the encoding and the modifier: "ca_ES@valencia" becomes "ca_ES", and the loop below
    // makes it "ca-ES".
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX") {
      continue;
    }
    std::string tag(name);
    for (char& c : tag) {
      if (c == '_') {
        c = '-';
      }
    }
    bool seen = false;
    for (const auto& t : tags) {
      seen = seen || t == tag;
    }
    if (!seen) {
      tags.push_back(std::move(tag));
    }
  }
  return tags;
}

// Must be called on the thread that is to own GTK, and blocks until the loop ends. The no-display
// failure is returned before anything is created.
Result<void> Run(Options options) {
  if (!gtk_init_check(nullptr, nullptr)) {
    return Fail("window: no display");
  }
  auto shell = std::make_shared<Shell>();
  shell->options = std::move(options);
  const Options& opt = shell->options;

  WebKitWebContext* web = webkit_web_context_get_default();
  // The default web context keeps this share of Shell beyond the end of Run, which is why the
  // callbacks are cleared by hand at the end instead of being left to Shell's destructor.
  webkit_web_context_register_uri_scheme(
      web, std::string(kScheme).c_str(), serve, new std::shared_ptr<Shell>(shell),
      [](gpointer data) { delete static_cast<std::shared_ptr<Shell>*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  // Treats the scheme as secure, as with https, and the next call lets cross-origin rules apply to
  // it, so pages can use features and requests that a plain custom scheme is denied.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kScheme).c_str());
  std::vector<std::string> languages = PreferredLanguages();
  if (!languages.empty()) {
    std::vector<const char*> list;
    for (const auto& l : languages) {
      list.push_back(l.c_str());
    }
    // WebKit reads the list up to a null pointer. The entries borrow from languages, which
    // outlives the call. With no preference found, the call is skipped and WebKit keeps its
    // default.
    list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(web, list.data());
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string runtime = runtimeScript(opt);
  // Injected at document start, so window.api exists before the page's scripts, and into the top
  // frame alone, so embedded frames do not get it.
  WebKitUserScript* script =
      webkit_user_script_new(runtime.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  auto* binding = new Binding{shell};
  // Connected before the handler name is registered, so no message can arrive while nobody
  // listens.
  g_signal_connect_data(
      content, "script-message-received::tovlen", G_CALLBACK(received), binding,
      [](gpointer data, GClosure*) { delete static_cast<Binding*>(data); }, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler(content, "tovlen");

  shell->loop = g_main_loop_new(nullptr, FALSE);
  shell->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(shell->window);
  gtk_window_set_title(win, opt.Title.c_str());
  gtk_window_set_default_size(win, opt.Width, opt.Height);
  gtk_window_set_resizable(win, TRUE);
  GdkGeometry geometry{};
  geometry.min_width = opt.MinWidth;
  geometry.min_height = opt.MinHeight;
  gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);

  // Both properties can be set only at construction, hence g_object_new. The view takes its own
  // reference to the content manager, and the local one is dropped next.
  shell->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web,
                                             "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_signal_connect(shell->view, "decide-policy", G_CALLBACK(decide), nullptr);
  // Answering TRUE suppresses WebKit's own context menu.
  g_signal_connect(shell->view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  // A null answer means no second view is made for script that asks for a new window.
  g_signal_connect(shell->view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  if (!opt.Menu.empty()) {
    GtkAccelGroup* accel = gtk_accel_group_new();
    gtk_window_add_accel_group(win, accel);
    GtkWidget* bar = gtk_menu_bar_new();
    for (const MenuItem& item : opt.Menu) {
      gtk_menu_shell_append(GTK_MENU_SHELL(bar), buildItem(shell, item, accel));
    }
    // The window holds its own reference to the accelerator group by now.
    g_object_unref(accel);
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  }
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(shell->view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(shell->window), box);
  // TRUE stops GTK from destroying the window at once. It must survive until the shutdown callback
  // has run, and Run destroys it below.
  g_signal_connect(shell->window, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer loop) -> gboolean {
                     g_main_loop_quit(static_cast<GMainLoop*>(loop));
                     return TRUE;
                   }),
                   shell->loop);
  guint term = g_unix_signal_add(SIGTERM, quitOnSignal, shell->loop);
  guint interrupt = g_unix_signal_add(SIGINT, quitOnSignal, shell->loop);

  // Set before the loop starts and before the start-up thread exists, so that closures posted by
  // that thread find the window usable.
  shell->alive = true;
  auto ctx = std::make_shared<LiveContext>(shell);
  if (opt.Lock != nullptr && opt.OnSecondInstance) {
    opt.Lock->Listen(opt.OnSecondInstance);
  }
  webkit_web_view_load_uri(shell->view, (std::string(kOrigin) + "index.html").c_str());
  gtk_widget_show_all(shell->window);
  if (opt.OnStartup) {
    // The thread owns copies of the callback and the context, so it may go on running after Run
    // has cleared the options or returned.
    std::thread([fn = opt.OnStartup, ctx] { fn(ctx); }).detach();
  }

  g_main_loop_run(shell->loop);

  if (opt.OnShutdown) {
    // Runs on this thread and holds up the exit until it returns. What it sends through the
    // context is just queued, and is drained below with alive already false, so it has no effect.
    opt.OnShutdown(ctx);
  }
  if (opt.Lock != nullptr) {
    // Stops later launches from reaching the callback before it is cleared.
    opt.Lock->Listen(nullptr);
  }
  shell->alive = false;
  // The bound methods and callbacks may hold what holds the context; let them go. Calls still
  // running keep their own copies.
  shell->options.Bind.clear();
  shell->options.Menu.clear();
  shell->options.OnStartup = nullptr;
  shell->options.OnShutdown = nullptr;
  shell->options.OnSecondInstance = nullptr;
  // Removed before the loop is released, because both sources carry a bare pointer to it.
  g_source_remove(term);
  g_source_remove(interrupt);
  // Destroying the window takes the menu widgets with it, and so frees their Action objects and
  // the callbacks these copied.
  gtk_widget_destroy(shell->window);
  shell->window = nullptr;
  shell->view = nullptr;
  // Runs what is still queued without waiting for more. With alive false the posted closures do
  // nothing, but running them frees them and the shares of Shell they hold.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  g_main_loop_unref(shell->loop);
  shell->loop = nullptr;
  return {};
}

}  // namespace tovlen::window
