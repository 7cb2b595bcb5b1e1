// The store's commands as the page reaches them: through the command harness, in a process of
// its own, with HOME and PATH set as a user's session would.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/access_settings.hpp"
#include "tests/store/store_test_support.hpp"
#include "tools/fixtures/fixture_home.hpp"

namespace parlivo {
namespace {

using fixtures::ScratchFolder;

struct Invocation {
  std::string line;
  int exit_code = -1;
};

Invocation invoke(const std::string& command, const std::filesystem::path& home,
                  const std::string& path_variable = "/usr/bin:/bin") {
  const std::string shell_command = "env -i HOME='" + home.string() + "' PATH='" + path_variable +
                                    "' TZ=UTC '" PARLIVO_BINARY_DIR "/parlivo-invoke' " + command +
                                    " 2>/dev/null";
  FILE* pipe = ::popen(shell_command.c_str(), "r");
  if (pipe == nullptr) return {};
  Invocation result;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) result.line += buffer;
  const int status = ::pclose(pipe);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

const std::string kListingError =
    "{\"error\":\"Impossible de lire Messages. Vérifiez l’autorisation dans Confidentialité et "
    "sécurité.\"}\n";

TEST(ListConversationsCommand, AnswersTheExactJsonLine) {
  ScratchFolder dir;
  {
    fixtures::FixtureHome home(dir.path());
    home.write();
  }
  EXPECT_EQ(invoke("list_conversations", dir.path()).line, "{\"ok\":[]}\n");

  fixtures::FixtureHome home(dir.path());
  const auto lea = home.add_handle("+33612345678");
  const auto paul = home.add_handle("paul@example.fr");
  home.add_chat({.chat_identifier = "+33612345678", .handles = {lea}});
  home.add_chat({.chat_identifier = "chat42",
                 .display_name = "Famille \"Dupont\" — été",
                 .handles = {lea, paul}});
  home.write();
  const auto listed = invoke("list_conversations", dir.path());
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_EQ(listed.line,
            "{\"ok\":[{\"id\":\"2\",\"title\":\"Famille \\\"Dupont\\\" — été\",\"is_group\":true,"
            "\"addresses\":[\"+33612345678\",\"paul@example.fr\"],\"services\":[\"iMessage\"]},"
            "{\"id\":\"1\",\"title\":\"+33612345678\",\"is_group\":false,"
            "\"addresses\":[\"+33612345678\"],\"services\":[\"iMessage\"]}]}\n");
}

TEST(ListConversationsCommand, EscapesEachTextAsTheJsonLibraryDoes) {
  // Quote, backslash and every control character escaped, the short forms where JSON has them;
  // DEL, U+2028 and every other character as they are, which the page reads alike.
  ScratchFolder dir;
  fixtures::FixtureHome home(dir.path());
  const auto tab = home.add_handle("tab\there\"");
  const auto other = home.add_handle("\\\x7f");
  home.add_chat({.chat_identifier = "chat1",
                 .display_name = "a\"b\\c\b\t\n\f\r\x01\x1f\x7f\u2028é",
                 .service_name = "S\nMS",
                 .handles = {tab, other}});
  home.write();
  EXPECT_EQ(
      invoke("list_conversations", dir.path()).line,
      "{\"ok\":[{\"id\":\"1\",\"title\":\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\u2028é\","
      "\"is_group\":true,\"addresses\":[\"tab\\there\\\"\",\"\\\\\x7f\"],"
      "\"services\":[\"S\\nMS\"]}]}\n");
}

TEST(ListConversationsCommand, AMissingDatabaseIsToldApartFromOneThatCannotBeRead) {
  ScratchFolder dir;
  const auto missing = invoke("list_conversations", dir.path());
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.line, "{\"error\":\"Aucun historique Messages sur ce Mac.\"}\n");

  // There, but not a database (or not readable): access may be what is missing.
  std::filesystem::create_directories(dir.path() / "Library/Messages");
  std::ofstream(dir.path() / "Library/Messages/chat.db") << "pas une base";
  const auto unreadable = invoke("list_conversations", dir.path());
  EXPECT_EQ(unreadable.exit_code, 1);
  EXPECT_EQ(unreadable.line, kListingError);
}

/// A fake desktop opener first on PATH, which records its arguments and ends as told.
class OpenSettingsCommand : public ::testing::Test {
 protected:
  void install_opener(const std::string& ending) {
    const auto script = bin() / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s|' \"$@\" > '" << record().string() << "'\n"
                          << ending << "\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  std::filesystem::path bin() const { return dir.path(); }
  std::filesystem::path record() const { return dir.path() / "arguments"; }
  std::string recorded() const {
    std::ifstream in(record());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  Invocation run() { return invoke("open_messages_access_settings", dir.path(), bin().string()); }

  ScratchFolder dir;
};

const std::string kSettingsError = "{\"error\":\"Impossible d’ouvrir les Réglages macOS.\"}\n";

TEST_F(OpenSettingsCommand, SucceedsWhenTheOpenerExitsWithZero) {
  install_opener("exit 0");
  const auto result = run();
  EXPECT_EQ(result.line, "{\"ok\":null}\n");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(recorded(),
            "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles|");
}

TEST_F(OpenSettingsCommand, FailsWhenTheOpenerFailsOrIsMissing) {
  install_opener("exit 3");
  EXPECT_EQ(run().line, kSettingsError);

  install_opener("kill -9 $$");
  EXPECT_EQ(run().line, kSettingsError);

  std::filesystem::remove(bin() / "xdg-open");
  EXPECT_EQ(run().line, kSettingsError);
}

TEST(AccessSettingsAddresses, FullDiskAccessInEachVersionsFormsThenPrivacyAndSecurity) {
  constexpr std::string_view pane =
      "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";
  constexpr std::string_view extension =
      "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_AllFiles";
  const struct {
    int version;
    std::vector<std::string_view> addresses;
  } cases[] = {
      {11, {pane, "x-apple.systempreferences:com.apple.preference.security"}},
      {12, {pane, "x-apple.systempreferences:com.apple.preference.security"}},
      {13,
       {pane, extension, "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension"}},
      {15,
       {pane, extension, "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension"}},
      {26,
       {extension, pane, "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store::access_settings_addresses(c.version), c.addresses) << c.version;
  }
}

TEST(AccessSettingsAddresses, TheFirstAddressThatOpensIsTheLastOneTried) {
  const std::vector<std::string_view> addresses = {"a", "b", "c"};
  std::vector<std::string_view> tried;
  const auto opens = [&tried](std::string_view opened) {
    return [&tried, opened](std::string_view address) {
      tried.push_back(address);
      return address == opened;
    };
  };
  EXPECT_TRUE(store::open_first_address(addresses, opens("b")));
  EXPECT_EQ(tried, (std::vector<std::string_view>{"a", "b"}));
  tried.clear();
  EXPECT_FALSE(store::open_first_address(addresses, opens("none")));
  EXPECT_EQ(tried, addresses);
}

}  // namespace
}  // namespace parlivo
