// The history read on a small chat.db whose attachment rows come from the input: file names,
// transfer names and MIME types of any bytes, and message dates in any order, ties included.
// Each message must come back once, in order of date then of insertion, and each attachment
// inserted exactly once with its own message, path and label: no byte of one field may end up
// in another field or another attachment, whatever separators the values hold.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/common/text.hpp"
#include "core/store/database.hpp"
#include "core/store/message_history.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "tools/fixtures/fixture_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace fixtures = parlivo::fixtures;
namespace store = parlivo::store;
namespace text = parlivo::text;
using parlivo::fuzz::check;

/// One home per process, rebuilt for each input (TMPDIR on a memory file system keeps it fast).
const fs::path& home() {
  static const fs::path path = [] {
    fs::path folder =
        fs::temp_directory_path() / ("parlivo-fuzz-attachments-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(home(), ignored);
    });
    return folder;
  }();
  return path;
}

std::optional<std::string> field(FuzzedDataProvider& input) {
  if (input.ConsumeIntegralInRange(0, 7) == 0) return std::nullopt;
  return input.ConsumeRandomLengthString(300);
}

bool is_readable(const std::optional<std::string>& value) {
  return !value || text::is_valid_utf8(*value);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Dates are turned into local time: a fixed zone keeps each run from reading the zone files.
  ::setenv("TZ", "UTC0", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::vector<std::vector<fixtures::AttachmentRow>> inserted(input.ConsumeIntegralInRange(1, 3));
  std::vector<std::int64_t> dates;
  for (auto& attachments : inserted) {
    dates.push_back(input.ConsumeIntegralInRange<std::int64_t>(1, 3));
    attachments.resize(input.ConsumeIntegralInRange(1, 4));
    for (auto& attachment : attachments) {
      attachment.filename = field(input);
      attachment.transfer_name = field(input);
      attachment.mime_type = field(input);
    }
  }

  std::string chat_id;
  {
    fixtures::FixtureHome fixture(home());
    const auto lea = fixture.add_handle("+33612345678");
    const auto chat = fixture.add_chat({.chat_identifier = "+33612345678", .handles = {lea}});
    chat_id = chat.id();
    for (std::size_t i = 0; i < inserted.size(); ++i) {
      fixture.add_message(chat, {.text = "message " + std::to_string(i),
                                 .storage = fixtures::TextStorage::text_column,
                                 .date = dates[i],
                                 .handle = lea,
                                 .attachments = inserted[i]});
    }
    fixture.write();
  }

  const auto db = store::open_messages_database((home() / "Library/Messages/chat.db").string());
  check(db.has_value(), "the fixture database does not open");
  const auto messages = store::read_messages(*db, chat_id, "Moi", true);

  bool all_readable = true;
  for (const auto& attachments : inserted) {
    for (const auto& attachment : attachments) {
      all_readable = all_readable && is_readable(attachment.filename) &&
                     is_readable(attachment.transfer_name) && is_readable(attachment.mime_type);
    }
  }
  if (!messages) {
    // Text that is not UTF-8 is the one thing a row may be refused for.
    check(!all_readable, "the read failed on attachments that are all UTF-8");
    return 0;
  }

  check(messages->size() == inserted.size(), "a message was lost or added");
  // Messages are inserted in turn, so among equal dates the first inserted has the lower ROWID.
  std::vector<std::size_t> order(inserted.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::sort(order, {}, [&dates](std::size_t i) { return std::pair(dates[i], i); });
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::size_t i = order[k];
    const auto& read = (*messages)[k].attachments;
    check((*messages)[k].text == "message " + std::to_string(i),
          "a message is out of order or its text changed");
    // A row with every field NULL names nothing, and reads as no attachment at all.
    std::vector<const fixtures::AttachmentRow*> named;
    for (const auto& attachment : inserted[i]) {
      if (attachment.filename || attachment.transfer_name || attachment.mime_type) {
        named.push_back(&attachment);
      }
    }
    check(read.size() == named.size(), "an attachment was lost, split or added");
    for (std::size_t j = 0; j < read.size(); ++j) {
      const auto& wrote = *named[j];
      if (is_readable(wrote.filename)) {
        const bool has_path = wrote.filename && !wrote.filename->empty();
        check(read[j].path.has_value() == has_path, "a path appeared or vanished");
        check(!has_path || *read[j].path == *wrote.filename, "a path is not its own file name");
      }
      if (wrote.transfer_name && text::is_valid_utf8(*wrote.transfer_name) &&
          !text::is_blank(*wrote.transfer_name)) {
        check(read[j].label == *wrote.transfer_name, "a label is not its own transfer name");
      }
      check(!read[j].label.empty(), "an empty label");
    }
  }
  return 0;
}
