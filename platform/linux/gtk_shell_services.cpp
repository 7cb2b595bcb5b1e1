#include "platform/linux/gtk_shell_services.hpp"

#include <gio/gio.h>

#include <unordered_set>
#include <utility>

#include "platform/linux/glib_ptr.hpp"

// GtkFileChooserNative and GtkMessageDialog are the dialogs GTK 4.8 offers; their successors
// (GtkFileDialog, GtkAlertDialog) arrive in 4.10.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace parlivo::gtk {

namespace {

/// A file manager started by D-Bus activation may take a while to answer; giving up early would
/// open its folder a second time through the fallback, so the bus's own default timeout applies.
constexpr int kShowItemsTimeout = -1;

/// One open file chooser and the callback it answers. It lives as long as the chooser's
/// "response" handler: GLib frees it when the chooser is finalized.
struct PendingChooser {
  g_object_ptr<GtkFileChooserNative> chooser;
  std::function<void(GtkFileChooser*, bool accepted)> on_response;
};

void chooser_responded(GtkNativeDialog* dialog, int response, gpointer data) {
  auto* pending = static_cast<PendingChooser*>(data);
  // Dropping our reference here lets the chooser (and with it this record) go once the
  // signal emission that holds its own reference ends.
  const auto chooser = std::move(pending->chooser);
  const auto on_response = std::exchange(pending->on_response, nullptr);
  if (on_response) on_response(GTK_FILE_CHOOSER(dialog), response == GTK_RESPONSE_ACCEPT);
}

void run_chooser(GtkWindow* parent, const std::string& title, GtkFileChooserAction action,
                 std::function<void(GtkFileChooser*)> configure,
                 std::function<void(GtkFileChooser*, bool accepted)> on_response) {
  auto chooser = g_object_ptr<GtkFileChooserNative>::adopt(
      gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser.get()), true);
  configure(GTK_FILE_CHOOSER(chooser.get()));
  auto* pending = new PendingChooser{chooser, std::move(on_response)};
  g_signal_connect_data(
      chooser.get(), "response", G_CALLBACK(chooser_responded), pending,
      [](gpointer data, GClosure*) { delete static_cast<PendingChooser*>(data); }, GConnectFlags{});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser.get()));
}

/// Starts the chooser in `path` when it is a folder, else in the folder that holds it.
void start_near(GtkFileChooser* chooser, const std::optional<std::string>& path) {
  if (!path || path->empty()) return;
  auto file = g_object_ptr<GFile>::adopt(g_file_new_for_path(path->c_str()));
  if (g_file_query_file_type(file.get(), G_FILE_QUERY_INFO_NONE, nullptr) !=
      G_FILE_TYPE_DIRECTORY) {
    file = g_object_ptr<GFile>::adopt(g_file_get_parent(file.get()));
  }
  if (file) gtk_file_chooser_set_current_folder(chooser, file.get(), nullptr);
}

std::optional<std::string> path_of(GFile* file) {
  if (file == nullptr) return std::nullopt;
  const g_string_ptr path(g_file_get_path(file));
  if (!path) return std::nullopt;
  return std::string(path.get());
}

std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  const auto files = g_object_ptr<GListModel>::adopt(gtk_file_chooser_get_files(chooser));
  const guint count = g_list_model_get_n_items(files.get());
  for (guint i = 0; i < count; ++i) {
    const auto file = g_object_ptr<GFile>::adopt(G_FILE(g_list_model_get_item(files.get(), i)));
    if (auto path = path_of(file.get())) paths.push_back(std::move(*path));
  }
  return paths;
}

std::string file_uri(const std::string& path) {
  const auto file = g_object_ptr<GFile>::adopt(g_file_new_for_path(path.c_str()));
  const g_string_ptr uri(g_file_get_uri(file.get()));
  return uri.get();
}

/// Opens the folders holding `paths` with the desktop's default handler: the fallback when no
/// file manager answers the D-Bus request to select them. Each folder once: the ZIPs of many
/// conversations, all in one folder, open one window.
std::expected<void, std::string> open_parent_folders(const std::vector<std::string>& paths) {
  for (const std::string& uri : folders_holding(paths)) {
    GError* raw_error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw_error)) {
      const g_error_ptr error(raw_error);
      return std::unexpected(std::string("Impossible d’ouvrir le dossier : ") + error->message);
    }
  }
  return {};
}

struct PendingReveal {
  std::vector<std::string> paths;
  std::function<void(std::expected<void, std::string>)> done;
};

void show_items_answered(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<PendingReveal> pending(static_cast<PendingReveal*>(data));
  GError* raw_error = nullptr;
  const auto reply = g_variant_ptr::adopt(
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error));
  const g_error_ptr error(raw_error);
  if (reply) {
    pending->done({});
  } else {
    pending->done(open_parent_folders(pending->paths));
  }
}

}  // namespace

std::vector<std::string> folders_holding(std::span<const std::string> paths) {
  std::vector<std::string> folders;
  std::unordered_set<std::string> seen;
  for (const std::string& path : paths) {
    const auto file = g_object_ptr<GFile>::adopt(g_file_new_for_path(path.c_str()));
    const auto parent = g_object_ptr<GFile>::adopt(g_file_get_parent(file.get()));
    if (!parent) continue;
    const g_string_ptr uri(g_file_get_uri(parent.get()));
    if (seen.emplace(uri.get()).second) folders.emplace_back(uri.get());
  }
  return folders;
}

void GtkShellServices::pick_paths(
    const shell::OpenDialogOptions& options,
    std::function<void(std::optional<std::vector<std::string>>)> done) {
  const auto action =
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  run_chooser(
      parent_, options.title, action,
      [&options](GtkFileChooser* chooser) {
        gtk_file_chooser_set_select_multiple(chooser, options.multiple);
        start_near(chooser, options.default_path);
      },
      [done = std::move(done)](GtkFileChooser* chooser, bool accepted) {
        if (!accepted) return done(std::nullopt);
        done(chosen_paths(chooser));
      });
}

void GtkShellServices::pick_save_path(const shell::SaveDialogOptions& options,
                                      std::function<void(std::optional<std::string>)> done) {
  run_chooser(
      parent_, options.title, GTK_FILE_CHOOSER_ACTION_SAVE,
      [&options](GtkFileChooser* chooser) {
        start_near(chooser, options.default_path);
        if (options.default_path) {
          const g_string_ptr name(g_path_get_basename(options.default_path->c_str()));
          gtk_file_chooser_set_current_name(chooser, name.get());
        }
      },
      [done = std::move(done)](GtkFileChooser* chooser, bool accepted) {
        if (!accepted) return done(std::nullopt);
        const auto file = g_object_ptr<GFile>::adopt(gtk_file_chooser_get_file(chooser));
        done(path_of(file.get()));
      });
}

void GtkShellServices::show_message(const std::string& title, const std::string& message,
                                    std::function<void()> done) {
  GtkWidget* dialog = gtk_message_dialog_new(
      parent_, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_INFO,
      GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  auto* pending = new std::function<void()>(std::move(done));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, int, gpointer data) {
        const auto answer = std::exchange(*static_cast<std::function<void()>*>(data), nullptr);
        gtk_window_destroy(GTK_WINDOW(dialog));
        if (answer) answer();
      }),
      pending, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
      GConnectFlags{});
  gtk_window_present(GTK_WINDOW(dialog));
}

void GtkShellServices::reveal_items(std::span<const std::string> paths,
                                    std::function<void(std::expected<void, std::string>)> done) {
  auto* pending = new PendingReveal{{paths.begin(), paths.end()}, std::move(done)};
  GError* raw_error = nullptr;
  const auto bus =
      g_object_ptr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
  const g_error_ptr error(raw_error);
  if (!bus) {
    const std::unique_ptr<PendingReveal> unsent(pending);
    unsent->done(open_parent_folders(unsent->paths));
    return;
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  for (const std::string& path : pending->paths) {
    g_variant_builder_add(&uris, "s", file_uri(path).c_str());
  }
  // ShowItems(uris, startup_id): the file manager opens each item's folder with it selected.
  g_dbus_connection_call(bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems",
                         g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                         kShowItemsTimeout, nullptr, show_items_answered, pending);
}

std::expected<void, std::string> GtkShellServices::open_url(const std::string& url) {
  GError* raw_error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw_error)) {
    const g_error_ptr error(raw_error);
    return std::unexpected(std::string("Impossible d’ouvrir l’adresse : ") + error->message);
  }
  return {};
}

void GtkShellServices::notify_unless_in_front(const std::string& title, const std::string& body) {
  GApplication* application = g_application_get_default();
  if (application == nullptr || gtk_window_is_active(parent_)) return;
  // Sent to the desktop's notification service, which shows it with the application's name and
  // icon; without one, nothing is shown and nothing fails.
  const auto notification = g_object_ptr<GNotification>::adopt(g_notification_new(title.c_str()));
  if (!body.empty()) g_notification_set_body(notification.get(), body.c_str());
  g_application_send_notification(application, "export-ready", notification.get());
}

}  // namespace parlivo::gtk

G_GNUC_END_IGNORE_DEPRECATIONS
