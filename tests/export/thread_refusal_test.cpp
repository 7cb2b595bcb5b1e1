// Exports on a system that gives no thread: this binary's own pthread_create refuses to start
// any while `refusing` is set, as a process at its thread limit would (EAGAIN, which std::thread
// throws as std::system_error). The history read, the conversions, the deflater and the
// output writer then do their work on the export's own thread; the archive is the same.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "core/export/export_conversation.hpp"
#include "core/media/media_conversion.hpp"
#include "tests/support/command_output.hpp"
#include "tests/support/scratch_folder.hpp"
#include "tools/fixtures/fixture_home.hpp"

namespace {

std::atomic<bool> refusing{false};
std::atomic<int> refused{0};
// Threads still started once `refusing` is set.
std::atomic<int> allowed{0};

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) {
  if (refusing) {
    if (allowed == 0) {
      ++refused;
      return EAGAIN;
    }
    --allowed;
  }
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto create = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  return create(thread, attributes, start, argument);
}

namespace parlivo::exports {
namespace {

namespace fs = std::filesystem;
using test_support::entries_of;
using test_support::run_command;
using test_support::ScratchFolder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string read_fixture(std::string_view name) {
  std::ifstream in(fs::path(PARLIVO_SOURCE_DIR) / "tests/media/photo_and_voice" / name,
                   std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Every entry of an archive by name, with its contents, read by unzip.
std::map<std::string, std::string> archive_entries(const fs::path& archive) {
  const std::string names =
      run_command("unzip -Z1 " + test_support::quoted(archive.string())).output;
  std::map<std::string, std::string> entries;
  std::istringstream lines(names);
  for (std::string entry; std::getline(lines, entry);) {
    entries[entry] = entry.ends_with('/')
                         ? std::string()
                         : run_command("unzip -p " + test_support::quoted(archive.string()) + " " +
                                       test_support::quoted(entry))
                               .output;
  }
  return entries;
}

class ThreadRefusal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("HOME")) saved_home_ = old;
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }
  void TearDown() override {
    refusing = false;
    allowed = 0;
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  // Exports chat 1 into a folder of its own; the archive's entries.
  std::map<std::string, std::string> export_entries(bool without_threads, bool convert_media) {
    const fs::path output = outputs.path() / std::to_string(++exports_);
    fs::create_directories(output);
    refused = 0;
    std::expected<ExportResult, ExportError> result = std::unexpected(ExportError::cancelled);
    // On a thread of its own, started before threads are refused: the threads an earlier export
    // of this thread left idle for the next one are not there to be taken.
    std::thread([&] {
      refusing = without_threads;
      result = export_conversation({"1", "Léa", "Moi", output.string(), convert_media});
      refusing = false;
    }).join();
    EXPECT_TRUE(result.has_value());
    if (without_threads) {
      EXPECT_GT(refused, 0);
    }
    if (!result) return {};
    EXPECT_THAT(entries_of(output), ElementsAre("Parlivo — Léa.zip"));
    return archive_entries(result->archive_path);
  }

  ScratchFolder home;
  ScratchFolder outputs;
  fixtures::FixtureHome fixture{home.path()};

 private:
  std::optional<std::string> saved_home_;
  int exports_ = 0;
};

// A history of many more rows than the read hands from one thread to the other at once, with
// photos, voice messages and other files, converted or not.
TEST_F(ThreadRefusal, AnExportWithoutThreadsEndsWithItsArchive) {
  const auto lea = fixture.add_handle("+33 6 12 34 56 78");
  const auto chat = fixture.add_chat({.chat_identifier = "+33612345678", .handles = {lea}});
  const std::string photo = read_fixture("iphone-arrow.heic");
  const std::string voice = read_fixture("voice-opus.caf");
  for (int i = 0; i < 6000; ++i) {
    fixtures::MessageRow row{
        .text = "message " + std::to_string(i),
        .date = fixtures::nanoseconds_since_2001(2024, 3, 5, 0, 0, 0) + i * 1'000'000'000LL,
        .is_from_me = i % 3 == 0,
        .handle = lea};
    if (i % 1000 == 1) {
      const std::string n = std::to_string(i);
      row.attachments = {{.filename = "~/Library/Messages/Attachments/" + n + "/IMG_" + n + ".HEIC",
                          .transfer_name = "IMG_" + n + ".HEIC",
                          .content = photo},
                         {.filename = "~/Library/Messages/Attachments/" + n + "/Audio.caf",
                          .transfer_name = "Audio Message.caf",
                          .content = voice},
                         {.filename = "~/Library/Messages/Attachments/" + n + "/note.txt",
                          .transfer_name = "note.txt",
                          .content = "note " + n}};
    }
    fixture.add_message(chat, row);
  }
  fixture.write();

  const auto copied = export_entries(false, false);
  EXPECT_EQ(export_entries(true, false), copied);
  EXPECT_THAT(copied.at("Parlivo — Léa/_chat.txt"), HasSubstr("message 5999"));

  // Voice messages convert on the export's thread. A photo is not decoded without a thread
  // for the HEVC decoder, which would wait for it forever: it is copied as it is.
  const auto converted = export_entries(false, true);
  const auto converted_without_threads = export_entries(true, true);
  const std::string voice_entry = "Parlivo — Léa/Médias/Audio Message.opus";
  ASSERT_TRUE(converted.contains(voice_entry));
  EXPECT_EQ(converted_without_threads.at(voice_entry), converted.at(voice_entry));
  std::size_t photos = 0;
  for (const auto& [entry, contents] : converted_without_threads) {
    if (!entry.starts_with("Parlivo — Léa/Médias/IMG_")) continue;
    ++photos;
    EXPECT_EQ(contents, photo) << entry;
  }
  EXPECT_EQ(photos, 6u);
  EXPECT_EQ(converted_without_threads.size(), converted.size());
}

// Nothing to export: the same answers, and nothing left in the folder.
TEST_F(ThreadRefusal, AFailedExportWithoutThreadsLeavesNothing) {
  const auto lea = fixture.add_handle("+33 6 12 34 56 78");
  const auto chat = fixture.add_chat({.chat_identifier = "+33612345678", .handles = {lea}});
  fixture.add_message(chat, {.date = 0,
                             .handle = lea,
                             .attachments = {{.filename = "~/Library/Messages/Attachments/gone.jpg",
                                              .transfer_name = "gone.jpg"}}});
  fixture.write();
  refusing = true;
  EXPECT_EQ(export_conversation({"1", "Léa", "Moi", outputs.path().string(), true}).error(),
            ExportError::nothing_available);
  EXPECT_EQ(export_conversation({"1", "Léa", "Moi", (outputs.path() / "absent").string()}).error(),
            ExportError::archive_not_created);
  refusing = false;
  EXPECT_THAT(entries_of(outputs.path()), IsEmpty());
}

// The command harness with every thread refused, the export queue's own included: it answers
// with the archive, and leaves nothing else.
TEST_F(ThreadRefusal, TheCommandAnswersWithItsArchive) {
  const auto lea = fixture.add_handle("+33 6 12 34 56 78");
  const auto chat = fixture.add_chat({.chat_identifier = "+33612345678", .handles = {lea}});
  fixture.add_message(chat, {.text = "Bonjour",
                             .date = 0,
                             .handle = lea,
                             .attachments = {{.filename = "~/Library/Messages/Attachments/a.caf",
                                              .transfer_name = "Audio Message.caf",
                                              .content = read_fixture("voice-opus.caf")}}});
  fixture.write();
  const nlohmann::json arguments = {{"conversationId", "1"},
                                    {"conversationName", "Léa"},
                                    {"selfName", "Moi"},
                                    {"outputDirectory", outputs.path().string()},
                                    {"convertMedia", true}};
  // The address sanitizer, when there, wants to come first among the libraries loaded.
  const auto result =
      run_command("env HOME=" + test_support::quoted(home.path().string()) +
                  " LD_PRELOAD=" + test_support::quoted(PARLIVO_THREAD_REFUSAL_PRELOAD) +
                  " ASAN_OPTIONS=verify_asan_link_order=0 " +
                  test_support::quoted((fs::path(PARLIVO_BINARY_DIR) / "parlivo-invoke").string()) +
                  " export_conversation " + test_support::quoted(arguments.dump()));
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_THAT(entries_of(outputs.path()), ElementsAre("Parlivo — Léa.zip"));
  const auto entries = archive_entries(outputs.path() / "Parlivo — Léa.zip");
  EXPECT_TRUE(entries.contains("Parlivo — Léa/Médias/Audio Message.opus"));
}

// The system's last thread taken by the look that the photo can be decoded, none left for the
// tiles of its grid, which libheif decodes on threads of their own: the photo is not converted,
// and nothing ends.
TEST_F(ThreadRefusal, APhotoWhoseTilesGetNoThreadIsNotConverted) {
  allowed = 1;
  refusing = true;
  const auto converted = media::convert_media(read_fixture("iphone-arrow.heic"),
                                              media::MediaConversion::photo_to_jpeg);
  refusing = false;
  EXPECT_EQ(converted.error(), media::ConversionError::undecodable);
  EXPECT_EQ(allowed, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace parlivo::exports
