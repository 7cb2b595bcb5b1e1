// A cancel while photos are being converted, with conversions that end only when the test lets
// them: the photo converter beside this binary holds each one until released. The cancel must
// be answered, and quitting must be done, while they are still held: nothing waits for them.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "core/commands/application_commands.hpp"
#include "core/export/export_conversation.hpp"
#include "platform/linux/media/photo_converter_module.hpp"
#include "tests/support/scratch_folder.hpp"
#include "tools/fixtures/fixture_home.hpp"

namespace parlivo::exports {
namespace {

namespace fs = std::filesystem;
using test_support::entries_of;
using test_support::ScratchFolder;
using ::testing::IsEmpty;

// Only a wait that something is wrong would exceed: the test then fails instead of hanging.
constexpr auto kNeverThatLong = std::chrono::seconds(60);

/// The held conversions of the module beside this binary, the one the export loads.
class HeldConversions {
 public:
  HeldConversions() {
    const fs::path beside = fs::read_symlink("/proc/self/exe").parent_path();
    module_ = ::dlopen((beside / media::photo_converter_module).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module_ == nullptr) return;
    wait_for_started_ =
        reinterpret_cast<int (*)(int)>(::dlsym(module_, "blocking_converter_wait_for_started"));
    release_all_ = reinterpret_cast<void (*)()>(::dlsym(module_, "blocking_converter_release_all"));
  }
  ~HeldConversions() {
    if (module_ != nullptr) ::dlclose(module_);
  }

  bool loaded() const { return wait_for_started_ != nullptr && release_all_ != nullptr; }
  /// Waits until `count` conversions have started; how many have ended.
  int wait_for_started(int count) const { return wait_for_started_(count); }
  /// Lets those held end and waits until they have; the next ones are held again.
  void release_all() const { release_all_(); }

 private:
  void* module_ = nullptr;
  int (*wait_for_started_)(int) = nullptr;
  void (*release_all_)() = nullptr;
};

class StopWhenAsked final : public ExportObserver {
 public:
  bool cancel_requested() const override { return stop; }
  std::atomic<bool> stop{false};
};

class ConversionCancel : public ::testing::Test {
 protected:
  // A text and three photos, which the held converter takes for photos to convert.
  static void SetUpTestSuite() {
    home_ = new ScratchFolder;
    fixtures::FixtureHome fixture(home_->path());
    const auto lea = fixture.add_handle("+33 6 12 34 56 78");
    const auto chat = fixture.add_chat({.chat_identifier = "+33612345678", .handles = {lea}});
    fixture.add_message(chat, {.text = "Les photos", .date = 0, .handle = lea});
    for (int n = 1; n <= 3; ++n) {
      const std::string name = "IMG_000" + std::to_string(n) + ".HEIC";
      fixture.add_message(chat,
                          {.date = n,
                           .handle = lea,
                           .attachments = {{.filename = "~/Library/Messages/Attachments/" + name,
                                            .transfer_name = name,
                                            .content = "photo " + name}}});
    }
    fixture.write();
  }
  static void TearDownTestSuite() {
    delete home_;
    home_ = nullptr;
  }

  void SetUp() override {
    if (const char* old = std::getenv("HOME")) saved_home_ = old;
    ::setenv("HOME", home_->path().c_str(), 1);
    ASSERT_TRUE(held.loaded()) << "the held photo converter is not beside the test";
  }
  void TearDown() override {
    // The abandoned conversions end before the next test, and before the process does.
    held.release_all();
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  ExportRequest request() const { return {"1", "Léa", "Moi", output.path().string(), true}; }

  HeldConversions held;
  ScratchFolder output;

 private:
  static ScratchFolder* home_;
  std::optional<std::string> saved_home_;
};

ScratchFolder* ConversionCancel::home_ = nullptr;

TEST_F(ConversionCancel, IsAnsweredWhileTheConversionsStillRun) {
  StopWhenAsked observer;
  auto exported =
      std::async(std::launch::async, [&] { return export_conversation(request(), &observer); });
  held.wait_for_started(1);

  observer.stop = true;
  ASSERT_EQ(exported.wait_for(kNeverThatLong), std::future_status::ready);
  EXPECT_EQ(exported.get().error(), ExportError::cancelled);
  EXPECT_EQ(held.wait_for_started(1), 0) << "a conversion ended before the answer";
  EXPECT_THAT(entries_of(output.path()), IsEmpty());
}

TEST_F(ConversionCancel, QuittingDoesNotWaitForTheConversions) {
  auto dispatcher = std::make_unique<commands::CommandDispatcher>();
  commands::ApplicationServices services;
  const commands::ApplicationCommands commands =
      register_application_commands(*dispatcher, services);
  std::promise<commands::CommandOutcome> replied;
  auto reply = replied.get_future();
  dispatcher->dispatch(
      "export_conversation",
      {{"conversationId", "1"},
       {"conversationName", "Léa"},
       {"selfName", "Moi"},
       {"outputDirectory", output.path().string()},
       {"convertMedia", true}},
      [&replied](commands::CommandOutcome outcome) { replied.set_value(outcome); });
  held.wait_for_started(1);

  // As the window does when it closes: every export cancelled, then the dispatcher gone, which
  // waits for the running export.
  commands.cancel_all_exports();
  dispatcher.reset();
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(reply.get(), std::unexpected(commands::Json("Création annulée.")));
  EXPECT_EQ(held.wait_for_started(1), 0) << "a conversion ended before the quit";
  EXPECT_THAT(entries_of(output.path()), IsEmpty());
}

}  // namespace
}  // namespace parlivo::exports
