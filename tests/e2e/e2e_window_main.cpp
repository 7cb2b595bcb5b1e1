// parlivo-e2e: the application window as the end-to-end test drives it. It is the shipped shell
// with test-only additions, none of which exist in `parlivo`:
//   --automation   lets WebKitWebDriver drive the window (the driver passes it);
//   --probe FILE   runs the script FILE in the page once it has loaded; each message the script
//                  posts to `window.webkit.messageHandlers.parlivoProbe` is printed as a line
//                  "probe NS TEXT" (NS: the monotonic clock in nanoseconds), and the message
//                  "quit" closes the window. WebDriver sessions keep no local storage between
//                  launches, so the restart test and the start-up benchmark use probes instead;
//   the folder picker answers PARLIVO_E2E_PICKED_FOLDER (or cancels when it is unset), and each
//   reveal request is appended to the file PARLIVO_E2E_REVEAL_LOG instead of opening a window
//   (without it, the desktop's own reveal runs);
//   PARLIVO_E2E_COPY_GATE names a pipe (FIFO) the test writes to: each copy an export reports
//   waits for one byte from it before the page hears of it, so that the test moves a small
//   export on one step at a time, watching its progress and cancelling it whatever the machine's
//   speed. Once the test closes its end, copies no longer wait;
//   PARLIVO_E2E_UNLOCK_GATE names such a pipe for the unlocking of a backup: each derivation
//   waits for one byte from it as it starts, so that the test cancels one while it runs.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string_view>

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
    const char* log = std::getenv("PARLIVO_E2E_REVEAL_LOG");
    if (log == nullptr) return GtkShellServices::reveal_items(paths, std::move(done));
    std::ofstream out(log, std::ios::app);
    for (const std::string& path : paths) out << path << '\n';
    done({});
  }
};

/// The test's hold on an export: pass() waits for one byte of the pipe, or returns at once for
/// good once the test has closed its end (or when the pipe cannot be read).
class CopyGate {
 public:
  explicit CopyGate(std::string path) : path_(std::move(path)) {}
  CopyGate(const CopyGate&) = delete;
  CopyGate& operator=(const CopyGate&) = delete;
  ~CopyGate() {
    if (pipe_ >= 0) ::close(pipe_);
  }

  void pass() {
    if (open_) return;
    if (pipe_ < 0) {
      // Opened without waiting for a writer, then read with waiting: a pipe whose writer has
      // already gone reads as its end instead of holding the export for ever.
      pipe_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (pipe_ < 0 || ::fcntl(pipe_, F_SETFL, 0) != 0) {
        open_ = true;
        return;
      }
    }
    char token = 0;
    ssize_t got = 0;
    do {
      got = ::read(pipe_, &token, 1);
    } while (got < 0 && errno == EINTR);
    if (got != 1) open_ = true;
  }

 private:
  std::string path_;
  int pipe_ = -1;
  bool open_ = false;
};

using user_script_ptr =
    parlivo::gtk::ref_ptr<WebKitUserScript, webkit_user_script_ref, webkit_user_script_unref>;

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
  std::shared_ptr<CopyGate> copy_gate;
  if (const char* gate_path = std::getenv("PARLIVO_E2E_COPY_GATE")) {
    copy_gate = std::make_shared<CopyGate>(gate_path);
  }
  std::shared_ptr<CopyGate> unlock_gate;
  if (const char* gate_path = std::getenv("PARLIVO_E2E_UNLOCK_GATE")) {
    unlock_gate = std::make_shared<CopyGate>(gate_path);
  }
  if (copy_gate || unlock_gate) {
    // Runs on the export thread, or on the unlocking's own, which the gate holds back.
    options.on_page_event = [copy_gate, unlock_gate](std::string_view name,
                                                     const parlivo::commands::Json& payload) {
      if (copy_gate && name == "export-progress" && payload.value("phase", "") == "copying") {
        copy_gate->pass();
      }
      if (unlock_gate && name == "unlock-progress") unlock_gate->pass();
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
