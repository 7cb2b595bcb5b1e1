#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/commands/dispatcher.hpp"
#include "tools/fixtures/fixture_home.hpp"
#include "tools/fixtures/scratch_folder.hpp"

namespace parlivo {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

struct PipeClose {
  void operator()(FILE* pipe) const { pclose(pipe); }
};

/// Runs the command harness in a French locale on `home`, as the window would run the command.
Json invoke(const fs::path& home, const std::string& command) {
  const std::string line =
      "env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u LC_ALL -u LC_MESSAGES "
      "LANG=fr_FR.UTF-8 HOME='" +
      home.string() + "' '" PARLIVO_BINARY_DIR "/parlivo-invoke' " + command;
  const std::unique_ptr<FILE, PipeClose> pipe(popen(line.c_str(), "r"));
  std::string output;
  char buffer[4096];
  while (const std::size_t read = fread(buffer, 1, sizeof buffer, pipe.get())) {
    output.append(buffer, read);
  }
  return Json::parse(output);
}

std::vector<std::string> titles(const Json& listing) {
  std::vector<std::string> list;
  for (const Json& entry : listing.at("ok")) list.push_back(entry.at("title").get<std::string>());
  return list;
}

class ContactNamesThroughTheHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    fixtures::FixtureHome messages(home_);
    const auto phone = messages.add_handle("+33612345678", "SMS");
    const auto email = messages.add_handle("lea@example.com");
    const auto stranger = messages.add_handle("+14155550100");
    messages.add_chat({.chat_identifier = "+33612345678", .handles = {phone}});
    messages.add_chat({.chat_identifier = "lea@example.com", .handles = {email}});
    messages.add_chat(
        {.chat_identifier = "chat42", .display_name = "Famille", .handles = {phone, stranger}});
    messages.add_chat({.chat_identifier = "+14155550100", .handles = {stranger}});
    messages.add_chat({.chat_identifier = "+33612345678", .handles = {phone}});
    // A chat whose own name happens to be a contact's number.
    messages.add_chat(
        {.chat_identifier = "chat43", .display_name = "+33 6 12 34 56 78", .handles = {stranger}});
    messages.write();

    const fs::path book = home_ / ".local/share/parlivo/contacts";
    fs::create_directories(book);
    std::ofstream(book / "contacts.vcf")
        << "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Martin;Léa;;;\r\nFN:Léa Martin\r\n"
           "TEL;TYPE=CELL:06 12 34 56 78\r\nEMAIL:Lea@Example.com\r\nEND:VCARD\r\n";
  }

  fs::path authorization_file() const { return home_ / ".config/parlivo/contacts-authorization"; }

  fixtures::ScratchFolder scratch_{"parlivo-harness"};
  const fs::path& home_ = scratch_.path();
};

TEST_F(ContactNamesThroughTheHarness, GrantedAccessShowsContactNames) {
  fs::create_directories(authorization_file().parent_path());
  std::ofstream(authorization_file()) << "3\n";

  const Json listing = invoke(home_, "list_conversations");
  EXPECT_THAT(titles(listing), ElementsAre("Léa Martin", "Léa Martin", "+14155550100", "Famille",
                                           "Léa Martin", "Léa Martin"));
  EXPECT_EQ(listing.at("ok").at(3).at("is_group"), true);
  EXPECT_EQ(invoke(home_, "request_contacts_access"), Json::parse(R"({"ok":null})"));
}

TEST_F(ContactNamesThroughTheHarness, WithoutAccessTitlesStayAndTheHarnessCannotGrantIt) {
  const Json listing = invoke(home_, "list_conversations");
  EXPECT_THAT(titles(listing), ElementsAre("+33 6 12 34 56 78", "+33612345678", "+14155550100",
                                           "Famille", "lea@example.com", "+33612345678"));

  // The harness has no window to ask in: refused, and nothing remembered.
  EXPECT_EQ(invoke(home_, "request_contacts_access"),
            Json::parse(R"({"error":"L’accès aux contacts n’a pas été autorisé."})"));
  EXPECT_FALSE(fs::exists(authorization_file()));
}

}  // namespace
}  // namespace parlivo
