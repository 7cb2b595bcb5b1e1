// parlivo-e2e: the application window as the end-to-end test drives it. It is the shipped shell
// with test-only additions, none of which exist in `parlivo`:
//   --automation   lets WebKitWebDriver drive the window (the driver passes it);
//   --probe FILE   runs the script FILE in the page once it has loaded; each message the script
//                  posts to `window.webkit.messageHandlers.parlivoProbe` is printed as a line
//                  "probe NS TEXT" (NS: the monotonic clock in nanoseconds), and the message
//                  "quit" closes the window. WebDriver sessions keep no local storage between
//                  launches, so the restart test and the start-up benchmark use probes instead;
//   the folder picker answers PARLIVO_E2E_PICKED_FOLDER (or cancels when it is unset), and each
//   reveal request is appended to the file PARLIVO_E2E_REVEAL_LOG instead of opening a window;
//   PARLIVO_E2E_SLOW_COPY_MS makes an export wait that many milliseconds at each copy it reports,
//   so that a small conversation exports slowly enough to watch its progress and cancel it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <thread>

#include "platform/linux/glib_ptr.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/gtk_shell_services.hpp"

namespace {

class TestShellServices : public parlivo::gtk::GtkShellServices {
 public:
  using GtkShellServices::GtkShellServices;

  void pick_paths(const parlivo::shell::OpenDialogOptions&,
                  std::function<void(std::optional<std::vector<std::string>>)> done) override {
    const char* folder = std::getenv("PARLIVO_E2E_PICKED_FOLDER");
    if (folder == nullptr) return done(std::nullopt);
    done(std::vector<std::string>{folder});
  }

  void reveal_items(std::span<const std::string> paths,
                    std::function<void(std::expected<void, std::string>)> done) override {
    if (const char* log = std::getenv("PARLIVO_E2E_REVEAL_LOG")) {
      std::ofstream out(log, std::ios::app);
      for (const std::string& path : paths) out << path << '\n';
    }
    done({});
  }
};

struct UserScriptTraits {
  static void ref(WebKitUserScript* script) { webkit_user_script_ref(script); }
  static void unref(WebKitUserScript* script) { webkit_user_script_unref(script); }
};
using user_script_ptr = parlivo::gtk::ref_ptr<WebKitUserScript, UserScriptTraits>;

void print_probe_message(WebKitUserContentManager*, JSCValue* message, gpointer view) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const parlivo::gtk::g_string_ptr text(jsc_value_to_string(message));
  std::printf(
      "probe %lld %s\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()),
      text.get());
  std::fflush(stdout);
  if (std::string_view(text.get()) == "quit") {
    gtk_window_close(GTK_WINDOW(gtk_widget_get_root(GTK_WIDGET(view))));
  }
}

void install_probe(WebKitWebView* view, const std::string& source) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  const auto script = user_script_ptr::adopt(
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr));
  webkit_user_content_manager_add_script(content, script.get());
  webkit_user_content_manager_register_script_message_handler(content, "parlivoProbe", nullptr);
  g_signal_connect(content, "script-message-received::parlivoProbe",
                   G_CALLBACK(print_probe_message), view);
}

}  // namespace

int main(int argc, char** argv) {
  parlivo::gtk::ShellOptions options;
  options.make_services = [](GtkWindow* window) {
    return std::make_unique<TestShellServices>(window);
  };
  if (const char* slow = std::getenv("PARLIVO_E2E_SLOW_COPY_MS")) {
    const std::chrono::milliseconds pause(std::strtol(slow, nullptr, 10));
    // Runs on the export thread, which this holds back.
    options.on_page_event = [pause](std::string_view name, const parlivo::Json& payload) {
      if (name == "export-progress" && payload.value("phase", "") == "copying") {
        std::this_thread::sleep_for(pause);
      }
    };
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--automation") {
      options.automation = true;
    } else if (argument == "--probe" && i + 1 < argc) {
      std::ifstream file(argv[++i]);
      std::string source{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
      if (!file) {
        std::cerr << "parlivo-e2e: cannot read the probe script " << argv[i] << "\n";
        return 2;
      }
      options.on_web_view_created = [source](WebKitWebView* view) { install_probe(view, source); };
    }
  }
  return parlivo::gtk::run_application(std::move(options));
}
