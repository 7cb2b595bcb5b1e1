#include "platform/linux/contacts_consent.hpp"

#include <fstream>
#include <system_error>
#include <utility>

namespace parlivo::contacts {

namespace {

namespace fs = std::filesystem;

/// Written under a temporary name and renamed, so that a crash never leaves half a status.
bool save_authorization_status(const fs::path& file, AuthorizationStatus status) {
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  if (error) return false;
  const fs::path temporary = file.parent_path() / ("." + file.filename().string() + ".tmp");
  {
    std::ofstream stream(temporary, std::ios::binary | std::ios::trunc);
    stream << static_cast<int>(status) << '\n';
    stream.close();
    if (!stream) {
      fs::remove(temporary, error);
      return false;
    }
  }
  fs::rename(temporary, file, error);
  if (error) {
    fs::remove(temporary, error);
    return false;
  }
  return true;
}

bool grants_access(AuthorizationStatus status) {
  return status == AuthorizationStatus::authorized || status == AuthorizationStatus::limited;
}

}  // namespace

AuthorizationStatus read_authorization_status(const fs::path& file) {
  std::ifstream stream(file, std::ios::binary);
  int value = -1;
  if (!(stream >> value) || value < 0 || value > 4) return AuthorizationStatus::not_determined;
  return static_cast<AuthorizationStatus>(value);
}

ConsentQuestion::ConsentQuestion(fs::path authorization_file, ConsentPrompt prompt)
    : authorization_file_(std::move(authorization_file)), prompt_(std::move(prompt)) {}

void ConsentQuestion::request(AccessCompletion completion) {
  {
    std::unique_lock lock(mutex_);
    const AuthorizationStatus status = read_authorization_status(authorization_file_);
    if (status != AuthorizationStatus::not_determined) {
      // Like the system prompt, the question is asked once; a refusal stands until the file
      // goes.
      lock.unlock();
      completion(grants_access(status));
      return;
    }
    // Without a window there is no one to ask: the completion is dropped, which is a
    // refusal, and nothing is remembered so that the window asks next time.
    if (!prompt_) return;
    waiting_.push_back(std::move(completion));
    if (asking_) return;
    asking_ = true;
  }
  // The prompt may drop its answer unanswered (the question closed): the waiting requests
  // are then refused, and the next request asks again.
  struct Answer {
    std::shared_ptr<ConsentQuestion> question;
    bool given = false;
    ~Answer() {
      if (!given) question->settle(std::nullopt);
    }
  };
  auto answer = std::make_shared<Answer>(shared_from_this());
  prompt_([answer](bool granted) {
    if (std::exchange(answer->given, true)) return;
    answer->question->settle(granted);
  });
}

void ConsentQuestion::settle(std::optional<bool> granted) {
  std::vector<AccessCompletion> waiting;
  bool remembered = false;
  {
    const std::lock_guard lock(mutex_);
    if (granted) {
      // Access that could not be remembered would not be seen by the next listing.
      remembered =
          save_authorization_status(authorization_file_, *granted ? AuthorizationStatus::authorized
                                                                  : AuthorizationStatus::denied);
    }
    waiting.swap(waiting_);
    asking_ = false;
  }
  if (!granted) return;  // dropping the completions refuses them
  for (AccessCompletion& completion : waiting) completion(*granted && remembered);
}

}  // namespace parlivo::contacts
