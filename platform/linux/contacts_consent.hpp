#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "core/contacts/contacts_layer.hpp"

/// The user's consent to the Linux contacts layer reading the address book, remembered in a file.
namespace parlivo::contacts {

/// The remembered status; a missing or unreadable file means the user was never asked.
AuthorizationStatus read_authorization_status(const std::filesystem::path& file);

/// The user's one question. Requests that come while it is open wait for its answer instead
/// of opening a second one, whose answer could overwrite the first; a request that comes once
/// an answer is remembered takes it without asking. Shared by every store of a layer; its
/// requests may come from several threads.
class ConsentQuestion : public std::enable_shared_from_this<ConsentQuestion> {
 public:
  ConsentQuestion(std::filesystem::path authorization_file, ConsentPrompt prompt);

  void request(AccessCompletion completion);

 private:
  void settle(std::optional<bool> granted);

  const std::filesystem::path authorization_file_;
  const ConsentPrompt prompt_;
  std::mutex mutex_;
  std::vector<AccessCompletion> waiting_;
  bool asking_ = false;
};

}  // namespace parlivo::contacts
