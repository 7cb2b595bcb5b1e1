#pragma once

#include <gtk/gtk.h>

#include "core/shell/bridge.hpp"

namespace parlivo::gtk {

/// The shell services on a Linux desktop: GTK dialogs over the application window, the file
/// manager's D-Bus interface to reveal files, and the desktop's default URL handlers.
/// The URIs of the folders that hold `paths`, each folder once, in the order of its first item:
/// what the fallback opens when no file manager can select the items themselves.
std::vector<std::string> folders_holding(std::span<const std::string> paths);

class GtkShellServices : public shell::ShellServices {
 public:
  /// `parent` is the window the dialogs belong to; it outlives the services.
  explicit GtkShellServices(GtkWindow* parent) : parent_(parent) {}

  void pick_paths(const shell::OpenDialogOptions& options,
                  std::function<void(std::optional<std::vector<std::string>>)> done) override;
  void pick_save_path(const shell::SaveDialogOptions& options,
                      std::function<void(std::optional<std::string>)> done) override;
  void show_message(const std::string& title, const std::string& message,
                    std::function<void()> done) override;
  void reveal_items(std::span<const std::string> paths,
                    std::function<void(std::expected<void, std::string>)> done) override;
  std::expected<void, std::string> open_url(const std::string& url) override;
  /// A notification of the desktop while the window is not the active one.
  void notify_unless_in_front(const std::string& title, const std::string& body) override;

 private:
  GtkWindow* parent_;
};

}  // namespace parlivo::gtk
