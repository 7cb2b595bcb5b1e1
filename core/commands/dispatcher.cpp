#include "core/commands/dispatcher.hpp"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace parlivo::commands {

class SerialQueue {
 public:
  SerialQueue() = default;
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  ~SerialQueue() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
      jobs_.clear();
    }
    wake_.notify_one();
    if (worker_.joinable()) worker_.join();
  }

  /// Queues a job behind those already waiting; the worker starts with the first job. When the
  /// system has no thread to give it, the job runs at once on the caller's thread: late, but it
  /// runs and answers.
  void push(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    if (!worker_.joinable()) {
      try {
        worker_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        lock.unlock();
        job();
        return;
      }
    }
    jobs_.push_back(std::move(job));
    lock.unlock();
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread worker_;
};

CommandDispatcher::CommandDispatcher() : export_queue_(std::make_unique<SerialQueue>()) {}

CommandDispatcher::~CommandDispatcher() = default;

void CommandDispatcher::add(std::string name, CommandThread thread, Body body) {
  if (thread == CommandThread::export_queue) {
    add_queued(std::move(name), [body = std::move(body)](Json args) -> Job {
      return [body, args = std::move(args)] { return body(args); };
    });
    return;
  }
  commands_.insert_or_assign(std::move(name), Command{thread, std::move(body), {}});
}

void CommandDispatcher::add_text(std::string name, CommandThread thread, TextBody body) {
  // An export-queue job answers with a value; no such command writes its own text.
  if (thread == CommandThread::export_queue) std::abort();
  commands_.insert_or_assign(std::move(name), Command{thread, {}, {}, std::move(body)});
}

void CommandDispatcher::add_queued(std::string name, Admission admit) {
  commands_.insert_or_assign(std::move(name),
                             Command{CommandThread::export_queue, {}, std::move(admit)});
}

bool CommandDispatcher::has(std::string_view name) const {
  return commands_.contains(name);
}

std::expected<Json, JsonReadError> parse_json_within_depth(std::string_view text) {
  // The parser itself keeps its nesting on the heap; the callback only notes a container opened
  // below the limit, and its `false` keeps that container out of the result.
  bool too_deep = false;
  const auto within_depth = [&too_deep](int depth, Json::parse_event_t event, Json&) {
    const bool opens =
        event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    // `depth` counts the containers around the one that opens: it is the (depth + 1)-th level.
    if (opens && depth >= kMaxJsonDepth) too_deep = true;
    return !too_deep;
  };
  Json document = Json::parse(text, within_depth, /*allow_exceptions=*/false);
  if (too_deep) return std::unexpected(JsonReadError::too_deep);
  if (document.is_discarded()) return std::unexpected(JsonReadError::malformed);
  return document;
}

Json too_deeply_nested_message() {
  return "Message refusé : plus de " + std::to_string(kMaxJsonDepth) + " niveaux d’imbrication";
}

Json unknown_command_message(std::string_view name) {
  return "Commande inconnue : " + std::string(name);
}

std::expected<std::string, Json> string_argument(const Json& args, std::string_view command,
                                                 std::string_view key) {
  const auto found = args.find(key);
  if (found == args.end()) {
    return std::unexpected(Json("Argument manquant pour la commande " + std::string(command) +
                                " : " + std::string(key)));
  }
  if (!found->is_string()) {
    return std::unexpected(Json("Argument invalide pour la commande " + std::string(command) +
                                " : " + std::string(key) + " doit être une chaîne"));
  }
  return found->get<std::string>();
}

namespace {

/// Runs `body` on the caller's thread or on a task thread of its own, and answers through `reply`.
template <typename Outcome>
void run_body(CommandThread thread, std::function<Outcome(const Json&)> body, Json args,
              std::function<void(Outcome)> reply) {
  if (thread == CommandThread::task) {
    // The task may wait without limit (a permission prompt), so it never joins the caller;
    // a process that quits meanwhile simply ends it.
    std::thread([body = std::move(body), args = std::move(args), reply = std::move(reply)] {
      reply(body(args));
    }).detach();
    return;
  }
  reply(body(args));
}

/// The value of a command's own JSON text, which its command wrote whole and well formed.
CommandOutcome text_value(TextOutcome outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return Json::parse(*outcome);
}

TextOutcome value_text(CommandOutcome outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return outcome->dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::expected<const CommandDispatcher::Command*, Json> CommandDispatcher::find_command(
    std::string_view name, const Json& args) const {
  const auto found = commands_.find(name);
  if (found == commands_.end()) return std::unexpected(unknown_command_message(name));
  if (!args.is_object()) {
    return std::unexpected(
        Json("Arguments invalides pour la commande " + std::string(name) + " : objet attendu"));
  }
  return &found->second;
}

void CommandDispatcher::dispatch_text(std::string_view name, Json args, TextReply reply) const {
  const auto found = find_command(name, args);
  if (!found) {
    reply(std::unexpected(std::move(found.error())));
    return;
  }
  const Command& command = **found;
  if (command.text_body) {
    run_body<TextOutcome>(command.thread, command.text_body, std::move(args), std::move(reply));
    return;
  }
  dispatch(name, std::move(args), [reply = std::move(reply)](CommandOutcome outcome) {
    reply(value_text(std::move(outcome)));
  });
}

void CommandDispatcher::dispatch(std::string_view name, Json args, Reply reply) const {
  const auto found = find_command(name, args);
  if (!found) {
    reply(std::unexpected(std::move(found.error())));
    return;
  }
  const Command& command = **found;
  if (command.text_body) {
    run_body<CommandOutcome>(
        command.thread,
        [body = command.text_body](const Json& call_args) { return text_value(body(call_args)); },
        std::move(args), std::move(reply));
    return;
  }
  switch (command.thread) {
    case CommandThread::caller:
    case CommandThread::task:
      run_body<CommandOutcome>(command.thread, command.body, std::move(args), std::move(reply));
      return;
    case CommandThread::export_queue:
      export_queue_->push(
          [job = command.admit(std::move(args)), reply = std::move(reply)] { reply(job()); });
      return;
  }
}

}  // namespace parlivo::commands
