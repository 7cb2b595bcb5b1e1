#include "core/commands/application_commands.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>

#include "core/backup/address_book.hpp"
#include "core/commands/byte_amount.hpp"
#include "core/commands/conversation_overview.hpp"
#include "core/commands/export_progress.hpp"
#include "core/commands/message_sources.hpp"
#include "core/common/text.hpp"
#include "core/contacts/contacts.hpp"
#include "core/contacts/person_conversations.hpp"
#include "core/contacts/sender_names.hpp"
#include "core/export/export_conversation.hpp"
#include "core/store/conversation_listing.hpp"

namespace parlivo::commands {

namespace {

/// The permission prompt may stay open for as long as the user likes, so the request waits on a
/// blocking thread of its own, never on the window's thread. Without a contacts layer there is
/// nothing to ask.
CommandOutcome request_contacts_access(std::shared_ptr<contacts::ContactsLayer> contacts_layer) {
  if (contacts_layer) {
    const auto granted = contacts::request_access_on_blocking_thread(std::move(contacts_layer));
    if (granted) return Json(nullptr);
    if (granted.error() == contacts::AccessRequestFailure::not_granted) {
      return std::unexpected(Json("L’accès aux contacts n’a pas été autorisé."));
    }
  }
  return std::unexpected(Json("Impossible de demander l’accès aux contacts."));
}

/// `text` as a JSON string, appended to `json` as the JSON library writes it with
/// ensure_ascii off, which the page reads alike: quote, backslash and control characters
/// escaped, every other character as it is.
void append_json_string(std::string& json, std::string_view text) {
  if (!text::is_valid_utf8(text)) {
    // Left to the library, which replaces each malformed sequence with U+FFFD as in every
    // other reply; the listing's own texts are decoded already, so this stays rare.
    json += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
    return;
  }
  json += '"';
  std::size_t unescaped_from = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    json.append(text, unescaped_from, at - unescaped_from);
    unescaped_from = at + 1;
    switch (byte) {
      case '"':
        json += "\\\"";
        break;
      case '\\':
        json += "\\\\";
        break;
      case '\b':
        json += "\\b";
        break;
      case '\t':
        json += "\\t";
        break;
      case '\n':
        json += "\\n";
        break;
      case '\f':
        json += "\\f";
        break;
      case '\r':
        json += "\\r";
        break;
      default: {
        constexpr std::string_view hex = "0123456789abcdef";
        json += "\\u00";
        json += hex[byte >> 4];
        json += hex[byte & 0xF];
      }
    }
  }
  json.append(text, unescaped_from, text.size() - unescaped_from);
  json += '"';
}

void append_json_strings(std::string& json, const std::vector<std::string>& texts) {
  json += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) json += ',';
    append_json_string(json, texts[i]);
  }
  json += ']';
}

/// The listing as the page receives it: an array of {id, title, is_group, addresses, services},
/// members in that order. Written as text straight from the summaries into one string sized
/// once: a tree of 20,000 entries would take several times the text's memory, and be
/// serialised and then freed node by node.
std::string conversations_text(const std::vector<ConversationSummary>& conversations) {
  // The members' names, punctuation and booleans of one entry, and the quotes and comma of
  // each listed text: the size without escapes, which are rare.
  constexpr std::size_t entry_frame = 80;
  constexpr std::size_t text_frame = 3;
  std::size_t size = 2;
  for (const auto& conversation : conversations) {
    size += entry_frame + conversation.id.size() + conversation.title.size();
    for (const auto& address : conversation.addresses) size += address.size() + text_frame;
    for (const auto& service : conversation.services) size += service.size() + text_frame;
  }
  std::string json;
  json.reserve(size);
  json += '[';
  for (std::size_t i = 0; i < conversations.size(); ++i) {
    const ConversationSummary& conversation = conversations[i];
    if (i != 0) json += ',';
    json += R"({"id":)";
    append_json_string(json, conversation.id);
    json += R"(,"title":)";
    append_json_string(json, conversation.title);
    json += conversation.is_group ? R"(,"is_group":true)" : R"(,"is_group":false)";
    json += R"(,"addresses":)";
    append_json_strings(json, conversation.addresses);
    json += R"(,"services":)";
    append_json_strings(json, conversation.services);
    json += '}';
  }
  json += ']';
  return json;
}

TextOutcome list_conversations(contacts::ContactsLayer* contacts_layer,
                               const exports::MessagesSource* source) {
  // The database is closed once the listing returns, before any contact name is looked up.
  store::GroupMembers group_members;
  store::OneToOneHandles one_to_one_handles;
  auto conversations = store::list_conversation_summaries(
      contacts_layer ? &group_members : nullptr, &one_to_one_handles,
      source ? source->open_database : store::DatabaseOpener());
  if (!conversations) {
    // Without any database, asking the user for an access would change nothing.
    if (conversations.error() == store::StoreError::database_missing) {
      return std::unexpected(Json("Aucun historique Messages sur ce Mac."));
    }
    return std::unexpected(Json(
        "Impossible de lire Messages. Vérifiez l’autorisation dans Confidentialité et sécurité."));
  }
  // Contact names only ever replace titles, and contact cards only put one person's chats
  // together; the listing stands whatever the address book does.
  return conversations_text(contacts::person_listing(contacts_layer, std::move(*conversations),
                                                     group_members, one_to_one_handles));
}

CommandOutcome open_messages_access_settings(const std::function<bool()>& open_access_settings) {
  if (!open_access_settings || !open_access_settings()) {
    return std::unexpected(Json("Impossible d’ouvrir les Réglages macOS."));
  }
  return Json(nullptr);
}

/// The room an export lacked: what its archive needs and what its folder has.
struct SpaceShortage {
  std::uint64_t needed_bytes = 0;
  std::uint64_t available_bytes = 0;
};

/// "… il faut environ 1,6 Go et 8 Mo sont libres.", in the words a French reader expects.
std::string not_enough_space_sentence(const SpaceShortage& shortage) {
  const bool one = french_amount_is_singular(shortage.available_bytes, Rounding::down);
  return "Il n’y a pas assez de place dans ce dossier\u202F: il faut environ " +
         french_byte_amount(shortage.needed_bytes, Rounding::up) + " et " +
         french_byte_amount(shortage.available_bytes, Rounding::down) +
         (one ? " est libre." : " sont libres.");
}

/// The page's sentence for each way an export can end without an archive; `shortage` is what
/// the export told of the room it lacked, if it did.
Json export_error_sentence(exports::ExportError error,
                           const std::optional<SpaceShortage>& shortage) {
  switch (error) {
    case exports::ExportError::folder_not_writable:
      return "Parlivo ne peut pas écrire dans ce dossier. Choisissez-en un autre.";
    case exports::ExportError::not_enough_space:
      if (shortage) return not_enough_space_sentence(*shortage);
      break;
    case exports::ExportError::conversation_unreadable:
      return "Impossible de lire cette conversation.";
    case exports::ExportError::no_messages:
      return "Cette conversation ne contient aucun message ou média exportable.";
    case exports::ExportError::nothing_available:
      return "Cette conversation ne contient aucun texte ou média disponible sur ce Mac.";
    case exports::ExportError::cancelled:
      return "Création annulée.";
    case exports::ExportError::period_empty:
      return "Aucun message dans la période choisie.";
    case exports::ExportError::nothing_new:
      return "Aucun nouveau message depuis le dernier export.";
    case exports::ExportError::archive_not_created:
      break;
  }
  return "Impossible de créer l’archive ZIP choisie.";
}

using EventSink = std::function<void(std::string_view name, const Json& payload)>;

/// One export the page asked for, from its arrival until it ends: the id the page gave it, if
/// any, and whether the user asked to stop it (checked often by the export thread, hence atomic).
struct ExportTicket {
  std::optional<std::string> export_id;
  std::atomic<bool> cancelled{false};
  std::uint64_t admitted = 0;  ///< its place in the order of arrival
};

/// The exports asked for and not yet ended, in arrival order: the first one is running, or is
/// the next to run. A cancel reaches the export it names, queued or running; one that names none
/// reaches the first. It never reaches an export that arrives after it.
class ExportRequests {
 public:
  std::shared_ptr<ExportTicket> admit(std::optional<std::string> export_id) {
    auto ticket = std::make_shared<ExportTicket>();
    ticket->export_id = std::move(export_id);
    const std::lock_guard lock(mutex_);
    ticket->admitted = admitted_++;
    pending_.push_back(ticket);
    return ticket;
  }

  /// Whether an export arrived after `ticket` and still waits.
  bool waiting_behind(const ExportTicket& ticket) {
    const std::lock_guard lock(mutex_);
    return !pending_.empty() && pending_.back()->admitted > ticket.admitted;
  }

  void end(const std::shared_ptr<ExportTicket>& ticket) {
    const std::lock_guard lock(mutex_);
    std::erase(pending_, ticket);
  }

  /// Ends many at once (a batch's own), at a cost linear in the exports pending.
  void end(std::span<const std::shared_ptr<ExportTicket>> tickets) {
    std::unordered_set<const ExportTicket*> ended;
    for (const auto& ticket : tickets) ended.insert(ticket.get());
    const std::lock_guard lock(mutex_);
    std::erase_if(pending_, [&ended](const auto& ticket) { return ended.contains(ticket.get()); });
  }

  void cancel_all() {
    const std::lock_guard lock(mutex_);
    for (const auto& ticket : pending_) ticket->cancelled = true;
  }

  void cancel(const std::optional<std::string>& export_id) {
    const std::lock_guard lock(mutex_);
    if (!export_id) {
      if (!pending_.empty()) pending_.front()->cancelled = true;
      return;
    }
    for (const auto& ticket : pending_) {
      if (ticket->export_id == export_id) ticket->cancelled = true;
    }
  }

 private:
  std::mutex mutex_;
  std::deque<std::shared_ptr<ExportTicket>> pending_;
  std::uint64_t admitted_ = 0;
};

/// Relays an export's progress to the page at a steady pace and stops it when cancelled.
class ExportCommandObserver final : public exports::ExportObserver {
 public:
  ExportCommandObserver(const ExportTicket& ticket, const EventSink& events)
      : ticket_(ticket), events_(events) {}

  void on_progress(const exports::ExportProgress& progress) override {
    if (!events_) return;
    const auto now = ProgressThrottle::Clock::now();
    if (position_ ? throttle_.admit_in_batch(progress, *position_, now)
                  : throttle_.admit(progress, now)) {
      Json payload = progress_payload(progress);
      if (position_) payload["position"] = *position_;
      events_(kExportProgressEvent, payload);
    }
  }

  /// Within a batch: the place, from 0, of the conversation whose export reports next, which
  /// each progress event carries; its phases start again, paced over the whole batch.
  /// `conversation_ticket`, when given, also stops that export alone.
  void start_conversation(std::size_t position, const ExportTicket* conversation_ticket) {
    position_ = position;
    conversation_ticket_ = conversation_ticket;
    shortage_.reset();
  }

  bool cancel_requested() const override {
    return ticket_.cancelled.load() || (conversation_ticket_ && conversation_ticket_->cancelled);
  }

  void on_not_enough_space(std::uint64_t needed_bytes, std::uint64_t available_bytes) override {
    shortage_ = SpaceShortage{needed_bytes, available_bytes};
  }

  const std::optional<SpaceShortage>& shortage() const { return shortage_; }

 private:
  static constexpr auto kProgressInterval = std::chrono::milliseconds(100);

  const ExportTicket& ticket_;
  const EventSink& events_;
  ProgressThrottle throttle_{kProgressInterval};
  std::optional<SpaceShortage> shortage_;
  std::optional<std::size_t> position_;
  const ExportTicket* conversation_ticket_ = nullptr;
};

/// The optional `exportId` by which the page names one export: absent, or a JSON string.
std::expected<std::optional<std::string>, Json> export_id_argument(const Json& args,
                                                                   std::string_view command) {
  if (!args.contains("exportId")) return std::nullopt;
  auto id = string_argument(args, command, "exportId");
  if (!id) return std::unexpected(id.error());
  return std::move(*id);
}

/// The optional `convertMedia` flag: absent (no conversion, the archive of earlier versions), or
/// a JSON boolean.
std::expected<bool, Json> convert_media_argument(const Json& args, std::string_view command) {
  const auto found = args.find("convertMedia");
  if (found == args.end()) return false;
  if (!found->is_boolean()) {
    return std::unexpected(Json("Argument invalide pour la commande " + std::string(command) +
                                " : convertMedia doit être un booléen"));
  }
  return found->get<bool>();
}

/// Decodes the arguments every export takes besides its conversation into `request`: the self
/// name and output folder (texts), the optional `exportId` and `convertMedia`, the period and
/// the source. The first one missing or malformed is the bridge's rejection.
std::expected<std::optional<std::string>, Json> shared_export_arguments(
    const Json& args, std::string_view command, const MessageSources& sources,
    exports::ExportRequest& request) {
  const std::pair<std::string_view, std::string*> texts[] = {
      {"selfName", &request.self_name},
      {"outputDirectory", &request.output_directory},
  };
  for (const auto& [key, value] : texts) {
    auto decoded = string_argument(args, command, key);
    if (!decoded) return std::unexpected(decoded.error());
    *value = std::move(*decoded);
  }
  auto export_id = export_id_argument(args, command);
  if (!export_id) return std::unexpected(export_id.error());
  const auto convert_media = convert_media_argument(args, command);
  if (!convert_media) return std::unexpected(convert_media.error());
  request.convert_media = *convert_media;
  auto period = period_argument(args, command);
  if (!period) return std::unexpected(period.error());
  request.period = *period;
  auto source = sources.resolve(args, command);
  if (!source) return std::unexpected(source.error());
  request.source = std::move(*source);
  return std::move(*export_id);
}

/// Writes the senders of an export by their contact names (one person's lines alike across
/// the chats a merged conversation joins), stopping when `ticket` is cancelled.
exports::SenderNaming contact_naming(const std::shared_ptr<contacts::ContactsLayer>& contacts_layer,
                                     const std::string& self_name, const ExportTicket& ticket) {
  return [&contacts_layer, &self_name, &ticket](std::vector<ChatMessage>& messages) {
    contacts::write_person_senders(messages, self_name, contacts_layer.get());
    if (contacts_layer) {
      contacts::name_senders(*contacts_layer, messages, self_name,
                             [&ticket] { return ticket.cancelled.load(); });
    }
  };
}

CommandDispatcher::Job rejection(Json error) {
  return [error = std::move(error)] { return CommandOutcome(std::unexpected(error)); };
}

/// Takes in one export call as it arrives: decodes the conversation's id and name, then the
/// shared arguments (the first one missing or not a string is the bridge's rejection, and
/// nothing is written), then gives the job that exports, unless cancelled before it starts.
/// With contacts access granted, the senders are written by their contact names; the page has
/// no say in it. The system hears of the export as user-initiated work from its arrival until
/// its reply, or until it is dropped unstarted.
CommandDispatcher::Job admit_export(const Json& args, std::shared_ptr<ExportRequests> requests,
                                    std::shared_ptr<const EventSink> events,
                                    const ApplicationServices& services,
                                    const MessageSources& sources) {
  constexpr std::string_view command = "export_conversation";
  exports::ExportRequest request;
  const std::pair<std::string_view, std::string*> arguments[] = {
      {"conversationId", &request.conversation_id},
      {"conversationName", &request.conversation_name},
  };
  for (const auto& [key, value] : arguments) {
    auto decoded = string_argument(args, command, key);
    if (!decoded) return rejection(decoded.error());
    *value = std::move(*decoded);
  }
  auto export_id = shared_export_arguments(args, command, sources, request);
  if (!export_id) return rejection(export_id.error());
  auto ticket = requests->admit(std::move(*export_id));
  // Shared so that the job stays copyable; the last copy goes once the job has run or been
  // dropped, and with it the activity.
  std::shared_ptr<SystemActivity> activity;
  if (services.begin_activity) activity = services.begin_activity("Création d’une archive ZIP");
  auto contacts_layer = backup::contacts_of_source(services.contacts, request.source.get());
  return
      [requests, events, contacts_layer = std::move(contacts_layer), request = std::move(request),
       ticket, activity = std::move(activity)]() mutable -> CommandOutcome {
        // Ended with the reply, which follows at once, whatever the outcome below.
        const std::shared_ptr<SystemActivity> held = std::move(activity);
        ExportCommandObserver observer(*ticket, *events);
        const exports::SenderNaming name_senders =
            contact_naming(contacts_layer, request.self_name, *ticket);
        // One cancelled while it waited never starts.
        const auto exported = ticket->cancelled
                                  ? std::unexpected(exports::ExportError::cancelled)
                                  : exports::export_conversation(request, &observer, name_senders);
        requests->end(ticket);
        if (!exported) {
          return std::unexpected(export_error_sentence(exported.error(), observer.shortage()));
        }
        // Sent before the reply, so that the page knows of the files left out when its call
        // settles.
        const std::pair<std::string_view, std::size_t> left_out[] = {
            {kExportMissingEvent, exported->missing_attachments},
            {kExportUnreadableEvent, exported->unreadable_attachments},
        };
        for (const auto& [event, count] : left_out) {
          if (count == 0 || !*events) continue;
          Json payload = Json::object();
          payload["count"] = count;
          (*events)(event, payload);
        }
        return Json(exported->archive_path);
      };
}

/// One conversation of a batch, as the page names it.
struct BatchConversation {
  std::string id;
  std::string name;
  /// By which a cancel stops this conversation's export alone, the batch going on.
  std::optional<std::string> export_id;
};

/// The `conversations` of a batch: a non-empty array of {conversationId, conversationName} with
/// an optional `exportId` each.
std::expected<std::vector<BatchConversation>, Json> batch_conversations(const Json& args,
                                                                        std::string_view command) {
  const auto invalid = [command] {
    return std::unexpected(Json("Argument invalide pour la commande " + std::string(command) +
                                " : conversations doit être une liste de conversations"));
  };
  const auto found = args.find("conversations");
  if (found == args.end() || !found->is_array() || found->empty()) return invalid();
  std::vector<BatchConversation> conversations;
  conversations.reserve(found->size());
  for (const Json& entry : *found) {
    if (!entry.is_object()) return invalid();
    auto id = string_argument(entry, command, "conversationId");
    if (!id) return std::unexpected(id.error());
    auto name = string_argument(entry, command, "conversationName");
    if (!name) return std::unexpected(name.error());
    auto export_id = export_id_argument(entry, command);
    if (!export_id) return std::unexpected(export_id.error());
    conversations.push_back({std::move(*id), std::move(*name), std::move(*export_id)});
  }
  return conversations;
}

/// Takes in a batch: the ZIP of each of several conversations into one folder, one after another
/// as one job of the export queue, each exactly the archive its own export gives, made durable
/// a group at a time (exports::ArchiveGroup). Each conversation's outcome is sent as it becomes
/// final, as an "export-batch-item" event {position, archivePath} or {position, error}; the reply
/// sums them up: {archives, nothingToExport (positions), failed ({position, error}), missing,
/// unreadable, cancelled, notStartedFrom}. A cancel with the batch's `exportId` stops it: the
/// ZIPs already written stay, the one under way leaves nothing, no other is started; one with a
/// conversation's own `exportId` stops that conversation alone. An export asked for meanwhile
/// takes its turn after the conversation under way: the batch then ends there, and
/// `notStartedFrom` (the count of conversations otherwise) says where the page takes it up.
CommandDispatcher::Job admit_batch_export(const Json& args,
                                          std::shared_ptr<ExportRequests> requests,
                                          std::shared_ptr<const EventSink> events,
                                          const ApplicationServices& services,
                                          const MessageSources& sources) {
  constexpr std::string_view command = "export_conversations";
  auto conversations = batch_conversations(args, command);
  if (!conversations) return rejection(conversations.error());
  exports::ExportRequest shared;
  auto export_id = shared_export_arguments(args, command, sources, shared);
  if (!export_id) return rejection(export_id.error());
  auto ticket = requests->admit(std::move(*export_id));
  // Admitted now, so that a cancel reaches a conversation whose turn has not come.
  std::vector<std::shared_ptr<ExportTicket>> conversation_tickets;
  conversation_tickets.reserve(conversations->size());
  for (auto& conversation : *conversations) {
    conversation_tickets.push_back(
        conversation.export_id ? requests->admit(std::move(conversation.export_id)) : nullptr);
  }
  const auto last_own = conversation_tickets.empty() || !conversation_tickets.back()
                            ? ticket
                            : conversation_tickets.back();
  std::shared_ptr<SystemActivity> activity;
  if (services.begin_activity) activity = services.begin_activity("Création d’archives ZIP");
  auto contacts_layer = backup::contacts_of_source(services.contacts, shared.source.get());
  return [requests, events, contacts_layer = std::move(contacts_layer),
          conversations = std::move(*conversations), shared = std::move(shared), ticket,
          conversation_tickets = std::move(conversation_tickets), last_own,
          activity = std::move(activity)]() mutable -> CommandOutcome {
    const std::shared_ptr<SystemActivity> held = std::move(activity);
    ExportCommandObserver observer(*ticket, *events);
    Json archives = Json::array();
    Json nothing_to_export = Json::array();
    Json failed = Json::array();
    std::size_t missing = 0;
    std::size_t unreadable = 0;
    const auto told = [&](std::size_t position, const exports::ArchiveGroup::Outcome& outcome) {
      Json item = Json::object();
      item["position"] = position;
      if (outcome) {
        archives.push_back(outcome->archive_path);
        missing += outcome->missing_attachments;
        unreadable += outcome->unreadable_attachments;
        item["archivePath"] = outcome->archive_path;
      } else {
        // A folder without room ends its group at once, within the export that said so.
        const Json sentence = export_error_sentence(outcome.error(), observer.shortage());
        item["error"] = sentence;
        if (outcome.error() == exports::ExportError::no_messages) {
          nothing_to_export.push_back(position);
        } else if (outcome.error() != exports::ExportError::cancelled || !ticket->cancelled) {
          failed.push_back({{"position", position}, {"error", sentence}});
        }
      }
      if (*events) (*events)(kExportBatchItemEvent, item);
    };
    auto group = exports::ArchiveGroup::open(shared.output_directory, told);
    std::size_t position = 0;
    for (; position < conversations.size() && !ticket->cancelled; ++position) {
      // Another export's turn comes after the conversation under way, as it would between two
      // exports of their own.
      if (position > 0 && requests->waiting_behind(*last_own)) break;
      const ExportTicket* own = conversation_tickets[position].get();
      if (!group || (own && own->cancelled)) {
        told(position, std::unexpected(group ? exports::ExportError::cancelled
                                             : exports::ExportError::archive_not_created));
        continue;
      }
      exports::ExportRequest request = shared;
      request.conversation_id = conversations[position].id;
      request.conversation_name = conversations[position].name;
      observer.start_conversation(position, own);
      group->add(position, request, &observer,
                 contact_naming(contacts_layer, request.self_name, *ticket));
    }
    if (group) group->flush();
    requests->end(ticket);
    requests->end(conversation_tickets);
    Json reply = Json::object();
    reply["archives"] = std::move(archives);
    reply["nothingToExport"] = std::move(nothing_to_export);
    reply["failed"] = std::move(failed);
    reply["missing"] = missing;
    reply["unreadable"] = unreadable;
    reply["cancelled"] = ticket->cancelled.load();
    reply["notStartedFrom"] = position;
    return reply;
  };
}

}  // namespace

ApplicationCommands register_application_commands(CommandDispatcher& dispatcher,
                                                  const ApplicationServices& services) {
  // The listing may wait seconds for a database that Messages holds locked, and for the contacts
  // it looks names up in: never on the window's thread. Two listings may overlap; the page keeps
  // the answer of the last one it asked for.
  auto sources = std::make_shared<MessageSources>(services.events);
  dispatcher.add_text("list_conversations", CommandThread::task,
                      [contacts_layer = services.contacts, sources](const Json& args) {
                        auto source = sources->resolve(args, "list_conversations");
                        if (!source) return TextOutcome(std::unexpected(source.error()));
                        const auto contacts =
                            backup::contacts_of_source(contacts_layer, source->get());
                        return list_conversations(contacts.get(), source->get());
                      });
  // Reads the backups folder and each backup's property lists: never on the window's thread.
  dispatcher.add("list_sources", CommandThread::task,
                 [sources](const Json&) { return CommandOutcome(sources->list()); });
  // Reads the chosen folder's property lists, perhaps on a slow external disk.
  dispatcher.add("add_source", CommandThread::task,
                 [sources](const Json& args) { return sources->add(args); });
  // The password's derivation takes seconds (ten million iterations on current phones).
  dispatcher.add("unlock_source", CommandThread::task,
                 [sources](const Json& args) { return sources->unlock(args); });
  // Answers at once; the unlocking it stops answers "Déverrouillage annulé." as it does.
  dispatcher.add("cancel_unlock", CommandThread::caller,
                 [sources](const Json& args) { return sources->cancel_unlock(args); });
  dispatcher.add("lock_source", CommandThread::caller,
                 [sources](const Json& args) { return sources->lock(args); });
  // Bringing up the settings may start another program and wait for it.
  dispatcher.add("open_messages_access_settings", CommandThread::task,
                 [open_access_settings = services.open_access_settings](const Json&) {
                   return open_messages_access_settings(open_access_settings);
                 });
  // Read at launch, so that names granted in an earlier launch show as granted; the system may
  // take its time to answer, never on the window's thread.
  dispatcher.add("contacts_access_granted", CommandThread::task,
                 [contacts_layer = services.contacts](const Json&) {
                   return CommandOutcome(
                       Json(contacts_layer && contacts::contacts_access_granted(*contacts_layer)));
                 });
  dispatcher.add("request_contacts_access", CommandThread::task,
                 [contacts_layer = services.contacts](const Json&) {
                   return request_contacts_access(contacts_layer);
                 });
  register_describe_conversation(dispatcher, sources);
  // Shared with the jobs, which may still wait in the queue when the registration returns.
  auto requests = std::make_shared<ExportRequests>();
  auto events = std::make_shared<const EventSink>(services.events);
  dispatcher.add_queued("export_conversation",
                        [requests, events, services, sources](const Json& args) {
                          return admit_export(args, requests, events, services, *sources);
                        });
  dispatcher.add_queued("export_conversations",
                        [requests, events, services, sources](const Json& args) {
                          return admit_batch_export(args, requests, events, services, *sources);
                        });
  // Stops the export named by `exportId`, running or still queued; without one, the export
  // running or next to run. Exports asked for later are never touched.
  dispatcher.add("cancel_export", CommandThread::caller, [requests](const Json& args) {
    auto export_id = export_id_argument(args, "cancel_export");
    if (!export_id) return CommandOutcome(std::unexpected(export_id.error()));
    requests->cancel(*export_id);
    return CommandOutcome(Json(nullptr));
  });
  return {.cancel_all_exports = [requests] { requests->cancel_all(); }};
}

}  // namespace parlivo::commands
