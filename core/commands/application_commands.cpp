#include "core/commands/application_commands.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "core/commands/export_progress.hpp"
#include "core/common/system.hpp"
#include "core/contacts/contacts.hpp"
#include "core/contacts/sender_names.hpp"
#include "core/export/export_conversation.hpp"
#include "core/store/access_settings.hpp"
#include "core/store/conversation_listing.hpp"

namespace parlivo {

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

/// The listing as the page receives it: an array of {id, title, is_group}, members in that order.
Json conversations_json(const std::vector<ConversationSummary>& conversations) {
  Json list = Json::array();
  for (const auto& conversation : conversations) {
    Json entry = Json::object();
    entry["id"] = conversation.id;
    entry["title"] = conversation.title;
    entry["is_group"] = conversation.is_group;
    list.push_back(std::move(entry));
  }
  return list;
}

CommandOutcome list_conversations(contacts::ContactsLayer* contacts_layer) {
  // The database is closed once the listing returns, before any contact name is looked up.
  store::GroupMembers group_members;
  auto conversations =
      store::list_conversation_summaries(contacts_layer ? &group_members : nullptr);
  if (!conversations) {
    return std::unexpected(Json(
        "Impossible de lire Messages. Vérifiez l’autorisation dans Confidentialité et sécurité."));
  }
  // Contact names only ever replace titles; the listing stands whatever the address book does.
  if (contacts_layer) {
    contacts::resolve_contact_names(*contacts_layer, *conversations, group_members);
  }
  return conversations_json(*conversations);
}

CommandOutcome open_messages_access_settings() {
  if (!store::open_messages_access_settings(sys::url_opener_program())) {
    return std::unexpected(Json("Impossible d’ouvrir les Réglages macOS."));
  }
  return Json(nullptr);
}

/// The page's sentence for each way an export can end without an archive.
Json export_error_sentence(ExportError error) {
  switch (error) {
    case ExportError::conversation_unreadable:
      return "Impossible de lire cette conversation.";
    case ExportError::no_messages:
      return "Cette conversation ne contient aucun message ou média exportable.";
    case ExportError::nothing_available:
      return "Cette conversation ne contient aucun texte ou média disponible sur ce Mac.";
    case ExportError::cancelled:
      return "Création annulée.";
    case ExportError::archive_not_created:
      break;
  }
  return "Impossible de créer l’archive ZIP choisie.";
}

using EventSink = std::function<void(std::string_view name, const Json& payload)>;

/// Which export runs and which one the user asked to stop. Each export takes a ticket when it
/// starts; a cancel names the ticket running at that moment, so it can never stop an export
/// that only started afterwards.
class ExportCancellation {
 public:
  std::uint64_t begin() {
    const std::uint64_t ticket = ++last_ticket_;
    running_.store(ticket);
    return ticket;
  }
  void end() { running_.store(0); }
  void cancel_running() { cancelled_.store(running_.load()); }
  bool is_cancelled(std::uint64_t ticket) const { return cancelled_.load() == ticket; }

 private:
  std::uint64_t last_ticket_ = 0;  // touched by the export thread only
  std::atomic<std::uint64_t> running_{0};
  std::atomic<std::uint64_t> cancelled_{0};
};

/// Relays an export's progress to the page at a steady pace and stops it when cancelled.
class ExportCommandObserver final : public ExportObserver {
 public:
  ExportCommandObserver(const ExportCancellation& cancellation, std::uint64_t ticket,
                        const EventSink& events)
      : cancellation_(cancellation), ticket_(ticket), events_(events) {}

  void on_progress(const ExportProgress& progress) override {
    if (!events_) return;
    if (throttle_.admit(progress, ProgressThrottle::Clock::now())) {
      events_(kExportProgressEvent, progress_payload(progress));
    }
  }

  bool cancel_requested() const override { return cancellation_.is_cancelled(ticket_); }

 private:
  static constexpr auto kProgressInterval = std::chrono::milliseconds(100);

  const ExportCancellation& cancellation_;
  std::uint64_t ticket_;
  const EventSink& events_;
  ProgressThrottle throttle_{kProgressInterval};
};

/// Decodes the four texts in their fixed order (the first one missing or not a string is the
/// bridge's rejection, and nothing is written), then exports. With contacts access granted, the
/// senders are written by their contact names; the page has no say in it.
CommandOutcome export_conversation_command(const Json& args, ExportCancellation& cancellation,
                                           const EventSink& events,
                                           contacts::ContactsLayer* contacts_layer) {
  constexpr std::string_view command = "export_conversation";
  ExportRequest request;
  const std::pair<std::string_view, std::string*> arguments[] = {
      {"conversationId", &request.conversation_id},
      {"conversationName", &request.conversation_name},
      {"selfName", &request.self_name},
      {"outputDirectory", &request.output_directory},
  };
  for (const auto& [key, value] : arguments) {
    auto decoded = string_argument(args, command, key);
    if (!decoded) return std::unexpected(decoded.error());
    *value = std::move(*decoded);
  }
  const std::uint64_t ticket = cancellation.begin();
  ExportCommandObserver observer(cancellation, ticket, events);
  SenderNaming name_senders;
  if (contacts_layer) {
    name_senders = [contacts_layer, &request](std::vector<ChatMessage>& messages) {
      contacts::name_senders(*contacts_layer, messages, request.self_name);
    };
  }
  const auto exported = export_conversation(request, &observer, name_senders);
  cancellation.end();
  if (!exported) return std::unexpected(export_error_sentence(exported.error()));
  // Sent before the reply, so that the page knows of the missing files when its call settles.
  if (exported->missing_attachments > 0 && events) {
    Json payload = Json::object();
    payload["count"] = exported->missing_attachments;
    events(kExportMissingEvent, payload);
  }
  return Json(exported->archive_path);
}

}  // namespace

void register_application_commands(CommandDispatcher& dispatcher,
                                   const ApplicationServices& services) {
  dispatcher.add("list_conversations", CommandThread::caller,
                 [contacts_layer = services.contacts](const Json&) {
                   return list_conversations(contacts_layer.get());
                 });
  dispatcher.add("open_messages_access_settings", CommandThread::caller,
                 [](const Json&) { return open_messages_access_settings(); });
  dispatcher.add("request_contacts_access", CommandThread::task,
                 [contacts_layer = services.contacts](const Json&) {
                   return request_contacts_access(contacts_layer);
                 });
  auto cancellation = std::make_shared<ExportCancellation>();
  dispatcher.add("export_conversation", CommandThread::export_queue,
                 [cancellation, events = services.events,
                  contacts_layer = services.contacts](const Json& args) {
                   return export_conversation_command(args, *cancellation, events,
                                                      contacts_layer.get());
                 });
  // Stops the running export only: exports still waiting in the queue run afterwards.
  dispatcher.add("cancel_export", CommandThread::caller, [cancellation](const Json&) {
    cancellation->cancel_running();
    return CommandOutcome(Json(nullptr));
  });
}

}  // namespace parlivo
