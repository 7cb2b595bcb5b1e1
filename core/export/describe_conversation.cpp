#include "core/export/describe_conversation.hpp"

#include <system_error>

#include "core/export/export_observer.hpp"
#include "core/export/media.hpp"
#include "core/export/transcript.hpp"

namespace parlivo {

namespace {

/// Stops the collection of media when the overview is no longer wanted.
class StopOnRequest final : public ExportObserver {
 public:
  explicit StopOnRequest(const std::function<bool()>& cancelled) : cancelled_(cancelled) {}
  bool cancel_requested() const override { return cancelled_(); }

 private:
  const std::function<bool()>& cancelled_;
};

}  // namespace

std::expected<ConversationOverview, ExportError> describe_conversation(
    std::string_view conversation_id, const ExportPeriod& period,
    const std::function<bool()>& cancelled) {
  // The self name only names senders, which the overview does not show.
  auto reading = read_conversation_period(conversation_id, "", period, cancelled);
  if (!reading) return std::unexpected(reading.error());
  ConversationOverview overview{
      .last_export = reading->last_export,
      .database_changed =
          reading->database_changed && period.kind == ExportPeriod::Kind::since_last_export};
  StopOnRequest observer(cancelled);
  // Without conversion nothing but the files' metadata is looked at: their type, identity and
  // size, on descriptors opened and never read.
  const auto media = collect_media(reading->messages, &observer, false);
  if (!media) return std::unexpected(ExportError::cancelled);
  for (const auto& message : reading->messages) {
    if (!has_transcript_entry(message)) continue;
    ++overview.messages;
    if (!overview.first) overview.first = message.date;
    overview.last = message.date;
  }
  overview.media = media->files.size();
  for (const auto& file : media->files) overview.media_bytes += file.size;
  overview.missing = media->missing;
  overview.unreadable = media->unreadable;
  return overview;
}

}  // namespace parlivo
