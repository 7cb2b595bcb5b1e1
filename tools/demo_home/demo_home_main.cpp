// parlivo-demo-home DIR: writes DIR/Library/Messages/chat.db with a few believable French
// conversations and their photos, and an address book of most of their participants in
// DIR/.local/share/parlivo/contacts/, so the application, contact names included, can be tried
// without a Mac's history. It also holds, in DIR/Library/Application Support/MobileSync/Backup/,
// an encrypted backup of a phone with the same conversations (password: kDemoBackupPassword).
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#ifdef PARLIVO_DEMO_BACKUP
#include "tools/fixtures/fixture_backup.hpp"
#endif
#include "tools/fixtures/fixture_home.hpp"
#include "tools/fixtures/png_image.hpp"

namespace {

using parlivo::fixtures::AttachmentRow;
using parlivo::fixtures::ChatRef;
using parlivo::fixtures::FixtureHome;
using parlivo::fixtures::HandleRef;
using parlivo::fixtures::MessageRow;
using parlivo::fixtures::nanoseconds_since_2001;

#ifdef PARLIVO_DEMO_BACKUP
/// The demo backup's password, given in the README.
constexpr const char* kDemoBackupPassword = "parlivo-demo";
#endif

constexpr std::int64_t kLove = 2000;  // tapback types, hidden from the transcript
constexpr std::int64_t kLike = 2001;
constexpr std::int64_t kLaugh = 2003;

struct Writer {
  FixtureHome& home;
  int photo_count = 0;

  AttachmentRow photo(std::uint32_t from_rgb, std::uint32_t to_rgb, bool still_on_disk = true) {
    ++photo_count;
    const std::string name = "IMG_" + std::to_string(4200 + photo_count) + ".PNG";
    AttachmentRow row{
        .filename = "~/Library/Messages/Attachments/" + std::to_string(10 + photo_count) + "/0" +
                    std::to_string(photo_count % 10) + "/demo-" + std::to_string(photo_count) +
                    "/" + name,
        .transfer_name = name,
        .mime_type = "image/png",
    };
    if (still_on_disk) row.content = parlivo::fixtures::make_png(96, 72, from_rgb, to_rgb);
    return row;
  }

  void text(ChatRef chat, std::int64_t date, std::optional<HandleRef> from, std::string body) {
    home.add_message(
        chat, {.text = std::move(body), .date = date, .is_from_me = from ? 0 : 1, .handle = from});
  }

  void tapback(ChatRef chat, std::int64_t date, std::optional<HandleRef> from, std::int64_t type,
               std::string description) {
    home.add_message(chat, {.text = std::move(description),
                            .date = date,
                            .is_from_me = from ? 0 : 1,
                            .handle = from,
                            .associated_message_type = type});
  }
};

std::int64_t at(int year, int month, int day, int hour, int minute) {
  return nanoseconds_since_2001(year, month, day, hour, minute, 0);
}

void write_demo(const std::string& dir) {
  FixtureHome home(dir);
  Writer w{home};

  const HandleRef maman = home.add_handle("+33612345678");
  const HandleRef papa = home.add_handle("+33698765432");
  const HandleRef lea = home.add_handle("lea.martin@icloud.com");
  const HandleRef thomas = home.add_handle("thomas.dubois@gmail.com");
  const HandleRef boulangerie = home.add_handle("+33145678900", "SMS");
  const HandleRef camille = home.add_handle("+33777889900");

  const ChatRef famille = home.add_chat({.chat_identifier = "chat830175203318",
                                         .display_name = "Famille",
                                         .handles = {maman, papa, lea}});
  w.text(famille, at(2024, 3, 9, 18, 2), maman,
         "Coucou tout le monde ! On fait un repas dimanche midi à la maison ?");
  w.text(famille, at(2024, 3, 9, 18, 10), lea, "Oui ! Je ramène le dessert 🍰");
  w.tapback(famille, at(2024, 3, 9, 18, 11), maman, kLove,
            "A adoré « Oui ! Je ramène le dessert 🍰 »");
  w.text(famille, at(2024, 3, 9, 18, 25), std::nullopt,
         "Avec plaisir.\nJe serai là vers midi et demi,\nje m’occupe du vin.");
  w.text(famille, at(2024, 3, 10, 15, 40), papa, "Merci à tous pour ce bon moment.");
  home.add_message(famille,
                   {.text = "Les photos du repas",
                    .date = at(2024, 3, 10, 15, 42),
                    .handle = papa,
                    .attachments = {w.photo(0xF2C14E, 0xD1495B), w.photo(0x66A182, 0x2E4057)}});
  w.tapback(famille, at(2024, 3, 10, 15, 50), lea, kLike, "A aimé une image");
  home.add_message(famille, {.date = at(2024, 8, 2, 11, 5),
                             .handle = maman,
                             .attachments = {w.photo(0x00798C, 0xEDAE49, false)}});
  w.text(famille, at(2024, 8, 2, 11, 6), maman, "La vue depuis la terrasse à Biarritz !");
  w.text(famille, at(2025, 12, 24, 9, 15), lea, "Joyeux Noël à tous ! 🎄");

  const ChatRef ami =
      home.add_chat({.chat_identifier = "thomas.dubois@gmail.com", .handles = {thomas}});
  w.text(ami, at(2024, 1, 20, 20, 31), thomas, "Tu as vu le match hier soir ?");
  w.text(ami, at(2024, 1, 20, 20, 33), std::nullopt, "Oui, quelle fin de match 😅");
  w.tapback(ami, at(2024, 1, 20, 20, 34), thomas, kLaugh,
            "A ri de « Oui, quelle fin de match 😅 »");
  w.text(ami, at(2024, 6, 14, 12, 0), thomas,
         "On se retrouve au café place Bellecour ?\n— 13 h ?\n— ou 13 h 30 ?");
  w.text(ami, at(2024, 6, 14, 12, 3), std::nullopt, "13 h 30, parfait.");
  home.add_message(ami, {.text = "Le plan pour samedi",
                         .date = at(2025, 4, 5, 9, 12),
                         .is_from_me = 1,
                         .attachments = {{.filename = "~/Library/Messages/Attachments/7a/10/"
                                                      "demo-plan/plan-randonnee.pdf",
                                          .transfer_name = "plan-randonnée.pdf",
                                          .mime_type = "application/pdf"}}});
  w.text(ami, at(2025, 4, 5, 9, 20), thomas, "Reçu, merci !");

  const ChatRef boutique = home.add_chat(
      {.chat_identifier = "+33145678900", .service_name = "SMS", .handles = {boulangerie}});
  w.text(boutique, at(2025, 2, 3, 8, 0), boulangerie,
         "Boulangerie Martin : votre commande n°4821 (2 baguettes, 1 galette) est prête.");
  w.text(boutique, at(2025, 2, 3, 8, 12), std::nullopt, "Merci, je passe vers 10 h.");
  w.text(boutique, at(2025, 2, 3, 8, 13), boulangerie, "Parfait, à tout à l’heure !");

  const ChatRef ancien = home.add_chat({.chat_identifier = "+33777889900", .handles = {camille}});
  // Older databases counted dates in seconds and kept the text in `text`.
  home.add_message(ancien, {.text = "Salut, c’est Camille ! Nouveau numéro 😊",
                            .storage = parlivo::fixtures::TextStorage::text_column,
                            .date = 595'000'000,
                            .handle = camille});
  home.add_message(ancien, {.text = "Bien noté, merci !",
                            .storage = parlivo::fixtures::TextStorage::text_column,
                            .date = 595'003'600,
                            .is_from_me = 1});
  home.add_message(ancien, {.text = "Photo de vacances",
                            .date = at(2024, 7, 21, 17, 45),
                            .handle = camille,
                            .attachments = {w.photo(0x3A86FF, 0xFFBE0B)}});

  // An unnamed group: listed by its members' numbers and addresses, or by their names.
  const HandleRef hugo = home.add_handle("+33699999999");
  const ChatRef ski =
      home.add_chat({.chat_identifier = "chat275113904817", .handles = {lea, thomas, hugo}});
  w.text(ski, at(2025, 1, 18, 19, 30), thomas,
         "Alors, ce week-end à La Clusaz, on part à quelle heure ?");
  w.text(ski, at(2025, 1, 18, 19, 34), lea, "7 h devant chez moi, je conduis 🚗");
  w.text(ski, at(2025, 1, 18, 19, 41), hugo, "Je prends les forfaits pour tout le monde.");
  w.text(ski, at(2025, 1, 18, 19, 45), std::nullopt, "Top, merci Hugo !");

  home.write();
#ifdef PARLIVO_DEMO_BACKUP
  // Far fewer iterations than a phone's ten million, so that unlocking the demo is instant.
  parlivo::fixtures::write_backup(home,
                                  std::filesystem::path(dir) /
                                      "Library/Application Support/MobileSync/Backup" /
                                      "00008110-000A1B2C3D4E5F60",
                                  {.password = kDemoBackupPassword, .iterations = 10000});
#endif
}

/// The people of the demo as an address book would hold them: numbers written the way people
/// type them, national or international, and e-mail addresses in any case. The bakery and Hugo
/// are not in it, so they stay numbers.
constexpr std::string_view kDemoAddressBook =
    "BEGIN:VCARD\r\nVERSION:3.0\r\nN:;Maman;;;\r\nFN:Maman\r\n"
    "TEL;TYPE=CELL:06 12 34 56 78\r\nEND:VCARD\r\n"
    "BEGIN:VCARD\r\nVERSION:3.0\r\nN:;Papa;;;\r\nFN:Papa\r\n"
    "TEL;TYPE=CELL:+33 6 98 76 54 32\r\nEND:VCARD\r\n"
    "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Martin;Léa;;;\r\nFN:Léa Martin\r\n"
    "EMAIL;TYPE=INTERNET:Lea.Martin@icloud.com\r\nEND:VCARD\r\n"
    "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Dubois;Thomas;;;\r\nFN:Thomas Dubois\r\n"
    "EMAIL;TYPE=INTERNET:thomas.dubois@gmail.com\r\nEND:VCARD\r\n"
    "BEGIN:VCARD\r\nVERSION:4.0\r\nN:Roux;Camille;;;\r\nFN:Camille Roux\r\n"
    "TEL;VALUE=uri;TYPE=cell:tel:+33-7-77-88-99-00\r\nEND:VCARD\r\n";

/// DIR/.local/share/parlivo/contacts/demo.vcf, where the Linux build looks when XDG_DATA_HOME
/// points into DIR (scripts/run.sh sets it so).
void write_address_book(const std::filesystem::path& dir) {
  const std::filesystem::path folder = dir / ".local/share/parlivo/contacts";
  std::filesystem::create_directories(folder);
  std::ofstream file(folder / "demo.vcf", std::ios::binary | std::ios::trunc);
  file << kDemoAddressBook;
  file.close();
  if (!file) throw std::runtime_error("cannot write " + (folder / "demo.vcf").string());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: parlivo-demo-home DIR\n");
    return 2;
  }
  try {
    write_demo(argv[1]);
    write_address_book(argv[1]);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "parlivo-demo-home: %s\n", error.what());
    return 1;
  }
  return 0;
}
