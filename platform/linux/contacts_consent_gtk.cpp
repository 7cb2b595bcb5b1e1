#include "platform/linux/contacts_consent_gtk.hpp"

#include <gtk/gtk.h>

#include <utility>

#include "core/common/c_ptr.hpp"

namespace parlivo::contacts {

namespace {

using WindowRef = c_ptr<GtkWindow, g_object_unref>;

/// The answer waiting for the user; dropping it unanswered tells the requester "no answer".
struct PendingQuestion {
  AccessCompletion answer;
};

void delete_pending_question(gpointer data, GClosure* /*closure*/) {
  delete static_cast<PendingQuestion*>(data);
}

void delete_pending_question_source(gpointer data) {
  delete static_cast<PendingQuestion*>(data);
}

/// The application's active window, else the first visible top-level window, else none.
GtkWindow* application_window() {
  if (GApplication* application = g_application_get_default();
      application && GTK_IS_APPLICATION(application)) {
    if (GtkWindow* active = gtk_application_get_active_window(GTK_APPLICATION(application))) {
      return active;
    }
  }
  GListModel* toplevels = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
    // The list keeps its windows alive; the reference taken here is only the item's.
    const WindowRef window(static_cast<GtkWindow*>(g_list_model_get_item(toplevels, i)));
    if (gtk_widget_get_visible(GTK_WIDGET(window.get()))) return window.get();
  }
  return nullptr;
}

void on_response(GtkDialog* dialog, int response, gpointer data) {
  auto* question = static_cast<PendingQuestion*>(data);
  if ((response == GTK_RESPONSE_ACCEPT || response == GTK_RESPONSE_REJECT) && question->answer) {
    AccessCompletion answer = std::exchange(question->answer, nullptr);
    answer(response == GTK_RESPONSE_ACCEPT);
  }
  gtk_window_destroy(GTK_WINDOW(dialog));
}

gboolean show_question(gpointer data) {
  auto* request = static_cast<PendingQuestion*>(data);
  GtkWidget* dialog = gtk_message_dialog_new(
      application_window(), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL), GTK_MESSAGE_QUESTION,
      GTK_BUTTONS_NONE, "%s", "Parlivo souhaite accéder à vos contacts.");
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(dialog), "%s",
      "Les noms de vos contacts remplaceront leurs numéros et leurs adresses dans la liste des "
      "conversations et dans le ZIP exporté. Rien ne quitte ce Mac.");
  gtk_window_set_title(GTK_WINDOW(dialog), "Accès aux contacts");
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Refuser", GTK_RESPONSE_REJECT, "Autoriser",
                         GTK_RESPONSE_ACCEPT, nullptr);
  // Return answers as the button the dialog stands for, as in a system question.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  // The dialog's "response" handler owns the answer from now on, until the dialog is gone.
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_response),
                        new PendingQuestion{std::exchange(request->answer, nullptr)},
                        delete_pending_question, static_cast<GConnectFlags>(0));
  gtk_window_present(GTK_WINDOW(dialog));
  return G_SOURCE_REMOVE;
}

}  // namespace

ConsentPrompt gtk_contacts_consent_prompt() {
  return [](AccessCompletion answer) {
    // GTK may only be used from its main thread; the request comes from a waiting thread.
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, show_question,
                               new PendingQuestion{std::move(answer)},
                               delete_pending_question_source);
  };
}

}  // namespace parlivo::contacts
