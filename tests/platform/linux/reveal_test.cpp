#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "core/common/c_ptr.hpp"
#include "platform/linux/glib_ptr.hpp"
#include "platform/linux/gtk_shell_services.hpp"

namespace parlivo::gtk {
namespace {

constexpr const char* kFileManagerInterface = R"XML(
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="URIs" direction="in"/>
      <arg type="s" name="StartupId" direction="in"/>
    </method>
  </interface>
</node>)XML";

/// A session bus of the test's own, so that no desktop file manager is reached.
class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    GError* raw_error = nullptr;
    daemon_ = g_object_ptr<GSubprocess>::adopt(g_subprocess_new(
        GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE),
        &raw_error, "dbus-daemon", "--session", "--nofork", "--print-address", nullptr));
    const g_error_ptr error(raw_error);
    if (!daemon_) return;
    const auto lines = g_object_ptr<GDataInputStream>::adopt(
        g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon_.get())));
    const g_string_ptr line(g_data_input_stream_read_line(lines.get(), nullptr, nullptr, nullptr));
    if (line) address_ = line.get();
  }
  ~PrivateSessionBus() {
    if (daemon_) g_subprocess_force_exit(daemon_.get());
  }
  const std::string& address() const { return address_; }

 private:
  g_object_ptr<GSubprocess> daemon_;
  std::string address_;
};

/// Stands in for the desktop's file manager: records each ShowItems call.
struct FakeFileManager {
  int calls = 0;
  std::vector<std::string> uris;
  std::optional<std::string> startup_id;

  static void handle(GDBusConnection*, const char*, const char*, const char*, const char* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* manager = static_cast<FakeFileManager*>(self);
    if (std::string_view(method) == "ShowItems") {
      ++manager->calls;
      GVariantIter* uris = nullptr;
      const char* startup_id = nullptr;
      g_variant_get(parameters, "(as&s)", &uris, &startup_id);
      const char* uri = nullptr;
      while (g_variant_iter_next(uris, "&s", &uri)) manager->uris.emplace_back(uri);
      g_variant_iter_free(uris);
      manager->startup_id = startup_id;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
};

void iterate_until(const bool& done) {
  const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (!done && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, true);
}

/// A private session bus on which a fake file manager owns the file manager's name.
class Reveal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
    ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1), 0);

    GError* raw_error = nullptr;
    connection_ = g_object_ptr<GDBusConnection>::adopt(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
    const g_error_ptr error(raw_error);
    ASSERT_TRUE(connection_) << error->message;
    const c_ptr<GDBusNodeInfo, g_dbus_node_info_unref> node(
        g_dbus_node_info_new_for_xml(kFileManagerInterface, nullptr));
    const GDBusInterfaceVTable vtable{FakeFileManager::handle, nullptr, nullptr, {}};
    registration_ = g_dbus_connection_register_object(
        connection_.get(), "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, &manager_,
        nullptr, nullptr);
    ASSERT_NE(registration_, 0u);
    bool owned = false;
    owner_ = g_bus_own_name_on_connection(
        connection_.get(), "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const char*, gpointer owned) { *static_cast<bool*>(owned) = true; },
        nullptr, &owned, nullptr);
    iterate_until(owned);
    ASSERT_TRUE(owned);
  }

  void TearDown() override {
    if (owner_ != 0) g_bus_unown_name(owner_);
    if (registration_ != 0) g_dbus_connection_unregister_object(connection_.get(), registration_);
  }

  /// Reveals `paths` and waits for the answer.
  std::expected<void, std::string> reveal(const std::vector<std::string>& paths) {
    GtkShellServices services(nullptr);
    bool answered = false;
    std::expected<void, std::string> outcome = std::unexpected("not answered");
    services.reveal_items(paths, [&](std::expected<void, std::string> shown) {
      outcome = shown;
      answered = true;
    });
    iterate_until(answered);
    return outcome;
  }

  PrivateSessionBus bus_;
  g_object_ptr<GDBusConnection> connection_;
  FakeFileManager manager_;
  guint registration_ = 0;
  guint owner_ = 0;
};

TEST_F(Reveal, AsksTheFileManagerToShowEachItemByFileUri) {
  const auto outcome = reveal({"/tmp/Exports — été/Parlivo — Famille.zip"});

  EXPECT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(manager_.uris,
            std::vector<std::string>{"file:///tmp/Exports%20%E2%80%94%20%C3%A9t%C3%A9/"
                                     "Parlivo%20%E2%80%94%20Famille.zip"});
  EXPECT_EQ(manager_.startup_id, "");
}

TEST_F(Reveal, AsksOnceForSeveralItemsSoThatTheyAreSelectedTogether) {
  const auto outcome = reveal({"/tmp/Exports/Parlivo — Maman.zip", "/tmp/Exports/Parlivo — Léa.zip",
                               "/tmp/Exports/Parlivo — Maman (2).zip"});

  EXPECT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(manager_.calls, 1);
  EXPECT_EQ(manager_.uris, (std::vector<std::string>{
                               "file:///tmp/Exports/Parlivo%20%E2%80%94%20Maman.zip",
                               "file:///tmp/Exports/Parlivo%20%E2%80%94%20L%C3%A9a.zip",
                               "file:///tmp/Exports/Parlivo%20%E2%80%94%20Maman%20(2).zip"}));
}

TEST(RevealFallback, OpensEachFolderOnceInTheOrderOfItsFirstItem) {
  const std::vector<std::string> paths{"/tmp/Exports/a.zip", "/tmp/Autres/b.zip",
                                       "/tmp/Exports/c.zip", "/tmp/Exports/d.zip"};
  EXPECT_EQ(folders_holding(paths),
            (std::vector<std::string>{"file:///tmp/Exports", "file:///tmp/Autres"}));
}

}  // namespace
}  // namespace parlivo::gtk
