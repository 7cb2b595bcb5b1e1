// Phone backups as a source, each side by side with its baseline (bench/README.md):
// - the listing of 20,000 conversations from an encrypted backup just unlocked, from the same
//   backup unencrypted, and from the same database as a Mac's chat.db; and from the two backups
//   again with the whole database in sms.db's journal (the worst a backup taken while Messages
//   was writing can be: every page read through the journal's index);
// - an archive of 64 MB of attachments from an encrypted backup, from the same backup
//   unencrypted, and the decryption alone of the same bytes (what `openssl enc -d` does).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/large_listing.hpp"
#include "core/backup/backup.hpp"
#include "core/common/c_ptr.hpp"
#include "core/export/export_conversation.hpp"
#include "core/store/conversation_listing.hpp"
#include "tools/fixtures/fixture_backup.hpp"
#include "tools/fixtures/scratch_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace parlivo;

constexpr int kAttachments = 16;
constexpr std::size_t kAttachmentBytes = 4u << 20;
constexpr const char* kPassword = "banc d’essai";

std::string random_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(size));
  return bytes;
}

/// A home and its two backups, made once for every benchmark.
struct Backups {
  fixtures::ScratchFolder folder{"parlivo-backup-bench"};
  fs::path mac = folder.path() / "mac";
  fs::path phone = folder.path() / "phone";
  fs::path output = folder.path() / "output";
  std::string chat_id;
  std::shared_ptr<const exports::MessagesSource> plain;
  std::shared_ptr<const exports::MessagesSource> encrypted;
  std::shared_ptr<const exports::MessagesSource> plain_journal;
  std::shared_ptr<const exports::MessagesSource> encrypted_journal;

  Backups() {
    fixtures::FixtureHome home(mac);
    bench::add_large_listing(home);
    const auto handle = home.add_handle("+33600000001");
    const auto chat = home.add_chat({.chat_identifier = "+33600000001", .handles = {handle}});
    chat_id = chat.id();
    for (int i = 0; i < kAttachments; ++i) {
      const std::string name = "video-" + std::to_string(i) + ".mov";
      home.add_message(chat, {.text = "Vidéo " + std::to_string(i),
                              .date = fixtures::nanoseconds_since_2001(2026, 12, 1, 12, i, 0),
                              .handle = handle,
                              .attachments = {{.filename = "~/Library/Messages/Attachments/" +
                                                           std::to_string(i) + "/" + name,
                                               .transfer_name = name,
                                               .mime_type = "video/quicktime",
                                               .content = random_bytes(kAttachmentBytes)}}});
    }
    home.write();
    const fs::path backups = phone / "Library/Application Support/MobileSync/Backup";
    fixtures::write_backup(home, backups / "plain", {});
    fixtures::write_backup(home, backups / "encrypted", {.password = kPassword});
    fixtures::write_backup(home, backups / "plain journal", {.messages_only_in_journal = true});
    fixtures::write_backup(home, backups / "encrypted journal",
                           {.password = kPassword, .messages_only_in_journal = true});
    fs::create_directories(output);
    ::setenv("HOME", phone.c_str(), 1);
    plain = *backup::open_backup("plain");
    encrypted = *backup::open_backup("encrypted", *backup::unlock_backup("encrypted", kPassword));
    plain_journal = *backup::open_backup("plain journal");
    encrypted_journal = *backup::open_backup(
        "encrypted journal", *backup::unlock_backup("encrypted journal", kPassword));
  }
};

Backups& backups() {
  static Backups made;
  return made;
}

void list(benchmark::State& state, const std::shared_ptr<const exports::MessagesSource>& source) {
  for (auto _ : state) {
    auto listed = store::list_conversation_summaries(
        nullptr, nullptr, source ? source->open_database : store::DatabaseOpener());
    if (!listed) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(listed);
  }
}

void BM_ListingMacDatabase(benchmark::State& state) {
  auto& made = backups();
  ::setenv("HOME", made.mac.c_str(), 1);
  list(state, nullptr);
  ::setenv("HOME", made.phone.c_str(), 1);
}
BENCHMARK(BM_ListingMacDatabase)->Unit(benchmark::kMillisecond);

void BM_ListingPlainBackup(benchmark::State& state) {
  list(state, backups().plain);
}
BENCHMARK(BM_ListingPlainBackup)->Unit(benchmark::kMillisecond);

void BM_ListingEncryptedBackup(benchmark::State& state) {
  list(state, backups().encrypted);
}
BENCHMARK(BM_ListingEncryptedBackup)->Unit(benchmark::kMillisecond);

void BM_ListingPlainBackupFromJournal(benchmark::State& state) {
  list(state, backups().plain_journal);
}
BENCHMARK(BM_ListingPlainBackupFromJournal)->Unit(benchmark::kMillisecond);

void BM_ListingEncryptedBackupFromJournal(benchmark::State& state) {
  list(state, backups().encrypted_journal);
}
BENCHMARK(BM_ListingEncryptedBackupFromJournal)->Unit(benchmark::kMillisecond);

void archive(benchmark::State& state,
             const std::shared_ptr<const exports::MessagesSource>& source) {
  auto& made = backups();
  for (auto _ : state) {
    exports::ExportRequest request{made.chat_id, "Banc", "Moi", made.output.string()};
    request.source = source;
    const auto exported = exports::export_conversation(request);
    if (!exported || exported->missing_attachments != 0) state.SkipWithError("export failed");
    state.PauseTiming();
    fs::remove_all(made.output);
    fs::create_directories(made.output);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kAttachments *
                          static_cast<std::int64_t>(kAttachmentBytes));
}

void BM_ArchivePlainBackup(benchmark::State& state) {
  archive(state, backups().plain);
}
BENCHMARK(BM_ArchivePlainBackup)->Unit(benchmark::kMillisecond);

void BM_ArchiveEncryptedBackup(benchmark::State& state) {
  archive(state, backups().encrypted);
}
BENCHMARK(BM_ArchiveEncryptedBackup)->Unit(benchmark::kMillisecond);

/// What `openssl enc -d -aes-256-cbc` does over the same bytes, in large reads.
void BM_DecryptSameBytes(benchmark::State& state) {
  const std::string key = random_bytes(32);
  const std::string cipher = random_bytes(kAttachments * kAttachmentBytes);
  std::vector<unsigned char> plain(64u << 10);
  for (auto _ : state) {
    const parlivo::c_ptr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> context(EVP_CIPHER_CTX_new());
    const unsigned char iv[16] = {};
    EVP_DecryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr,
                       reinterpret_cast<const unsigned char*>(key.data()), iv);
    EVP_CIPHER_CTX_set_padding(context.get(), 0);
    for (std::size_t at = 0; at < cipher.size(); at += plain.size()) {
      int written = 0;
      EVP_DecryptUpdate(context.get(), plain.data(), &written,
                        reinterpret_cast<const unsigned char*>(cipher.data()) + at,
                        static_cast<int>(plain.size()));
      benchmark::DoNotOptimize(plain.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(cipher.size()));
}
BENCHMARK(BM_DecryptSameBytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
