#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/contacts/contact_finder.hpp"
#include "core/contacts/contacts.hpp"
#include "core/contacts/sender_names.hpp"
#include "platform/linux/contacts_linux.hpp"
#include "tools/fixtures/scratch_folder.hpp"

namespace parlivo::contacts {

void PrintTo(const ContactNameParts& parts, std::ostream* out) {
  *out << '"' << parts.given_name << "\" / \"" << parts.family_name << '"';
}

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string card(const std::string& family, const std::string& given,
                 const std::vector<std::string>& properties) {
  std::string text = "BEGIN:VCARD\r\nVERSION:3.0\r\nN:" + family + ";" + given + ";;;\r\n";
  for (const auto& property : properties) text += property + "\r\n";
  return text + "END:VCARD\r\n";
}

class AddressBook : public ::testing::Test {
 protected:
  void SetUp() override {
    location_ = {root_ / "data" / "parlivo" / "contacts",
                 root_ / "config" / "parlivo" / "contacts-authorization"};
  }

  void write_file(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  }

  void add_vcf(const std::string& name, const std::string& content) {
    write_file(location_.contacts_folder / name, content);
  }

  void set_status(AuthorizationStatus status) {
    write_file(location_.authorization_file, std::to_string(static_cast<int>(status)) + "\n");
  }

  std::optional<std::string> stored_status() {
    std::ifstream stream(location_.authorization_file);
    if (!stream) return std::nullopt;
    std::string content;
    std::getline(stream, content);
    return content;
  }

  std::shared_ptr<ContactsLayer> layer(std::string region = "FR", ConsentPrompt prompt = nullptr) {
    return make_address_book_contacts_layer(location_, std::move(region), std::move(prompt));
  }

  std::optional<std::string> lookup(ContactsLayer& layer, std::string_view handle) {
    const auto store = layer.new_store();
    return lookup_contact_name(layer, *store, handle);
  }

  fixtures::ScratchFolder root_{"parlivo-contacts"};
  AddressBookLocation location_;
};

TEST_F(AddressBook, MatchesPhoneNumbersWrittenInEveryUsualForm) {
  add_vcf("contacts.vcf", card("Martin", "Léa", {"TEL;TYPE=CELL:+33 6 12 34 56 78"}) +
                              card("Dupont", "Paul", {"TEL:01 23 45 67 89"}) +
                              card("Smith", "Ann", {"TEL;VALUE=uri:tel:+1-415-555-0100"}));
  const auto contacts = layer("FR");
  const struct {
    const char* handle;
    std::optional<std::string> name;
  } cases[] = {
      {"+33612345678", "Léa Martin"},   {"+33 6 12 34 56 78", "Léa Martin"},
      {"06 12 34 56 78", "Léa Martin"}, {"0612345678", "Léa Martin"},
      {"+33123456789", "Paul Dupont"},  {"0123456789", "Paul Dupont"},
      {"+14155550100", "Ann Smith"},    {"+33612345679", std::nullopt},
      {"12345678", std::nullopt},       {"+4915112345678", std::nullopt},
      {"Famille", std::nullopt},
  };
  for (const auto& [handle, name] : cases) {
    EXPECT_EQ(lookup(*contacts, handle), name) << handle;
  }
}

TEST_F(AddressBook, WithoutARegionOnlyInternationalHandlesMakeNumbers) {
  add_vcf("contacts.vcf", card("Martin", "Léa", {"TEL:+33 6 12 34 56 78"}) +
                              card("Local", "Numéro", {"TEL:06 12 34 56 78"}) +
                              card("Court", "Numéro", {"TEL:6 12 34 56 78"}));
  const auto contacts = layer("ZZ");
  // Book numbers without country code cannot be parsed without a region: they are still compared
  // with the handle, by their national digits. The number may then be any of three people's,
  // and names none of them.
  EXPECT_EQ(lookup(*contacts, "+33612345678"), std::nullopt);
  const auto store = contacts->new_store();
  const auto predicate = contacts->predicate_matching_phone_number(
      *contacts->phone_number_with_string_value("+33612345678"));
  const ContactKey keys[] = {ContactKey::family_name};
  EXPECT_THAT(store->unified_contacts_matching(*predicate, keys).value(),
              ElementsAre(ContactNameParts{"", "Martin"}, ContactNameParts{"", "Local"},
                          ContactNameParts{"", "Court"}));
  EXPECT_EQ(contacts->phone_number_with_string_value("06 12 34 56 78"), nullptr);
}

TEST_F(AddressBook, PhoneTextsLongerThanTheLibraryReadsAreSkippedAndTheRestOfTheCardCounts) {
  // Parsing such a value costs more than linear time: 100,000 digits would hold the listing
  // for a long while.
  const std::string digits(100'000, '6');
  for (const char* region : {"FR", "ZZ"}) {
    add_vcf(
        "contacts.vcf",
        card("Martin", "Léa", {"TEL:" + digits, "TEL:+33 6 12 34 56 78", "EMAIL:lea@example.com"}) +
            card("Long", "Numéro", {"TEL:+" + digits}));
    const auto contacts = layer(region);
    EXPECT_EQ(lookup(*contacts, "+33612345678"), "Léa Martin") << region;
    EXPECT_EQ(lookup(*contacts, "lea@example.com"), "Léa Martin") << region;
    EXPECT_EQ(lookup(*contacts, "+" + digits), std::nullopt) << region;
    EXPECT_EQ(contacts->phone_number_with_string_value(digits), nullptr) << region;
  }
  // The limit is the library's, 250 bytes: a number padded to it still parses.
  const auto contacts = layer("FR");
  const std::string number = "+33612345678";
  EXPECT_NE(
      contacts->phone_number_with_string_value(number + std::string(250 - number.size(), ' ')),
      nullptr);
  EXPECT_EQ(
      contacts->phone_number_with_string_value(number + std::string(251 - number.size(), ' ')),
      nullptr);
}

TEST_F(AddressBook, MatchesEmailAddressesWhateverTheirCase) {
  add_vcf("contacts.vcf", card("Martin", "Léa", {"EMAIL;TYPE=INTERNET:Lea.Martin@Example.COM"}));
  const auto contacts = layer();
  EXPECT_EQ(lookup(*contacts, "lea.martin@example.com"), "Léa Martin");
  EXPECT_EQ(lookup(*contacts, "LEA.MARTIN@EXAMPLE.COM"), "Léa Martin");
  EXPECT_EQ(lookup(*contacts, "lea@example.com"), std::nullopt);
  // A group title joining a number and an address is one text: it names nobody.
  EXPECT_EQ(lookup(*contacts, "+33612345678, lea.martin@example.com"), std::nullopt);
}

TEST_F(AddressBook, ReturnsEveryMatchInFileNameThenCardOrder) {
  add_vcf("b.vcf", card("Troisième", "C", {"TEL:+33612345678"}));
  add_vcf("a.VCF", card("Premier", "A", {"TEL:0612345678"}) +
                       card("Autre", "X", {"TEL:+1 415 555 0100"}) +
                       card("Deuxième", "B", {"TEL:06.12.34.56.78"}));
  add_vcf("notes.txt", card("Ignoré", "Z", {"TEL:+33612345678"}));
  const auto contacts = layer();
  const auto store = contacts->new_store();
  const auto number = contacts->phone_number_with_string_value("+33612345678");
  ASSERT_NE(number, nullptr);
  const ContactKey keys[] = {ContactKey::family_name};
  const auto found =
      store->unified_contacts_matching(*contacts->predicate_matching_phone_number(*number), keys);
  ASSERT_TRUE(found.has_value());
  // Only the fetched key is filled in.
  EXPECT_THAT(*found, ElementsAre(ContactNameParts{"", "Premier"}, ContactNameParts{"", "Deuxième"},
                                  ContactNameParts{"", "Troisième"}));
}

TEST_F(AddressBook, ACardWithoutAStructuredNameIsKnownByItsFormattedName) {
  add_vcf("shop.vcf",
          "BEGIN:VCARD\nVERSION:4.0\nFN:Boulangerie du coin\nTEL:+33 1 23 45 67 89\nEND:VCARD\n");
  const auto contacts = layer();
  EXPECT_EQ(lookup(*contacts, "+33123456789"), "Boulangerie du coin");
}

TEST_F(AddressBook, AMissingFolderIsAnEmptyBookAndAnUnreadableOneAnError) {
  const auto contacts = layer();
  const auto number = contacts->phone_number_with_string_value("+33612345678");
  const auto predicate = contacts->predicate_matching_phone_number(*number);
  const ContactKey keys[] = {ContactKey::given_name, ContactKey::family_name};

  const auto empty = contacts->new_store()->unified_contacts_matching(*predicate, keys);
  ASSERT_TRUE(empty.has_value());
  EXPECT_THAT(*empty, IsEmpty());

  write_file(location_.contacts_folder, "not a folder");
  EXPECT_FALSE(contacts->new_store()->unified_contacts_matching(*predicate, keys).has_value());
}

/// A prompt that records that it was shown and answers (or drops the answer) at once.
struct RecordingPrompt {
  std::optional<bool> answer;
  int shown = 0;

  ConsentPrompt prompt() {
    return [this](AccessCompletion completion) {
      ++shown;
      if (answer) completion(*answer);
    };
  }
};

TEST_F(AddressBook, RemembersTheUsersAnswerAndDoesNotAskAgain) {
  RecordingPrompt user{.answer = true};
  const auto contacts = layer("FR", user.prompt());
  EXPECT_EQ(contacts->authorization_status(), AuthorizationStatus::not_determined);

  EXPECT_TRUE(request_access(*contacts).has_value());
  EXPECT_EQ(stored_status(), "3");
  EXPECT_EQ(layer()->authorization_status(), AuthorizationStatus::authorized);
  EXPECT_TRUE(request_access(*contacts).has_value());
  EXPECT_EQ(user.shown, 1);
}

TEST_F(AddressBook, ARefusalIsRememberedAndAnsweredWithoutAsking) {
  RecordingPrompt user{.answer = false};
  const auto contacts = layer("FR", user.prompt());
  EXPECT_FALSE(request_access(*contacts).has_value());
  EXPECT_EQ(stored_status(), "2");
  EXPECT_FALSE(request_access(*contacts).has_value());
  EXPECT_EQ(user.shown, 1);

  for (const auto status : {AuthorizationStatus::denied, AuthorizationStatus::restricted}) {
    set_status(status);
    EXPECT_FALSE(request_access(*contacts).has_value());
    EXPECT_EQ(user.shown, 1);
  }
}

TEST_F(AddressBook, AnUnansweredOrImpossibleQuestionRefusesAndRemembersNothing) {
  EXPECT_FALSE(request_access(*layer("FR", nullptr)).has_value());
  EXPECT_EQ(stored_status(), std::nullopt);

  RecordingPrompt closed_unanswered;
  EXPECT_FALSE(request_access(*layer("FR", closed_unanswered.prompt())).has_value());
  EXPECT_EQ(closed_unanswered.shown, 1);
  EXPECT_EQ(stored_status(), std::nullopt);
}

/// A prompt that keeps its question open until the test answers it.
struct HeldPrompt {
  std::vector<AccessCompletion> open;

  ConsentPrompt prompt() {
    return [this](AccessCompletion completion) { open.push_back(std::move(completion)); };
  }
};

TEST_F(AddressBook, RequestsWhileTheQuestionIsOpenWaitForItsOneAnswer) {
  for (const bool granted : {false, true}) {
    fs::remove(location_.authorization_file);
    HeldPrompt user;
    const auto contacts = layer("FR", user.prompt());
    std::vector<bool> answers;
    const auto record = [&answers](bool answer) { answers.push_back(answer); };
    contacts->new_store()->request_access(record);
    contacts->new_store()->request_access(record);
    ASSERT_EQ(user.open.size(), 1u);
    EXPECT_THAT(answers, IsEmpty());

    user.open.front()(granted);
    EXPECT_THAT(answers, ElementsAre(granted, granted));
    EXPECT_EQ(stored_status(), granted ? "3" : "2");
    contacts->new_store()->request_access(record);
    EXPECT_EQ(user.open.size(), 1u);
    EXPECT_THAT(answers, ElementsAre(granted, granted, granted));
  }
}

TEST_F(AddressBook, AQuestionClosedUnansweredRefusesEveryWaitingRequestAndIsAskedAgain) {
  HeldPrompt user;
  const auto contacts = layer("FR", user.prompt());
  // Held by each waiting completion: once only the test holds it, both were dropped, which
  // is how a request is refused without an answer.
  const auto waiting = std::make_shared<int>(0);
  std::vector<bool> answers;
  for (int i = 0; i < 2; ++i) {
    contacts->new_store()->request_access(
        [waiting, &answers](bool answer) { answers.push_back(answer); });
  }
  ASSERT_EQ(user.open.size(), 1u);
  EXPECT_GT(waiting.use_count(), 2);

  user.open.clear();
  EXPECT_EQ(waiting.use_count(), 1);
  EXPECT_THAT(answers, IsEmpty());
  EXPECT_EQ(stored_status(), std::nullopt);

  contacts->new_store()->request_access([](bool) {});
  EXPECT_EQ(user.open.size(), 1u);
}

TEST_F(AddressBook, AGrantThatCannotBeRememberedIsNotReportedAsGranted) {
  write_file(location_.authorization_file.parent_path(), "a file where the folder should be");
  RecordingPrompt user{.answer = true};
  EXPECT_FALSE(request_access(*layer("FR", user.prompt())).has_value());
  EXPECT_EQ(user.shown, 1);
}

TEST_F(AddressBook, AnUnreadableStatusMeansNotDetermined) {
  for (const char* content : {"", "9\n", "autorisé\n", "-1"}) {
    write_file(location_.authorization_file, content);
    EXPECT_EQ(layer()->authorization_status(), AuthorizationStatus::not_determined) << content;
  }
  write_file(location_.authorization_file, "4\n");
  EXPECT_EQ(layer()->authorization_status(), AuthorizationStatus::limited);
}

TEST_F(AddressBook, OnePassMatchesNameHandlesAsQueriesOneByOneDo) {
  add_vcf("contacts.vcf",
          card("Martin", "Léa", {"TEL:06 12 34 56 78", "EMAIL:Lea@Example.com"}) +
              card("Petit", "Marie", {"TEL:+33 6 11 22 33 44", "EMAIL:marie@example.fr"}) +
              card("Petit", "Marie-Anne", {"TEL:+33611223344"}) + card("", "", {"TEL:0655667788"}) +
              card("Dupont", "Paul", {"TEL:+44 20 7946 0958"}) +
              card("Inconnu", "Numéro", {"TEL:12"}));
  set_status(AuthorizationStatus::authorized);
  const auto contacts = layer("FR");
  const auto finder = ContactFinder::open(*contacts);
  ASSERT_TRUE(finder);
  ASSERT_TRUE(finder->knows_cards());
  for (const char* handle : {
           "+33612345678",       // international, card in national form
           "06 12 34 56 78",     // national with spaces
           "0612345678",         // national
           "+33 6 12 34 56 78",  // international with spaces
           "LEA@example.COM",    // e-mail in another case
           "+33611223344",       // in two cards: the first one's name
           "0655667788",         // a card without a usable name
           "+442079460958",      // another country
           "020 7946 0958",      // that number in a French reading: another number
           "+33700000000",       // nobody
           "lea@example.co",     // nobody
           "Famille",            // a chat's own name
           "+33612345678, lea@example.com",
       }) {
    auto found = finder->find(handle);
    EXPECT_EQ(found ? std::optional(found->name) : std::nullopt, lookup(*contacts, handle))
        << handle;
  }
}

TEST_F(AddressBook, ResolvesTheListingOnceGranted) {
  add_vcf("contacts.vcf", card("Martin", "Léa", {"TEL:06 12 34 56 78", "EMAIL:lea@example.com"}));
  std::vector<ConversationSummary> list = {
      {"3", "lea@example.com", false}, {"2", "+33612345678", false}, {"1", "Famille", true}};
  resolve_contact_names(*layer(), list);
  EXPECT_EQ(list[0].title, "lea@example.com");  // not granted yet

  set_status(AuthorizationStatus::authorized);
  resolve_contact_names(*layer(), list);
  EXPECT_EQ(list,
            (std::vector<ConversationSummary>{
                {"3", "Léa Martin", false}, {"2", "Léa Martin", false}, {"1", "Famille", true}}));
}

TEST_F(AddressBook, NamesTheSendersOfAnExportOnceGranted) {
  add_vcf("contacts.vcf",
          card("Martin", "Léa", {"TEL:06 12 34 56 78", "EMAIL:Lea@Example.com"}) +
              card("Petit", "Marie", {"TEL:+33 6 11 22 33 44"}) +
              "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Marie Petit\r\nTEL:06 55 66 77 88\r\n"
              "END:VCARD\r\n");
  const std::vector<std::string> senders = {"+33611223344", "Moi",          "+33655667788",
                                            "+33699999999", "+33611223344", "lea@example.com"};
  std::vector<ChatMessage> messages;
  for (const std::string& sender : senders) messages.push_back({sender, "texte", {}, {}});
  const auto senders_of = [&messages] {
    std::vector<std::string> list;
    for (const ChatMessage& message : messages) list.emplace_back(message.sender);
    return list;
  };

  name_senders(*layer(), messages, "Moi");
  EXPECT_EQ(senders_of(), senders);  // not granted yet

  set_status(AuthorizationStatus::authorized);
  name_senders(*layer(), messages, "Moi");
  EXPECT_THAT(senders_of(),
              ElementsAre("Marie Petit (+33611223344)", "Moi", "Marie Petit (+33655667788)",
                          "+33699999999", "Marie Petit (+33611223344)", "Léa Martin"));
}

TEST(RegionOfLocale, TakesTheTerritoryOrTheUnknownRegion) {
  const struct {
    const char* locale;
    const char* region;
  } cases[] = {
      {"fr_FR.UTF-8", "FR"}, {"fr_CA", "CA"}, {"de_de.utf8@euro", "DE"},
      {"en_US@x", "US"},     {"C", "ZZ"},     {"C.UTF-8", "ZZ"},
      {"POSIX", "ZZ"},       {"", "ZZ"},      {"es_419.UTF-8", "ZZ"},
      {"fr", "ZZ"},
  };
  for (const auto& [locale, region] : cases) EXPECT_EQ(region_of_locale(locale), region) << locale;
}

TEST(UserAddressBookLocation, FollowsTheXdgFoldersOrTheHomeFolder) {
  const auto saved = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  const auto home = saved("HOME"), data = saved("XDG_DATA_HOME"), config = saved("XDG_CONFIG_HOME");

  setenv("HOME", "/home/lea", 1);
  unsetenv("XDG_DATA_HOME");
  setenv("XDG_CONFIG_HOME", "relative/is/ignored", 1);
  auto location = user_address_book_location();
  ASSERT_TRUE(location.has_value());
  EXPECT_EQ(location->contacts_folder, "/home/lea/.local/share/parlivo/contacts");
  EXPECT_EQ(location->authorization_file, "/home/lea/.config/parlivo/contacts-authorization");

  setenv("XDG_DATA_HOME", "/data", 1);
  setenv("XDG_CONFIG_HOME", "/config", 1);
  location = user_address_book_location();
  ASSERT_TRUE(location.has_value());
  EXPECT_EQ(location->contacts_folder, "/data/parlivo/contacts");
  EXPECT_EQ(location->authorization_file, "/config/parlivo/contacts-authorization");

  for (const auto& [name, value] :
       {std::pair{"HOME", home}, {"XDG_DATA_HOME", data}, {"XDG_CONFIG_HOME", config}}) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
}

}  // namespace
}  // namespace parlivo::contacts
