// parlivo-fuzz-seeds OUTPUT_FOLDER: writes a starting corpus for each fuzz target into
// OUTPUT_FOLDER/<target>/, made with the project's own fixture builders and the shapes of real
// data: archived message bodies, vCards of each version, the page's bridge messages, attachment
// rows and file names as senders choose them, HEIF grids. The fuzzers grow their corpus from there.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/fixtures/attributed_body_encoder.hpp"
#include "tools/fixtures/heif_grid.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

void write_seeds(const fs::path& folder, const std::vector<std::string>& seeds) {
  fs::create_directories(folder);
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    std::ofstream(folder / ("seed-" + std::to_string(i + 1)), std::ios::binary) << seeds[i];
  }
}

/// Texts joined the way FuzzedDataProvider::ConsumeRandomLengthString splits them ("\" then any
/// other byte ends a string), followed by `tail`, from which the provider takes its numbers.
std::string provider_input(std::initializer_list<std::string_view> texts, std::string_view tail) {
  std::string input;
  for (const std::string_view text : texts) {
    for (const char c : text) {
      input += c;
      if (c == '\\') input += '\\';
    }
    input += "\\ ";
  }
  return input + std::string(tail);
}

std::vector<std::string> attributed_bodies() {
  std::vector<std::string> seeds;
  for (const std::string_view text :
       {std::string_view("Bonjour"), std::string_view("Rendez-vous à 18 h ?\nÀ tout à l’heure"),
        std::string_view("\xEF\xBF\xBC photo jointe \xEF\xBF\xBC"),
        std::string_view("𝖍𝖊𝖑𝖑𝖔 𝖜𝖔𝖗𝖑𝖉 👋🏽"), std::string_view("https://example.org/a?b=c")}) {
    seeds.push_back(parlivo::fixtures::encode_attributed_body(text));
  }
  // Lengths that take the 16-bit prefix.
  seeds.push_back(parlivo::fixtures::encode_attributed_body(std::string(300, 'a')));
  seeds.push_back(parlivo::fixtures::encode_attributed_body(std::string(1200, 'e') + "é"));
  return seeds;
}

std::vector<std::string> attachment_rows() {
  return {
      provider_input(
          {"~/Library/Messages/Attachments/4a/10/IMG_0001.HEIC", "IMG_0001.HEIC", "image/heic",
           "~/Library/Messages/Attachments/4b/11/Vidéo.mov", "Vidéo.mov", "video/quicktime"},
          "\x01\x01\x01\x02\x01\x01\x01\x01"sv),
      provider_input({"~/Library/Messages/Attachments/00/00/photo.jpg", "", "", "", "facture.pdf",
                      "application/pdf", "/absolute/path/note.txt", " ", "text/plain"},
                     "\x03\x03\x03\x03\x03\x03\x03\x03\x03\x00\x02"sv),
      provider_input({"photo.jpg\x1E/etc/hosts\x1Fvacances.jpg",
                      "a\x1F"
                      "b",
                      "c\x1E"
                      "d"},
                     "\x05\x05\x05\x00\x00"sv),
  };
}

std::vector<std::string> vcards() {
  return {
      "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Léa Martin\r\nN:Martin;Léa;;;\r\n"
      "TEL;VALUE=uri;TYPE=cell:tel:+33-6-12-34-56-78\r\nitem1.EMAIL;TYPE=work:lea@example.com\r\n"
      "END:VCARD\r\n",
      "begin:vcard\nversion:3.0\nn:Dupont;Paul\nfn:Paul Dupont\ntel;type=HOME,VOICE:06 12 34 56 "
      "78\nemail;type=INTERNET: paul@example.com \nend:vcard\n",
      "BEGIN:VCARD\r\nVERSION:2.1\r\nN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:Fran=C3=A7ois=\r\n"
      "e;C=C3=A9line\r\nTEL;CELL:+33612345678\r\nEND:VCARD\r\n",
      "BEGIN:VCARD\nVERSION:2.1\nN;QUOTED-PRINTABLE;CHARSET=ISO-8859-1:M=FCller;J=FCrgen\n"
      "FN;CHARSET=ISO-8859-1:J\xFCrgen\nEND:VCARD\n",
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Anne-Marie de la \r\n Fontaine\r\nN:de la Fontaine;Anne\r\n"
      "\t-Marie\r\nEMAIL:anne@exa\r\n mple.org\r\nEND:VCARD\r\n",
      "BEGIN:VCARD\nVERSION:4.0\nFN:O'Brien\\, Anne\\nSecond\nN:O\\;Brien;Anne,Marie;;;\n"
      "FN;ALTID=\"x:y;z\":Zoé\nEND:VCARD\nBEGIN:VCARD\nN:Trois;C\nTEL:3\n",
  };
}

std::vector<std::string> bridge_messages() {
  return {
      R"({"command":"list_conversations","args":{}})",
      R"({"command":"request_contacts_access"})",
      R"({"command":"export_conversation","args":{"conversationId":"12","conversationName":"Léa","selfName":"Moi","outputDirectory":"/home/lea/Exports"}})",
      R"({"command":"dialog:open","args":{"options":{"title":"Choisir","directory":true,"multiple":false,"defaultPath":"/home/lea"}}})",
      R"({"command":"opener:reveal_item_in_dir","args":{"paths":["/home/lea/Parlivo — Léa.zip"]}})",
      R"({"command":"opener:open_url","args":{"url":"https://example.org"}})",
      R"({"command":"dialog:message","args":{"message":"Bonjour","title":"Parlivo"}})",
      R"({"command":"app:version","args":{"extra":[[[[{"a":[1,2.5e3,null,true]}]]]]}})",
  };
}

std::vector<std::string> file_names() {
  return {
      provider_input({"IMG_0001.HEIC", "IMG_0001.heic", "IMG_0001.HEIC", "photo"}, "\x40"sv),
      provider_input({"facture\u202Efdp.exe", "..", ".", "a/b:c\\d", " \t", ".profil"}, "\x00"sv),
      provider_input({std::string(260, 'n') + ".jpeg", "Ré" + std::string(250, 'e') + ".mov"},
                     "\xff"sv),
  };
}

// Grids of one, two and sixteen tiles a side naming one coded tile: the first two of a size a
// camera takes, the last a photo bomb. The real photos and voice messages of the conversion
// tests are added by scripts/fuzz.sh.
std::vector<std::string> heif_grids() {
  return {parlivo::fixtures::heif_grid_bomb(1), parlivo::fixtures::heif_grid_bomb(2),
          parlivo::fixtures::heif_grid_bomb(16)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: parlivo-fuzz-seeds OUTPUT_FOLDER\n";
    return 2;
  }
  const fs::path output = argv[1];
  write_seeds(output / "fuzz_attributed_body", attributed_bodies());
  write_seeds(output / "fuzz_attachments", attachment_rows());
  write_seeds(output / "fuzz_vcard", vcards());
  write_seeds(output / "fuzz_bridge_message", bridge_messages());
  write_seeds(output / "fuzz_file_names", file_names());
  write_seeds(output / "fuzz_photo_plan", heif_grids());
  write_seeds(output / "fuzz_caf", {});
  return 0;
}
