// Allocation failures during an export, injected through this binary's own operator new: each
// allocation of the export's thread in turn fails once, as std::bad_alloc or as the
// std::length_error of a value too long.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/export/export_conversation.hpp"
#include "tools/fixtures/fixture_home.hpp"
#include "tools/fixtures/scratch_folder.hpp"

namespace {

enum class Failure { none, bad_alloc, length_error };

// The failure to inject, and how many allocations of this thread succeed before it.
thread_local Failure injected = Failure::none;
thread_local long allocations_left = 0;
// Allocations of this thread while counting is on.
thread_local bool counting = false;
thread_local long allocations_made = 0;

void* allocate(std::size_t size) {
  if (counting) ++allocations_made;
  if (injected != Failure::none && allocations_left-- == 0) {
    const Failure failure = injected;
    injected = Failure::none;
    if (failure == Failure::bad_alloc) throw std::bad_alloc();
    throw std::length_error("injected");
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

// The std::nothrow forms fail the same way, as the null pointer they answer with.
void* allocate_or_null(std::size_t size) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return nullptr;
}

}  // namespace

// Every form of the operators that this binary replaces: a form left to the runtime would pair
// its allocation (AddressSanitizer's own, under the sanitizers) with the release below.
void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(size);
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete[](void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}

namespace parlivo::exports {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST(ExportAllocationFailure, EndsTheExportAndLeavesNothingWhereverItHappens) {
  fixtures::ScratchFolder home_folder;
  fixtures::ScratchFolder output;
  ::setenv("HOME", home_folder.path().c_str(), 1);
  fixtures::FixtureHome fixture(home_folder.path());
  const auto lea = fixture.add_handle("+33 6 12 34 56 78");
  const auto chat = fixture.add_chat({.chat_identifier = "+33612345678", .handles = {lea}});
  fixture.add_message(chat, {.text = "Salut", .date = 1, .is_from_me = 1});
  fixture.add_message(
      chat, {.text = "Voici la photo",
             .date = 2,
             .handle = lea,
             .attachments = {{.filename = "~/Library/Messages/Attachments/a/IMG_0001.HEIC",
                              .transfer_name = "IMG_0001.HEIC",
                              .mime_type = "image/heic",
                              .content = "photo"}}});
  fixture.write();
  const ExportRequest request{chat.id(), "Famille", "Moi", output.path().string()};

  // The allocations of one whole export, counted on a run that succeeds.
  counting = true;
  const auto whole = export_conversation(request);
  counting = false;
  ASSERT_TRUE(whole.has_value());
  fs::remove(whole->archive_path);
  ASSERT_GT(allocations_made, 0);

  for (const Failure failure : {Failure::bad_alloc, Failure::length_error}) {
    for (long at = 0; at < allocations_made; ++at) {
      injected = failure;
      allocations_left = at;
      const auto result = export_conversation(request);
      injected = Failure::none;
      // A failure some step gets around (a text deflated later, on this thread) may still give
      // the archive; otherwise nothing at all is left in the folder.
      if (result) {
        fs::remove(result->archive_path);
      } else {
        EXPECT_EQ(result.error(), ExportError::archive_not_created) << "allocation " << at;
      }
      ASSERT_EQ(entries_of(output.path()), std::vector<std::string>{}) << "allocation " << at;
    }
  }
}

}  // namespace
}  // namespace parlivo::exports
