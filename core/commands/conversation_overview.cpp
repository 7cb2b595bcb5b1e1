/*
 * Answers two read-only commands, one giving counts, dates and media sizes for a single
 * conversation and one giving them summed over several. Both handlers take the same path: check
 * each argument, resolve the message source, join the request numbering, run the reading, then
 * render the result through one JSON builder. Each command holds its own shared counter of the
 * newest request, which lets a long reading notice on its task thread that the page has moved on.
 * Refusals and failures come back as a French sentence in the error side of the outcome.
 */
#include "core/commands/conversation_overview.hpp"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/export/describe_conversation.hpp"

namespace parlivo::commands {

namespace {

constexpr std::string_view kDescribeCommand = "describe_conversation";
constexpr std::string_view kDescribeSeveralCommand = "describe_conversations";

Json invalid_argument(std::string_view command, std::string_view detail) {
  return Json("Argument invalide pour la commande " + std::string(command) + " : " +
              std::string(detail));
}

/// "YYYY-MM-DDTHH:MM:SS" of a broken-down local time.
std::string date_time_text(const std::tm& local) {
  // snprintf never writes past the buffer and always ends the text, so even a year of more than
  // four digits is harmless here.
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

/// A message's local date-time, by the offset in force at its instant, as the transcript
/// writes it.
Json message_date_time(const std::optional<MessageDate>& date) {
  // The offset is added first and the sum is then broken down as UTC, which gives the wall clock
  // where the message was dated whatever zone this Mac is in now. For example, 0 seconds with an
  // offset of 3600 reads 01:00:00. Using localtime_r here would apply a second offset. A missing
  // date, or one whose year does not fit, becomes null.
  if (!date) return nullptr;
  const auto shifted = static_cast<std::time_t>(date->unix_seconds + date->utc_offset_seconds);
  std::tm local{};
  if (!gmtime_r(&shifted, &local)) return nullptr;
  return date_time_text(local);
}

// Unlike a message's date, this instant comes without an offset, so it is shown in the zone the
// system is set to when the overview is asked for.
Json local_date_time(std::int64_t unix_seconds) {
  const auto instant = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  if (!localtime_r(&instant, &local)) return nullptr;
  return date_time_text(local);
}

// Shared by both commands, so their common fields keep the same names and order. `lastExport` is
// present even when it is null, whereas `notice` exists only when there is something to tell.
Json overview_json(const exports::ConversationOverview& overview) {
  Json answer = {
      {"messages", overview.messages},
      {"first", message_date_time(overview.first)},
      {"last", message_date_time(overview.last)},
      {"media", overview.media},
      {"mediaBytes", overview.media_bytes},
      {"missing", overview.missing},
      {"unreadable", overview.unreadable},
      {"lastExport", nullptr},
  };
  if (overview.last_export) {
    answer["lastExport"] = {{"at", local_date_time(overview.last_export->at)},
                            {"through", local_date_time(overview.last_export->through)}};
  }
  if (overview.database_changed) {
    answer["notice"] =
        "La base Messages a changé depuis le dernier export : la période part de la date du "
        "dernier message exporté.";
  }
  return answer;
}

/// The requestId of the newest call received, so that older ones still running stop.
struct OverviewRequests {
  // Starts at the lowest value so that the first requestId received, even a negative one, is not
  // taken for an outdated one.
  std::atomic<std::int64_t> newest{std::numeric_limits<std::int64_t>::min()};
};

/// Takes in the optional `requestId` of an overview call: the newest received is raised to it,
/// and the check answers true once a newer one has come.
std::expected<std::function<bool()>, Json> supersession(const Json& args, std::string_view command,
                                                        OverviewRequests& requests) {
  // A call without a requestId neither stops others nor can be stopped by them. An explicit null
  // counts as present and is refused, since it is not an integer.
  std::optional<std::int64_t> request_id;
  if (const auto found = args.find("requestId"); found != args.end()) {
    if (!found->is_number_integer()) {
      return std::unexpected(invalid_argument(command, "requestId doit être un entier"));
    }
    request_id = found->get<std::int64_t>();
    // Raised, never lowered: a call that starts after a newer one is superseded at once.
    std::int64_t seen = requests.newest.load();
    // A failed exchange reloads `seen`, so the loop ends as soon as another thread has stored an
    // equal or higher number. With 7 stored, a call numbered 5 leaves it alone and its check is
    // true from the start; a second call numbered 7 runs normally, because only a strictly higher
    // number supersedes.
    while (seen < *request_id && !requests.newest.compare_exchange_weak(seen, *request_id)) {
    }
  }
  // The check holds `requests` by reference, so it must not outlive the handler's call; the
  // registered closure owns the counter for that long.
  return [&requests, request_id] { return request_id && requests.newest.load() > *request_id; };
}

const Json& superseded_sentence() {
  static const Json sentence("Aperçu remplacé par une demande plus récente.");
  return sentence;
}

// The request number is taken in last, once the other arguments have passed. A call refused for a
// bad period or source therefore does not stop an overview that is still running.
CommandOutcome describe(const Json& args, OverviewRequests& requests,
                        const MessageSources& sources) {
  auto conversation_id = string_argument(args, kDescribeCommand, "conversationId");
  if (!conversation_id) return std::unexpected(conversation_id.error());
  const auto period = period_argument(args, kDescribeCommand);
  if (!period) return std::unexpected(period.error());
  const auto source = sources.resolve(args, kDescribeCommand);
  if (!source) return std::unexpected(source.error());
  const auto superseded = supersession(args, kDescribeCommand, requests);
  if (!superseded) return std::unexpected(superseded.error());
  const auto overview =
      exports::describe_conversation(*conversation_id, *period, *superseded, source->get());
  if (!overview) {
    // A cancelled reading gets its own sentence, distinct from a conversation that could not be
    // read.
    if (overview.error() == exports::ExportError::cancelled)
      return std::unexpected(superseded_sentence());
    return std::unexpected(Json("Impossible de lire cette conversation."));
  }
  return overview_json(*overview);
}

/// `conversationIds`: a non-empty array of texts.
std::expected<std::vector<std::string>, Json> conversation_ids_argument(const Json& args) {
  // One entry that is not a text refuses the whole list, so no total is given for part of a
  // selection. Order and duplicates are passed on as received.
  const auto found = args.find("conversationIds");
  const auto refused = [] {
    return std::unexpected(invalid_argument(
        kDescribeSeveralCommand, "conversationIds doit être une liste non vide de textes"));
  };
  if (found == args.end() || !found->is_array() || found->empty()) return refused();
  std::vector<std::string> ids;
  ids.reserve(found->size());
  for (const Json& id : *found) {
    if (!id.is_string()) return refused();
    ids.push_back(id.get<std::string>());
  }
  return ids;
}

CommandOutcome describe_several(const Json& args, OverviewRequests& requests,
                                const MessageSources& sources) {
  const auto ids = conversation_ids_argument(args);
  if (!ids) return std::unexpected(ids.error());
  const auto period = period_argument(args, kDescribeSeveralCommand);
  if (!period) return std::unexpected(period.error());
  const auto source = sources.resolve(args, kDescribeSeveralCommand);
  if (!source) return std::unexpected(source.error());
  const auto superseded = supersession(args, kDescribeSeveralCommand, requests);
  if (!superseded) return std::unexpected(superseded.error());
  const auto overview = exports::describe_conversations(*ids, *period, *superseded, source->get());
  if (!overview) {
    if (overview.error() == exports::ExportError::cancelled)
      return std::unexpected(superseded_sentence());
    return std::unexpected(Json("Impossible de lire une des conversations sélectionnées."));
  }
  // The total is rendered like a single overview, and the two counts that only a selection has are
  // appended after it.
  Json answer = overview_json(overview->total);
  answer["conversations"] = overview->conversations;
  answer["exported"] = overview->exported;
  return answer;
}

}  // namespace

std::expected<exports::ExportPeriod, Json> period_argument(const Json& args,
                                                           std::string_view command) {
  const auto found = args.find("period");
  // A default-constructed period stands for the whole history.
  if (found == args.end() || found->is_null()) return exports::ExportPeriod{};
  const auto refused = [command] {
    return std::unexpected(invalid_argument(
        command, "period doit être \"new\" ou un objet {\"from\", \"to\"} de jours AAAA-MM-JJ"));
  };
  if (found->is_string()) {
    if (found->get_ref<const std::string&>() != "new") return refused();
    return exports::ExportPeriod{.kind = exports::ExportPeriod::Kind::since_last_export};
  }
  if (!found->is_object()) return refused();
  exports::ExportPeriod period{.kind = exports::ExportPeriod::Kind::days};
  // An unknown key is refused instead of ignored, because a misspelt bound would otherwise
  // silently widen the period. A bound left out stays unset, so an empty object is accepted with
  // neither limit.
  for (const auto& [key, value] : found->items()) {
    if ((key != "from" && key != "to") || !value.is_string()) return refused();
    const auto day = exports::parse_calendar_day(value.get_ref<const std::string&>());
    if (!day) return refused();
    (key == "from" ? period.from : period.to) = *day;
  }
  return period;
}

void register_describe_conversation(CommandDispatcher& dispatcher,
                                    std::shared_ptr<const MessageSources> sources) {
  // The counter and the sources are captured as shared pointers because task threads are detached:
  // a running call keeps its own copy of the closure, and with it both objects, even if the
  // dispatcher goes first.
  auto requests = std::make_shared<OverviewRequests>();
  // The reading may wait seconds for a locked database, and looks at every attachment file:
  // never on the window's thread.
  dispatcher.add(
      std::string(kDescribeCommand), CommandThread::task,
      [requests, sources](const Json& args) { return describe(args, *requests, *sources); });
  // Its own numbering: the page asks about the selection and about one conversation apart.
  auto several_requests = std::make_shared<OverviewRequests>();
  dispatcher.add(std::string(kDescribeSeveralCommand), CommandThread::task,
                 [several_requests, sources](const Json& args) {
                   return describe_several(args, *several_requests, *sources);
                 });
}

}  // namespace parlivo::commands
