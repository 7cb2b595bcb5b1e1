#include "platform/linux/gtk_shell.hpp"

#include <array>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "app/application.hpp"
#include "core/assets/assets.hpp"
#include "core/shell/page_recovery.hpp"
#include "core/shell/page_zoom.hpp"
#include "core/shell/window_policy.hpp"
#include "platform/application_shell.hpp"
#include "platform/linux/contacts_consent_gtk.hpp"
#include "platform/linux/context_menu.hpp"
#include "platform/linux/glib_ptr.hpp"
#include "platform/linux/gtk_shell_services.hpp"

// The icon resources compiled into this library (glib-compile-resources --manual-register).
extern "C" void parlivo_icons_register_resource();

namespace parlivo::gtk {

namespace {

constexpr const char* kApplicationId = "app.parlivo.Parlivo";
constexpr const char* kIconResourcePath = "/app/parlivo/Parlivo/icons";
constexpr const char* kIconName = "parlivo";
/// The page's own background, shown behind it until it has drawn itself.
constexpr GdkRGBA kPageBackground = {0xf4 / 255.0F, 0xf4 / 255.0F, 0xf2 / 255.0F, 1.0F};
/// Tells the page which system it runs on, before its script runs (the Mac tells nothing).
constexpr const char* kPlatformScript = "window.parlivoPlatform = 'linux';";

using script_reply_ptr = ref_ptr<WebKitScriptMessageReply, webkit_script_message_reply_ref,
                                 webkit_script_message_reply_unref>;
using application_info_ptr =
    ref_ptr<WebKitApplicationInfo, webkit_application_info_ref, webkit_application_info_unref>;
using user_script_ptr = ref_ptr<WebKitUserScript, webkit_user_script_ref, webkit_user_script_unref>;

/// A reply to the page waiting to be handed to WebKit on the main thread.
struct PendingReply {
  script_reply_ptr reply;
  g_object_ptr<JSCContext> context;
  std::string text;
};

gboolean deliver_reply(gpointer data) {
  const auto* pending = static_cast<PendingReply*>(data);
  const auto value = g_object_ptr<JSCValue>::adopt(
      jsc_value_new_string(pending->context.get(), pending->text.c_str()));
  webkit_script_message_reply_return_value(pending->reply.get(), value.get());
  return G_SOURCE_REMOVE;
}

void reply_now(WebKitScriptMessageReply* reply, JSCValue* message, const std::string& text) {
  PendingReply pending{script_reply_ptr::share(reply),
                       g_object_ptr<JSCContext>::share(jsc_value_get_context(message)), text};
  deliver_reply(&pending);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto resource = shell::is_app_uri(uri)
                      ? assets::fetch_resource(webkit_uri_scheme_request_get_path(request))
                      : std::nullopt;
  if (!resource) {
    const g_error_ptr error(g_error_new(
        WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST, "Introuvable : %s", uri));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  auto* bytes_owner = new std::string(std::move(resource->bytes));
  const auto bytes = g_bytes_ptr::adopt(g_bytes_new_with_free_func(
      bytes_owner->data(), bytes_owner->size(),
      [](gpointer owner) { delete static_cast<std::string*>(owner); }, bytes_owner));
  const auto stream =
      g_object_ptr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  const auto length = static_cast<gint64>(g_bytes_get_size(bytes.get()));
  const auto response = g_object_ptr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), resource->mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              shell::kContentSecurityPolicy.data());
  // The response takes ownership of the headers.
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

/// The folder that keeps the page's local storage between launches, under the user's data
/// folder (XDG_DATA_HOME when set).
std::string user_data_folder(const char* name) {
  const g_string_ptr path(g_build_filename(g_get_user_data_dir(), "parlivo", name, nullptr));
  return path.get();
}

/// A native event waiting to be handed to the page on the main thread.
struct PendingPageEvent {
  WebKitWebView** web_view;  // the shell's weak pointer to its webview
  std::string script;
};

gboolean deliver_page_event(gpointer data) {
  const auto* pending = static_cast<PendingPageEvent*>(data);
  WebKitWebView* view = *pending->web_view;
  // Only the application's own page hears the application's events.
  const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  if (uri != nullptr && shell::is_app_uri(uri)) {
    webkit_web_view_evaluate_javascript(view, pending->script.c_str(), -1, nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
  return G_SOURCE_REMOVE;
}

class ApplicationShell {
 public:
  explicit ApplicationShell(ShellOptions options)
      : options_(std::move(options)),
        gtk_application_(g_object_ptr<GtkApplication>::adopt(
            gtk_application_new(kApplicationId, G_APPLICATION_NON_UNIQUE))),
        application_([this](std::string_view name,
                            const commands::Json& payload) { send_page_event(name, payload); },
                     contacts::gtk_contacts_consent_prompt()) {
    g_signal_connect(gtk_application_.get(), "activate",
                     G_CALLBACK(+[](GApplication*, gpointer self) {
                       static_cast<ApplicationShell*>(self)->present_main_window();
                     }),
                     this);
  }

  ApplicationShell(const ApplicationShell&) = delete;
  ApplicationShell& operator=(const ApplicationShell&) = delete;

  // The members then go in reverse order: the window's bridge and services, then the
  // application, which cancels every export and waits for the running one while the options
  // that see its events are still there.
  ~ApplicationShell() {
    if (show_timeout_ != 0) g_source_remove(show_timeout_);
    if (web_view_ != nullptr) {
      g_object_remove_weak_pointer(G_OBJECT(web_view_), reinterpret_cast<gpointer*>(&web_view_));
    }
  }

  int run() { return g_application_run(G_APPLICATION(gtk_application_.get()), 0, nullptr); }

 private:
  void prepare_web_context() {
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, shell::kAppScheme.data(), serve_asset, nullptr,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Secure so the page gets a secure context; CORS-enabled because its module script and
    // style sheet are loaded with crossorigin.
    webkit_security_manager_register_uri_scheme_as_secure(security, shell::kAppScheme.data());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, shell::kAppScheme.data());
    if (options_.automation) {
      webkit_web_context_set_automation_allowed(context, true);
      g_signal_connect(
          context, "automation-started",
          G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
            static_cast<ApplicationShell*>(self)->attach_automation(session);
          }),
          this);
    }
  }

  void attach_automation(WebKitAutomationSession* session) {
    const auto info = application_info_ptr::adopt(webkit_application_info_new());
    webkit_application_info_set_name(info.get(), shell::kApplicationName.data());
    webkit_application_info_set_version(info.get(), PARLIVO_VERSION_MAJOR, PARLIVO_VERSION_MINOR,
                                        PARLIVO_VERSION_PATCH);
    webkit_automation_session_set_application_info(session, info.get());
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                       auto* shell = static_cast<ApplicationShell*>(self);
                       shell->present_main_window();
                       return shell->web_view_;
                     }),
                     this);
  }

  void install_icon() {
    parlivo_icons_register_resource();
    GtkIconTheme* theme = gtk_icon_theme_get_for_display(gdk_display_get_default());
    gtk_icon_theme_add_resource_path(theme, kIconResourcePath);
    gtk_window_set_default_icon_name(kIconName);
  }

  void present_main_window() {
    if (window_ != nullptr) {
      gtk_window_present(window_);
      return;
    }
    prepare_web_context();
    install_icon();

    window_ = GTK_WINDOW(gtk_application_window_new(gtk_application_.get()));
    gtk_window_set_title(window_, shell::kApplicationName.data());
    gtk_window_set_default_size(window_, shell::kInitialWindowWidth, shell::kInitialWindowHeight);
    gtk_window_set_resizable(window_, true);

    services_ = options_.make_services ? options_.make_services(window_)
                                       : std::make_unique<GtkShellServices>(window_);
    bridge_ = std::make_unique<shell::Bridge>(application_.dispatcher(), *services_,
                                              std::string(shell::kMainWindowLabel));

    web_view_ = create_web_view();
    // Events may still be queued when the window goes: they then find no view.
    g_object_add_weak_pointer(G_OBJECT(web_view_), reinterpret_cast<gpointer*>(&web_view_));
    gtk_widget_set_size_request(GTK_WIDGET(web_view_), shell::kMinimumWindowWidth,
                                shell::kMinimumWindowHeight);
    gtk_window_set_child(window_, GTK_WIDGET(web_view_));
    // A close request for the page (window.close(), or a WebDriver session closing its window)
    // closes the window, which ends the application as closing it by hand does.
    g_signal_connect_swapped(web_view_, "close", G_CALLBACK(gtk_window_close), window_);
    install_zoom_shortcuts();
    install_window_shortcuts();
    if (options_.on_web_view_created) options_.on_web_view_created(web_view_);
    show_window_once_page_loaded();
    webkit_web_view_load_uri(web_view_, shell::kAppRootUri.data());
  }

  /// The window appears with its first screen drawn, rather than blank while the page loads:
  /// it is shown once the page has loaded (its script has drawn the screen by then), or after
  /// a while in any case.
  void show_window_once_page_loaded() {
    page_loaded_handler_ =
        g_signal_connect(web_view_, "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                           if (event == WEBKIT_LOAD_FINISHED)
                             static_cast<ApplicationShell*>(self)->show_window();
                         }),
                         this);
    show_timeout_ = g_timeout_add(
        static_cast<guint>(shell::kLongestWaitForPage.count()),
        +[](gpointer self) -> gboolean {
          auto* shell = static_cast<ApplicationShell*>(self);
          shell->show_timeout_ = 0;
          shell->show_window();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void show_window() {
    if (page_loaded_handler_ != 0) {
      g_signal_handler_disconnect(web_view_, page_loaded_handler_);
      page_loaded_handler_ = 0;
    }
    if (show_timeout_ != 0) {
      g_source_remove(show_timeout_);
      show_timeout_ = 0;
    }
    gtk_window_present(window_);
  }

  /// Ctrl+Q quits and Ctrl+W closes the window, as Cmd+Q and Cmd+W do on the Mac. With a single
  /// window both end the application, the way the window's close button does, so that an
  /// export under way is cancelled and cleaned up alike.
  void install_window_shortcuts() {
    struct WindowAction {
      const char* name;
      std::array<const char*, 2> accelerators;  // null-terminated
    };
    static constexpr WindowAction kWindowActions[] = {
        {"quit", {"<Control>q", nullptr}},
        {"close", {"<Control>w", nullptr}},
    };
    for (const auto& window_action : kWindowActions) {
      const auto action =
          g_object_ptr<GSimpleAction>::adopt(g_simple_action_new(window_action.name, nullptr));
      g_signal_connect_swapped(action.get(), "activate", G_CALLBACK(gtk_window_close), window_);
      g_action_map_add_action(G_ACTION_MAP(window_), G_ACTION(action.get()));
      const std::string detailed = std::string("win.") + window_action.name;
      gtk_application_set_accels_for_action(gtk_application_.get(), detailed.c_str(),
                                            window_action.accelerators.data());
    }
  }

  /// Ctrl+plus, Ctrl+minus and Ctrl+0 zoom the page as the Mac's View menu does with the
  /// Command key, so that a reader who needs larger text gets it.
  void install_zoom_shortcuts() {
    struct ZoomAction {
      const char* name;
      std::array<const char*, 4> accelerators;  // null-terminated
    };
    static constexpr ZoomAction kZoomActions[] = {
        {"zoom-in", {"<Control>plus", "<Control>equal", "<Control>KP_Add", nullptr}},
        {"zoom-out", {"<Control>minus", "<Control>KP_Subtract", nullptr, nullptr}},
        {"zoom-actual-size", {"<Control>0", "<Control>KP_0", nullptr, nullptr}},
    };
    for (const auto& zoom : kZoomActions) {
      const auto action =
          g_object_ptr<GSimpleAction>::adopt(g_simple_action_new(zoom.name, nullptr));
      g_signal_connect(
          action.get(), "activate",
          G_CALLBACK(+[](GSimpleAction* activated, GVariant*, gpointer self) {
            static_cast<ApplicationShell*>(self)->zoom_page(g_action_get_name(G_ACTION(activated)));
          }),
          this);
      g_action_map_add_action(G_ACTION_MAP(window_), G_ACTION(action.get()));
      const std::string detailed = std::string("win.") + zoom.name;
      gtk_application_set_accels_for_action(gtk_application_.get(), detailed.c_str(),
                                            zoom.accelerators.data());
    }
  }

  void zoom_page(std::string_view action) {
    if (web_view_ == nullptr) return;
    const auto step = action == "zoom-in"    ? shell::PageZoomStep::in
                      : action == "zoom-out" ? shell::PageZoomStep::out
                                             : shell::PageZoomStep::actual_size;
    webkit_web_view_set_zoom_level(
        web_view_, shell::next_page_zoom(webkit_web_view_get_zoom_level(web_view_), step));
  }

  WebKitWebView* create_web_view() {
    network_session_ = g_object_ptr<WebKitNetworkSession>::adopt(webkit_network_session_new(
        user_data_folder("website-data").c_str(), user_data_folder("cache").c_str()));

    content_manager_ =
        g_object_ptr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content_manager_.get(), shell::kMessageHandlerName.data(), nullptr);
    const auto platform_script = user_script_ptr::adopt(
        webkit_user_script_new(kPlatformScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content_manager_.get(), platform_script.get());
    const std::string message_signal =
        std::string("script-message-with-reply-received::") + shell::kMessageHandlerName.data();
    g_signal_connect(content_manager_.get(), message_signal.c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                       static_cast<ApplicationShell*>(self)->answer(message, reply);
                       return true;
                     }),
                     this);

    const auto settings = g_object_ptr<WebKitSettings>::adopt(webkit_settings_new());
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), false);
    webkit_settings_set_enable_developer_extras(settings.get(), false);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), false);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_get_default(), "network-session",
        network_session_.get(), "user-content-manager", content_manager_.get(), "settings",
        settings.get(), "is-controlled-by-automation", options_.automation, nullptr));
    webkit_web_view_set_background_color(view, &kPageBackground);
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult*,
                                    gpointer) -> gboolean {
                       // Returning true shows no menu at all.
                       return keep_text_editing_items(menu);
                     }),
                     nullptr);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                    gpointer self) {
                       static_cast<ApplicationShell*>(self)->recover_page(view, reason);
                     }),
                     this);
    return view;
  }

  /// A page whose process died (a crash, or memory exhausted) leaves the window blank: it is
  /// loaded afresh, unless it keeps dying, when loading it again would only loop.
  void recover_page(WebKitWebView* view, WebKitWebProcessTerminationReason reason) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    if (!page_recovery_.allow_reload()) {
      std::fprintf(stderr, "%s\n", shell::kPageGivenUpMessage.data());
      return;
    }
    webkit_web_view_load_uri(view, shell::kAppRootUri.data());
  }

  /// Only the application's own page may be shown: links, redirects and frames that lead
  /// elsewhere are refused, and so is every new window.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // A reload (F5, Ctrl+R, a script) would drop the page's state and the replies it waits
        // for, an export's among them; there is no history to go back or forward in.
        const WebKitNavigationType navigation =
            webkit_navigation_action_get_navigation_type(action);
        const bool leaves_page = navigation == WEBKIT_NAVIGATION_TYPE_RELOAD ||
                                 navigation == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD;
        if (!leaves_page && uri != nullptr && shell::is_app_uri(uri)) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return true;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return true;
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
        return false;
    }
    return false;
  }

  void answer(JSCValue* message, WebKitScriptMessageReply* reply) {
    // The bridge serves the application's own page only; anything else that reached the
    // handler gets a refusal and runs nothing.
    const char* page_uri = webkit_web_view_get_uri(web_view_);
    if (page_uri == nullptr || !shell::is_app_uri(page_uri)) {
      reply_now(reply, message,
                shell::encode_reply(std::unexpected(commands::Json(shell::kUnknownPageRefusal))));
      return;
    }
    if (!jsc_value_is_string(message)) {
      reply_now(
          reply, message,
          shell::encode_reply(std::unexpected(commands::Json(shell::kUnreadableMessageRefusal))));
      return;
    }
    const g_string_ptr text(jsc_value_to_string(message));
    // Task and export commands answer from their own thread: the reply travels back to the
    // main context, where WebKit may be touched, and keeps the WebKit reply alive until then.
    // It is queued rather than run by whichever thread gets hold of the context, so that it
    // never runs off the main thread (once the main loop has stopped, it is simply dropped) and
    // always comes after the events its export queued before it.
    auto* pending =
        new PendingReply{script_reply_ptr::share(reply),
                         g_object_ptr<JSCContext>::share(jsc_value_get_context(message)),
                         {}};
    bridge_->handle_message(text.get(), [pending](std::string reply_text) {
      pending->text = std::move(reply_text);
      const auto release = [](gpointer data) { delete static_cast<PendingReply*>(data); };
      if (g_main_context_is_owner(nullptr)) {
        deliver_reply(pending);
        release(pending);
        return;
      }
      g_idle_add_full(G_PRIORITY_DEFAULT, deliver_reply, pending, release);
    });
  }

  /// Called from the export thread: the script runs later on the main thread, queued behind
  /// what that thread already has to do, so an export's events reach the page before its reply
  /// (queued the same way, afterwards). It never runs on the calling thread, even once the main
  /// loop has stopped.
  void send_page_event(std::string_view name, const commands::Json& payload) {
    if (options_.on_page_event) options_.on_page_event(name, payload);
    g_idle_add_full(G_PRIORITY_DEFAULT, deliver_page_event,
                    new PendingPageEvent{&web_view_, shell::page_event_script(name, payload)},
                    [](gpointer data) { delete static_cast<PendingPageEvent*>(data); });
  }

  ShellOptions options_;
  g_object_ptr<GtkApplication> gtk_application_;
  Application application_;
  std::unique_ptr<shell::ShellServices> services_;
  std::unique_ptr<shell::Bridge> bridge_;
  g_object_ptr<WebKitNetworkSession> network_session_;
  g_object_ptr<WebKitUserContentManager> content_manager_;
  GtkWindow* window_ = nullptr;        // owned by the application
  gulong page_loaded_handler_ = 0;     // until the window is first shown
  guint show_timeout_ = 0;             // likewise
  WebKitWebView* web_view_ = nullptr;  // owned by the window
  shell::PageRecoveryBudget page_recovery_;
};

}  // namespace

int run_application(ShellOptions options) {
  if (!gtk_init_check()) {
    std::fputs("Impossible de lancer Parlivo : aucun affichage graphique n’est disponible.\n",
               stderr);
    return 1;
  }
  ApplicationShell shell(std::move(options));
  return shell.run();
}

}  // namespace parlivo::gtk

namespace parlivo {

int run_application_shell() {
  return gtk::run_application();
}

}  // namespace parlivo
