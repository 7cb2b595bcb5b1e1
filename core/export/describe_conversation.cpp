#include "core/export/describe_conversation.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/export/export_observer.hpp"
#include "core/export/media_collection.hpp"
#include "core/export/messages_folder.hpp"
#include "core/store/message_fields.hpp"
#include "core/store/message_history.hpp"

namespace parlivo::exports {

namespace {

/// Stops the collection of media when the overview is no longer wanted.
class StopOnRequest final : public ExportObserver {
 public:
  explicit StopOnRequest(const std::function<bool()>& cancelled) : cancelled_(cancelled) {}
  bool cancel_requested() const override { return cancelled_(); }

 private:
  const std::function<bool()>& cancelled_;
};

/// Looks for the attachment files of the messages handed to it on a thread of its own, while
/// the rows are still being read: the files' metadata and the database are read at the same
/// time. Each run of messages goes through collect_media, the export's own search; the files
/// found in two runs are told one by their identity. The thread starts with the first run: a
/// conversation without attachments, of which a selection of thousands holds many, starts none.
class MediaLookups {
 public:
  MediaLookups(const std::function<bool()>& cancelled, const MessagesSource* source)
      : cancelled_(cancelled), source_(source) {}
  ~MediaLookups() {
    if (thread_.joinable()) {
      close();
      thread_.join();
    }
  }
  MediaLookups(const MediaLookups&) = delete;
  MediaLookups& operator=(const MediaLookups&) = delete;

  /// Takes the attachments of census[first, end), never looked at again by the caller.
  void hand(std::vector<store::MessageCensus>& census, std::size_t first, std::size_t end) {
    Run run;
    for (std::size_t i = first; i < end; ++i) {
      if (census[i].attachments.empty()) continue;
      run.messages.emplace_back().attachments = std::move(census[i].attachments);
      run.owners.push_back(i);
    }
    if (run.owners.empty()) return;
    {
      const std::lock_guard lock(mutex_);
      runs_.push_back(std::move(run));
    }
    if (!thread_.joinable()) thread_ = std::thread([this] { look_up_all(); });
    changed_.notify_one();
  }

  /// Waits for every run handed; what each census entry kept of its attachments is in `kept`.
  /// False when cancelled.
  bool finish(ConversationOverview& overview, std::vector<bool>& kept) {
    close();
    if (thread_.joinable()) thread_.join();
    if (failure_) std::rethrow_exception(failure_);
    if (stopped_) return false;
    for (const std::size_t owner : kept_owners_) {
      if (owner >= kept.size()) kept.resize(owner + 1, false);
      kept[owner] = true;
    }
    overview.media = files_.size();
    for (const auto& [identity, size] : files_) overview.media_bytes += size;
    overview.missing = missing_;
    overview.unreadable = unreadable_;
    return true;
  }

 private:
  struct Run {
    std::vector<ChatMessage> messages;
    std::vector<std::size_t> owners;
  };
  struct IdentityHash {
    std::size_t operator()(const std::pair<dev_t, ino_t>& identity) const noexcept {
      return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(identity.first) * 1'000'003u ^
                                        static_cast<std::uint64_t>(identity.second));
    }
  };

  void close() {
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_one();
  }

  void look_up_all() noexcept {
    try {
      StopOnRequest observer(cancelled_);
      while (true) {
        Run run;
        {
          std::unique_lock lock(mutex_);
          changed_.wait(lock, [this] { return !runs_.empty() || closed_; });
          if (runs_.empty()) return;
          run = std::move(runs_.front());
          runs_.pop_front();
        }
        // Without conversion nothing but the files' metadata is looked at: their type,
        // identity and size, on descriptors opened and never read.
        const auto media = collect_media(run.messages, &observer, false, source_);
        if (!media) {
          stopped_ = true;
          return;
        }
        for (const MediaFile& file : media->files) {
          files_.try_emplace({file.device, file.inode}, file.size);
        }
        missing_ += media->missing;
        unreadable_ += media->unreadable;
        for (std::size_t i = 0; i < run.owners.size(); ++i) {
          if (!run.messages[i].attachments.empty()) kept_owners_.push_back(run.owners[i]);
        }
      }
    } catch (...) {
      failure_ = std::current_exception();
    }
  }

  const std::function<bool()>& cancelled_;
  const MessagesSource* source_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Run> runs_;
  bool closed_ = false;
  // Written by the thread only, read once it has ended.
  bool stopped_ = false;
  std::exception_ptr failure_;
  std::unordered_map<std::pair<dev_t, ino_t>, std::uint64_t, IdentityHash> files_;
  std::vector<std::size_t> kept_owners_;
  std::size_t missing_ = 0;
  std::size_t unreadable_ = 0;
  std::thread thread_;
};

}  // namespace

std::expected<ConversationOverview, ExportError> describe_conversation(
    std::string_view conversation_id, const ExportPeriod& period,
    const std::function<bool()>& cancelled, const MessagesSource* source) {
  MediaLookups lookups(cancelled, source);
  // Only what counts the messages is read: no text, sender or date is kept.
  auto reading = read_conversation_period(
      conversation_id, "", period, cancelled, PeriodContent::census,
      [&lookups](std::vector<store::MessageCensus>& census, std::size_t first, std::size_t end) {
        lookups.hand(census, first, end);
      },
      source);
  if (!reading) return std::unexpected(reading.error());
  ConversationOverview overview{
      .last_export = reading->last_export,
      .database_changed =
          reading->database_changed && period.kind == ExportPeriod::Kind::since_last_export};
  std::vector<bool> kept_attachment(reading->census.size(), false);
  if (!lookups.finish(overview, kept_attachment)) return std::unexpected(ExportError::cancelled);
  // The first and last entries by the transcript's order: date, then ROWID.
  const store::MessageCensus* first = nullptr;
  const store::MessageCensus* last = nullptr;
  const auto key = [](const store::MessageCensus* message) {
    return std::pair(message->raw_date, message->rowid);
  };
  for (std::size_t i = 0; i < reading->census.size(); ++i) {
    const store::MessageCensus& message = reading->census[i];
    if (!message.has_text && !kept_attachment[i]) continue;
    ++overview.messages;
    if (first == nullptr || key(&message) < key(first)) first = &message;
    if (last == nullptr || key(last) < key(&message)) last = &message;
  }
  if (first != nullptr) overview.first = store::message_date(first->raw_date);
  if (last != nullptr) overview.last = store::message_date(last->raw_date);
  return overview;
}

std::expected<SelectionOverview, ExportError> describe_conversations(
    std::span<const std::string> conversation_ids, const ExportPeriod& period,
    const std::function<bool()>& cancelled, const MessagesSource* source) {
  SelectionOverview selection;
  ConversationOverview& total = selection.total;
  const auto earlier = [](const MessageDate& a, const MessageDate& b) {
    return a.unix_seconds < b.unix_seconds;
  };
  for (const std::string& conversation_id : conversation_ids) {
    if (cancelled()) return std::unexpected(ExportError::cancelled);
    const auto overview = describe_conversation(conversation_id, period, cancelled, source);
    if (!overview) return std::unexpected(overview.error());
    ++selection.conversations;
    total.messages += overview->messages;
    if (overview->first && (!total.first || earlier(*overview->first, *total.first))) {
      total.first = overview->first;
    }
    if (overview->last && (!total.last || earlier(*total.last, *overview->last))) {
      total.last = overview->last;
    }
    total.media += overview->media;
    total.media_bytes += overview->media_bytes;
    total.missing += overview->missing;
    total.unreadable += overview->unreadable;
    if (overview->last_export) {
      ++selection.exported;
      if (!total.last_export) total.last_export = LastExport{};
      total.last_export->at = std::max(total.last_export->at, overview->last_export->at);
      total.last_export->through =
          std::max(total.last_export->through, overview->last_export->through);
    }
    total.database_changed = total.database_changed || overview->database_changed;
  }
  return selection;
}

}  // namespace parlivo::exports
