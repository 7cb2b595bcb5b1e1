// Builds the homes of the encrypted backup archive benchmark (bench/backup_archive_bench.sh):
// WORK/mac, a Mac home of one conversation of ATTACHMENTS messages, each with a movie of BYTES
// random (incompressible) bytes, stored in the archive as it is; and WORK/phone, a home whose
// only backup, "bench", is that conversation's phone backup encrypted with the password
// "banc d’essai", its keybag derived with ITERATIONS iterations (real backups take ten million,
// which would time the unlocking rather than the archive), its manifest listing first OTHER_FILES
// files of no conversation, as a phone's backup lists its photos' and other applications' files
// (without their stored files, which are never read). Prints the conversation's id, and
// writes WORK/stored-attachments.txt: one line per attachment's stored file, its key in
// hexadecimal and its path, for the tools that decrypt the same bytes.
//
//   backup_bench_home WORK [ATTACHMENTS BYTES [ITERATIONS [OTHER_FILES]]]
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "tools/fixtures/fixture_backup.hpp"

namespace {

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char c : bytes) {
    text += kHex[c >> 4];
    text += kHex[c & 0xf];
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4 && argc != 5 && argc != 6) {
    std::cerr << "usage: backup_bench_home WORK [ATTACHMENTS BYTES [ITERATIONS [OTHER_FILES]]]\n";
    return 2;
  }
  const long attachments = argc >= 4 ? std::atol(argv[2]) : 256;
  const long bytes = argc >= 4 ? std::atol(argv[3]) : 4L << 20;
  const long iterations = argc >= 5 ? std::atol(argv[4]) : 1;
  const long other_files = argc == 6 ? std::atol(argv[5]) : 0;
  if (attachments <= 0 || bytes <= 0 || iterations <= 0 || other_files < 0) {
    std::cerr << "backup_bench_home: ATTACHMENTS, BYTES and ITERATIONS > 0 and OTHER_FILES >= 0 "
                 "expected\n";
    return 2;
  }

  using namespace parlivo::fixtures;
  const std::filesystem::path work = argv[1];
  FixtureHome home(work / "mac");
  const auto other = home.add_handle("+33 6 12 34 56 78");
  const auto chat = home.add_chat({.chat_identifier = "+33612345678", .handles = {other}});
  std::mt19937_64 generator(42);
  std::string contents(static_cast<std::size_t>(bytes), '\0');
  const std::int64_t start = nanoseconds_since_2001(2026, 12, 1, 8, 0, 0);
  for (long i = 0; i < attachments; ++i) {
    for (std::size_t at = 0; at < contents.size(); at += 8) {
      const auto word = generator();
      const std::size_t count = std::min<std::size_t>(8, contents.size() - at);
      contents.replace(at, count, reinterpret_cast<const char*>(&word), count);
    }
    const std::string name = "video-" + std::to_string(i) + ".mov";
    home.add_message(
        chat,
        {.text = "Vidéo " + std::to_string(i),
         .date = start + i * 60'000'000'000LL,
         .is_from_me = i % 2,
         .handle = other,
         .attachments = {{.filename = "~/Library/Messages/Attachments/" + std::to_string(i % 100) +
                                      "/" + std::to_string(i) + "/" + name,
                          .transfer_name = name,
                          .mime_type = "video/quicktime",
                          .content = contents}}});
  }
  home.write();

  const BackupOptions options{.password = "banc d’essai",
                              .iterations = static_cast<std::uint32_t>(iterations),
                              .other_files = static_cast<std::uint32_t>(other_files)};
  const auto folder = work / "phone/Library/Application Support/MobileSync/Backup/bench";
  const auto stored = write_backup(home, folder, options);
  std::ofstream list(work / "stored-attachments.txt", std::ios::trunc);
  for (const auto& file : stored) {
    if (file.domain != "MediaDomain") continue;
    list << hex(file.key) << " " << (folder / file.stored).string() << "\n";
  }
  if (!list.flush()) {
    std::cerr << "backup_bench_home: cannot write stored-attachments.txt\n";
    return 1;
  }
  std::cout << chat.id() << "\n";
  return 0;
}
