#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace parlivo::commands {

/// JSON that keeps members in insertion order: the page receives `id`, `title`, `is_group` so.
using Json = nlohmann::ordered_json;

/// The deepest nesting of arrays and objects accepted in a JSON document from outside (the
/// page's messages, the harness's arguments). The page sends flat objects; a deeper document is
/// refused as it is read, before anything copies, walks or frees it level by level.
inline constexpr int kMaxJsonDepth = 64;

/// Why a JSON document from outside was not read.
enum class JsonReadError {
  malformed,  ///< not one JSON document
  too_deep,   ///< nested deeper than kMaxJsonDepth
};

/// Reads one JSON document whose arrays and objects nest at most kMaxJsonDepth levels deep.
std::expected<Json, JsonReadError> parse_json_within_depth(std::string_view text);

/// The bridge's own rejection of a document nested deeper than kMaxJsonDepth.
Json too_deeply_nested_message();

/// A settled command: its JSON result, or its error value (one French sentence as a JSON string).
using CommandOutcome = std::expected<Json, Json>;

/// A settled command whose result it wrote as JSON text itself, or its error value. A result of
/// thousands of entries (the listing of every conversation) is written so, straight from its
/// records: built as a tree first, it would take several times its text's memory and be
/// serialised and freed node by node.
using TextOutcome = std::expected<std::string, Json>;

/// Where a command body runs.
enum class CommandThread {
  /// On the thread that dispatches (the window's main thread), to completion, before dispatch
  /// returns: calls run one at a time in arrival order.
  caller,
  /// On a task thread of its own; dispatch returns at once and the reply comes from that thread.
  task,
  /// On the dispatcher's one export thread; dispatch returns at once and the reply comes from
  /// that thread. Such commands never overlap and run in the order they arrived, so two exports
  /// never compete for the disk while the caller's thread stays free for everything else.
  export_queue,
};

/// One worker thread running jobs one after the other, first in, first out.
class SerialQueue;

/// The one entry point through which the page (or the command harness) reaches native code.
/// It knows nothing of windows: the shell and the harness are two thin callers of it.
class CommandDispatcher {
 public:
  using Reply = std::function<void(CommandOutcome)>;
  using Body = std::function<CommandOutcome(const Json& args)>;
  /// The work that a call of an export-queue command leaves for the export thread.
  using Job = std::function<CommandOutcome()>;
  /// Takes in one call of an export-queue command on the dispatching thread, as it arrives and
  /// before it waits in the queue (so that the call is known while it waits), and gives its job.
  using Admission = std::function<Job(Json args)>;
  using TextReply = std::function<void(TextOutcome)>;
  using TextBody = std::function<TextOutcome(const Json& args)>;

  CommandDispatcher();
  /// Jobs of the export thread that have not started are dropped unanswered (only the closing
  /// of the application does that); a running one is waited for.
  ~CommandDispatcher();
  CommandDispatcher(const CommandDispatcher&) = delete;
  CommandDispatcher& operator=(const CommandDispatcher&) = delete;

  void add(std::string name, CommandThread thread, Body body);

  /// Adds a command of the caller's thread or of a task thread (never of the export thread) whose
  /// body writes its result as JSON text. Through dispatch() that text is read back into a value.
  void add_text(std::string name, CommandThread thread, TextBody body);

  /// Adds a command of the export thread whose calls are taken in on arrival by `admit`.
  void add_queued(std::string name, Admission admit);

  bool has(std::string_view name) const;

  /// Runs the named command and answers through `reply` exactly once. A name that matches no
  /// command, or arguments that are not a JSON object, are rejected with the bridge's own
  /// message before any body runs.
  /// The arguments are moved to the thread that runs the body, never copied.
  void dispatch(std::string_view name, Json args, Reply reply) const;

  /// As dispatch(), the result given as JSON text: the command's own text when it writes one,
  /// else its value serialised (a byte that is not UTF-8 replaced). The error stays a value.
  void dispatch_text(std::string_view name, Json args, TextReply reply) const;

 private:
  struct Command {
    CommandThread thread;
    Body body;             // caller and task commands
    Admission admit;       // export-queue commands
    TextBody text_body{};  // caller and task commands that write their result as text
  };

  /// The command `name` names, or the bridge's own rejection of the call.
  std::expected<const Command*, Json> find_command(std::string_view name, const Json& args) const;

  std::map<std::string, Command, std::less<>> commands_;
  std::unique_ptr<SerialQueue> export_queue_;
};

/// The bridge's own rejection for a name that matches no command.
Json unknown_command_message(std::string_view name);

/// Reads a string argument the way the bridge decodes arguments: present and a JSON string, or
/// the bridge's own decoding message naming the command and the key.
std::expected<std::string, Json> string_argument(const Json& args, std::string_view command,
                                                 std::string_view key);

}  // namespace parlivo::commands
