#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/commands/dispatcher.hpp"
#include "core/common/c_ptr.hpp"
#include "tests/support/command_output.hpp"
#include "tools/fixtures/fixture_home.hpp"
#include "tools/fixtures/scratch_folder.hpp"

namespace parlivo {
namespace {

using commands::Json;

namespace fs = std::filesystem;
using ::testing::ElementsAre;

/// Runs the command harness in a French locale and Paris time on `home`, as the window would run
/// the command; `arguments` is the command's JSON object, if any.
Json invoke(const fs::path& home, const std::string& command, const Json& arguments = nullptr) {
  using test_support::quoted;
  std::string line =
      "env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u LC_ALL -u LC_MESSAGES "
      "LANG=fr_FR.UTF-8 TZ=CET-1CEST,M3.5.0,M10.5.0/3 HOME=" +
      quoted(home.string()) + " " + quoted(PARLIVO_BINARY_DIR "/parlivo-invoke") + " " + command;
  if (!arguments.is_null()) line += " " + quoted(arguments.dump());
  const c_ptr<FILE, pclose> pipe(popen(line.c_str(), "r"));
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
    messages.add_chat(
        {.chat_identifier = "+33612345678", .service_name = "SMS", .handles = {phone}});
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

  // Léa's number and address are one card: her three chats are one conversation. The chat
  // with a name of its own is a group, whoever is left in it: it joins no one's conversation,
  // though its name, Léa's number, is shown as hers.
  const Json listing = invoke(home_, "list_conversations");
  EXPECT_THAT(titles(listing), ElementsAre("Léa Martin", "Léa Martin", "+14155550100", "Famille"));
  EXPECT_EQ(listing.at("ok").at(0).at("id"), "6");
  EXPECT_EQ(listing.at("ok").at(1).at("id"), "5,2,1");
  EXPECT_EQ(listing.at("ok").at(1).at("addresses"),
            Json::parse(R"(["+33612345678","lea@example.com"])"));
  // The service of each chat the entry joins, in the order of its id.
  EXPECT_EQ(listing.at("ok").at(1).at("services"), Json::parse(R"(["iMessage","iMessage","SMS"])"));
  EXPECT_EQ(listing.at("ok").at(2).at("id"), "4");
  EXPECT_EQ(listing.at("ok").at(3).at("is_group"), true);
  // A named group is found by its members' handles, whatever its title shows.
  EXPECT_EQ(listing.at("ok").at(3).at("addresses"),
            Json::parse(R"(["+33612345678","+14155550100"])"));
  EXPECT_EQ(invoke(home_, "contacts_access_granted"), Json::parse(R"({"ok":true})"));
  EXPECT_EQ(invoke(home_, "request_contacts_access"), Json::parse(R"({"ok":null})"));
}

TEST_F(ContactNamesThroughTheHarness, TellsWhetherAccessIsGrantedWithoutAsking) {
  const struct {
    const char* stored;  // nothing: never asked
    bool granted;
  } cases[] = {{nullptr, false}, {"0\n", false}, {"1\n", false},
               {"2\n", false},   {"3\n", true},  {"4\n", true}};
  for (const auto& c : cases) {
    fs::remove(authorization_file());
    if (c.stored) {
      fs::create_directories(authorization_file().parent_path());
      std::ofstream(authorization_file()) << c.stored;
    }
    EXPECT_EQ(invoke(home_, "contacts_access_granted"), Json({{"ok", c.granted}}))
        << (c.stored ? c.stored : "never asked");
  }
  // Asking never stores an answer.
  fs::remove(authorization_file());
  invoke(home_, "contacts_access_granted");
  EXPECT_FALSE(fs::exists(authorization_file()));
}

TEST_F(ContactNamesThroughTheHarness, WithoutAccessTitlesStayAndTheHarnessCannotGrantIt) {
  // Without the address book, only the same number puts chats together.
  const Json listing = invoke(home_, "list_conversations");
  EXPECT_THAT(titles(listing), ElementsAre("+33 6 12 34 56 78", "+33612345678", "+14155550100",
                                           "Famille", "lea@example.com"));
  EXPECT_EQ(listing.at("ok").at(1).at("id"), "5,1");
  EXPECT_EQ(listing.at("ok").at(4).at("addresses"), Json::parse(R"(["lea@example.com"])"));

  // The harness has no window to ask in: refused, and nothing remembered.
  EXPECT_EQ(invoke(home_, "request_contacts_access"),
            Json::parse(R"({"error":"L’accès aux contacts n’a pas été autorisé."})"));
  EXPECT_FALSE(fs::exists(authorization_file()));
}

/// A group whose members are in the address book under their national forms and other cases, two
/// of them under the same name, one not at all; exported with each stored authorization.
class ExportedNamesThroughTheHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    fixtures::FixtureHome messages(home_);
    const auto lea = messages.add_handle("+33612345678");
    const auto thomas = messages.add_handle("thomas.dubois@example.com");
    const auto stranger = messages.add_handle("+33699999999");
    const auto marie = messages.add_handle("+33611223344");
    const auto other_marie = messages.add_handle("+33655667788");
    const auto group =
        messages.add_chat({.chat_identifier = "chat1", .handles = {lea, thomas, stranger}});
    const auto homonyms =
        messages.add_chat({.chat_identifier = "chat2", .handles = {marie, other_marie}});
    std::int64_t minute = 0;
    const auto say = [&](fixtures::ChatRef chat, std::optional<fixtures::HandleRef> from,
                         std::string text) {
      messages.add_message(chat, {.text = std::move(text),
                                  .date = fixtures::nanoseconds_since_2001(2024, 3, 5, 13, 7, 0) +
                                          60'000'000'000 * minute++,
                                  .is_from_me = from ? 0 : 1,
                                  .handle = from});
    };
    say(group, lea, "On part à quelle heure ?");
    say(group, thomas, "Vers 9 h");
    say(group, std::nullopt, "Parfait");
    say(group, stranger, "C’est Hugo, nouveau numéro");
    say(homonyms, marie, "Coucou");
    say(homonyms, other_marie, "Salut");
    say(homonyms, std::nullopt, "Bonjour à vous deux");
    messages.write();
    group_id_ = group.id();
    homonyms_id_ = homonyms.id();

    const fs::path book = home_ / ".local/share/parlivo/contacts";
    fs::create_directories(book);
    std::ofstream(book / "contacts.vcf")
        << "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Martin;Léa;;;\r\nTEL:06 12 34 56 78\r\nEND:VCARD\r\n"
           "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Dubois;Thomas;;;\r\n"
           "EMAIL:Thomas.Dubois@Example.com\r\nEND:VCARD\r\n"
           "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Petit;Marie;;;\r\nTEL:+33 6 11 22 33 44\r\n"
           "END:VCARD\r\n"
           "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Marie Petit\r\nTEL:06 55 66 77 88\r\nEND:VCARD\r\n";
  }

  void store_status(const char* status) {
    const fs::path file = home_ / ".config/parlivo/contacts-authorization";
    fs::remove(file);
    if (status == nullptr) return;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << status << "\n";
  }

  /// `_chat.txt` of the archive exported for `chat_id`, or the harness's answer when it failed.
  std::string exported_transcript(const std::string& chat_id) {
    const fs::path output = home_ / ("out-" + std::to_string(++exports_));
    fs::create_directories(output);
    const Json answer = invoke(home_, "export_conversation",
                               {{"conversationId", chat_id},
                                {"conversationName", "Groupe"},
                                {"selfName", "Moi"},
                                {"outputDirectory", output.string()}});
    if (!answer.contains("ok")) return answer.dump();
    return test_support::run_command("unzip -p " +
                                     test_support::quoted(answer.at("ok").get<std::string>()) +
                                     " 'Parlivo — Groupe/_chat.txt'")
        .output;
  }

  fixtures::ScratchFolder scratch_{"parlivo-harness-export"};
  const fs::path& home_ = scratch_.path();
  std::string group_id_;
  std::string homonyms_id_;
  int exports_ = 0;
};

TEST_F(ExportedNamesThroughTheHarness, SendersByNameOnlyWithAccess) {
  const std::string group_as_today =
      "[05/03/2024, 14:07:00] +33612345678: On part à quelle heure ?\n"
      "[05/03/2024, 14:08:00] thomas.dubois@example.com: Vers 9 h\n"
      "[05/03/2024, 14:09:00] Moi: Parfait\n"
      "[05/03/2024, 14:10:00] +33699999999: C’est Hugo, nouveau numéro\n";
  const struct {
    const char* what;
    const char* status;  // stored authorization; none when null
    bool homonyms;       // which conversation
    std::string transcript;
  } cases[] = {
      {"group with names, the user as in the form and an unknown sender by number", "3", false,
       "[05/03/2024, 14:07:00] Léa Martin: On part à quelle heure ?\n"
       "[05/03/2024, 14:08:00] Thomas Dubois: Vers 9 h\n"
       "[05/03/2024, 14:09:00] Moi: Parfait\n"
       "[05/03/2024, 14:10:00] +33699999999: C’est Hugo, nouveau numéro\n"},
      {"homonyms followed by their numbers", "3", true,
       "[05/03/2024, 14:11:00] Marie Petit (+33611223344): Coucou\n"
       "[05/03/2024, 14:12:00] Marie Petit (+33655667788): Salut\n"
       "[05/03/2024, 14:13:00] Moi: Bonjour à vous deux\n"},
      {"limited access counts as granted", "4", false,
       "[05/03/2024, 14:07:00] Léa Martin: On part à quelle heure ?\n"
       "[05/03/2024, 14:08:00] Thomas Dubois: Vers 9 h\n"
       "[05/03/2024, 14:09:00] Moi: Parfait\n"
       "[05/03/2024, 14:10:00] +33699999999: C’est Hugo, nouveau numéro\n"},
      {"refused: unchanged", "2", false, group_as_today},
      {"never asked: unchanged", nullptr, false, group_as_today},
  };
  for (const auto& c : cases) {
    store_status(c.status);
    EXPECT_EQ(exported_transcript(c.homonyms ? homonyms_id_ : group_id_), c.transcript) << c.what;
  }
}

TEST_F(ExportedNamesThroughTheHarness, TheListShowsTheUnnamedGroupByItsMembers) {
  store_status("3");
  EXPECT_THAT(titles(invoke(home_, "list_conversations")),
              ElementsAre("Marie Petit (+33611223344), Marie Petit (+33655667788)",
                          "Léa Martin, Thomas Dubois, +33699999999"));
  store_status(nullptr);
  EXPECT_THAT(titles(invoke(home_, "list_conversations")),
              ElementsAre("+33611223344, +33655667788",
                          "+33612345678, thomas.dubois@example.com, +33699999999"));
}

/// The demo home of scripts/run.sh, with the XDG folders the script points into it: allowing the
/// contacts turns its numbers and addresses into names, in the list and in the file.
TEST(DemoHome, ShowsNamesOnceTheContactsAreAllowed) {
  const fixtures::ScratchFolder scratch{"parlivo-demo"};
  const fs::path home = scratch.path();
  ASSERT_EQ(
      test_support::run_command(test_support::quoted(PARLIVO_BINARY_DIR "/parlivo-demo-home") +
                                " " + test_support::quoted(home.string()))
          .exit_code,
      0);
  const auto titles_with = [&](const char* status) {
    const fs::path file = home / ".config/parlivo/contacts-authorization";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << status << "\n";
    return titles(invoke(home, "list_conversations"));
  };
  EXPECT_THAT(titles_with("2"),
              ElementsAre("lea.martin@icloud.com, thomas.dubois@gmail.com, +33699999999",
                          "+33777889900", "+33145678900", "thomas.dubois@gmail.com", "Famille"));
  EXPECT_THAT(titles_with("3"),
              ElementsAre("Léa Martin, Thomas Dubois, +33699999999", "Camille Roux", "+33145678900",
                          "Thomas Dubois", "Famille"));

  const Json listing = invoke(home, "list_conversations");
  const std::string famille_id = listing.at("ok").at(4).at("id").get<std::string>();
  const Json exported = invoke(home, "export_conversation",
                               {{"conversationId", famille_id},
                                {"conversationName", "Famille"},
                                {"selfName", "Moi"},
                                {"outputDirectory", home.string()}});
  ASSERT_TRUE(exported.contains("ok")) << exported;
  const std::string transcript =
      test_support::run_command("unzip -p " +
                                test_support::quoted(exported.at("ok").get<std::string>()) +
                                " 'Parlivo — Famille/_chat.txt'")
          .output;
  EXPECT_THAT(transcript, ::testing::HasSubstr("] Maman: Coucou tout le monde"));
  EXPECT_THAT(transcript, ::testing::HasSubstr("] Léa Martin: Oui ! Je ramène le dessert"));
  EXPECT_THAT(transcript, ::testing::HasSubstr("] Papa: Merci à tous"));
  EXPECT_THAT(transcript, ::testing::HasSubstr("] Moi: Avec plaisir."));
}

}  // namespace
}  // namespace parlivo
