#include "core/store/message_history.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <numeric>
#include <string>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/common/pooled_thread.hpp"
#include "core/common/text.hpp"
#include "core/store/attributed_body.hpp"
#include "core/store/column_reader.hpp"

namespace parlivo::store {

namespace {

constexpr std::int64_t kNanosecondsThreshold = 1'000'000'000'000;
constexpr std::int64_t kUnixTimeOf2001 = 978'307'200;

// One row per attachment of each message, each field its own column, so that nothing stored in
// a field can reach another field or another attachment. A message without attachment rows
// still gives one row, its attachment columns NULL (the LEFT JOINs). The messages are picked by
// membership in the chats rather than joined to them, so that a message joined to two of the
// chats read together comes once. There is no ORDER BY: SQLite would copy every row, texts and
// archived bodies included, into its sorter and through a temporary file, where the reader
// only has to order two integers per message and one per attachment (see HistoryReader).
constexpr std::string_view kQueryHead =
    "SELECT m.text, m.attributedBody, m.date, m.is_from_me, COALESCE(h.id, ''),\n"
    "                 a.filename, a.transfer_name, a.mime_type, a.uti, m.ROWID, a.ROWID\n"
    "         FROM message m\n"
    "         LEFT JOIN handle h ON h.ROWID = m.handle_id\n"
    "         LEFT JOIN message_attachment_join maj ON maj.message_id = m.ROWID\n"
    "         LEFT JOIN attachment a ON a.ROWID = maj.attachment_id\n"
    "         WHERE m.ROWID IN (SELECT cmj.message_id FROM chat_message_join cmj\n"
    "                           WHERE cmj.chat_id IN (";
constexpr std::string_view kChatsTail =
    "))\n"
    "           ";
constexpr std::string_view kAssociatedMessageClause =
    "AND COALESCE(m.associated_message_type, 0) NOT BETWEEN 2000 AND 3999";
constexpr std::string_view kQueryTail =
    "\n"
    "           AND (m.text IS NOT NULL OR m.attributedBody IS NOT NULL OR a.ROWID IS NOT NULL)";
// The result columns of the history query, in order.
enum HistoryColumn : int {
  text_column,
  attributed_body_column,
  date_column,
  is_from_me_column,
  handle_column,
  filename_column,
  transfer_name_column,
  mime_type_column,
  uti_column,
  message_rowid_column,
  attachment_rowid_column,
};

// The last component of a file-system path when it is an ordinary name: empty and "."
// components are skipped, and a path ending in ".." (or made only of a root or ".") has none.
std::optional<std::string_view> ordinary_file_name(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t begin = 0;
  while (begin <= path.size()) {
    std::size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(begin, end - begin);
    if (!component.empty() && component != ".") last = component;
    begin = end + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

// The label of an attachment: the transfer name, else the file name from the path, else the
// MIME type, else the fixed "unavailable" text.
std::string attachment_label(std::string_view filename, std::string_view transfer_name,
                             std::string_view mime_type) {
  if (!text::is_blank(transfer_name)) return std::string(transfer_name);
  if (const auto name = filename.empty() ? std::nullopt : ordinary_file_name(filename)) {
    return std::string(*name);
  }
  if (!text::is_blank(mime_type)) return "média (" + std::string(mime_type) + ")";
  return "média indisponible";
}

// `trimmed` (valid UTF-8, already trimmed) with U+FFFC removed and trimmed again; nothing when
// that leaves nothing. Without U+FFFC, the text is kept as it is.
std::optional<std::string> cleaned(std::string_view trimmed) {
  static constexpr std::string_view kObjectReplacement = "\xEF\xBF\xBC";
  if (trimmed.find(kObjectReplacement) == std::string_view::npos) {
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  const std::string stripped = text::strip_object_replacement(trimmed);
  const std::string_view text = text::trim(stripped);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// The text of the message, from `plain` (`m.text`, valid UTF-8) when it is not blank, else from
// the archived body, which is decoded only then.
std::optional<std::string> message_text(std::optional<std::string_view> plain,
                                        std::optional<std::string_view> body) {
  if (plain) {
    if (const std::string_view trimmed = text::trim(*plain); !trimmed.empty()) {
      return cleaned(trimmed);
    }
  }
  if (!body) return std::nullopt;
  // The decoder answers a trimmed text.
  const auto decoded = find_attributed_body_text(*body);
  if (!decoded) return std::nullopt;
  return cleaned(*decoded);
}

// Whether message_text gives a text, without making it: only a text with U+FFFC in it is
// cleaned to tell.
bool has_message_text(std::optional<std::string_view> plain, std::optional<std::string_view> body) {
  const auto gives_text = [](std::string_view trimmed) {
    if (trimmed.find("\xEF\xBF\xBC") == std::string_view::npos) return !trimmed.empty();
    return cleaned(trimmed).has_value();
  };
  if (plain) {
    if (const std::string_view trimmed = text::trim(*plain); !trimmed.empty()) {
      return gives_text(trimmed);
    }
  }
  if (!body) return false;
  const auto decoded = find_attributed_body_text(*body);
  return decoded && gives_text(*decoded);
}

// message_date without tzset: the caller has made the current TZ count already.
MessageDate date_in_current_zone(std::int64_t raw) {
  const std::int64_t seconds =
      (raw > kNanosecondsThreshold || raw < -kNanosecondsThreshold) ? raw / 1'000'000'000 : raw;
  const std::int64_t unix_seconds = seconds + kUnixTimeOf2001;
  const auto instant = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  // Every instant reachable here lies within the years localtime_r handles; should it still
  // refuse one, UTC is the only offset that can be told.
  const std::int32_t offset =
      localtime_r(&instant, &local) ? static_cast<std::int32_t>(local.tm_gmtoff) : 0;
  return MessageDate{.unix_seconds = unix_seconds, .utc_offset_seconds = offset};
}

// Where a value's bytes lie in the byte buffer of the block that holds its row.
struct ByteSpan {
  std::size_t offset = 0;
  std::size_t size = 0;
};

// An attachment row's columns as taken.
struct TakenAttachment {
  std::int64_t id;
  ByteSpan filename;
  ByteSpan transfer_name;
  ByteSpan mime_type;
  ByteSpan uti;
};

// One row of the history query as taken from SQLite: checked against the column rules, its
// values copied, so that it can be mapped once SQLite has moved on to the next row. The
// message's own columns are taken from the first row of each message only. Kept small: every
// row is written by one thread and read by another.
struct TakenRow {
  std::int64_t message_rowid;
  std::int64_t date;
  ByteSpan text;
  // A readable BLOB only: anything else stored there means no archived body.
  ByteSpan body;
  // The handle's stored bytes; none for the user's own messages, which do not name one.
  ByteSpan handle;
  bool starts_message;
  bool from_me;
  bool has_text;
  bool has_body;
  // The row's attachment is the next one of the block's attachments.
  bool has_attachment;
};

// Taken rows, their attachments and the bytes of their values: the unit handed from the thread
// that steps the statement to the one that maps the rows.
class RowBlock {
 public:
  // Enough rows that handing a block over, which may wake the other thread, stays rare; few
  // enough that the blocks in flight stay small whatever the conversation.
  static constexpr std::size_t kRows = 2048;
  static constexpr std::size_t kBytes = 512 * 1024;

  bool full() const { return rows.size() >= kRows || bytes_.size() >= kBytes; }

  ByteSpan keep(std::string_view value) {
    const ByteSpan span{.offset = bytes_.size(), .size = value.size()};
    bytes_.append(value);
    return span;
  }
  std::string_view view(ByteSpan span) const {
    return std::string_view(bytes_).substr(span.offset, span.size);
  }
  void clear() {
    rows.clear();
    attachments.clear();
    // One huge value would otherwise keep its room until the end of the read.
    if (bytes_.capacity() > 8 * kBytes) bytes_ = {};
    bytes_.clear();
  }

  std::vector<TakenRow> rows;
  std::vector<TakenAttachment> attachments;

 private:
  std::string bytes_;
};

// Takes the current row of the history query into `block`. `previous` is the message of
// the row taken before, if any.
std::expected<void, StoreError> take_row(sqlite3_stmt* row, std::optional<std::int64_t>& previous,
                                         RowBlock& block) {
  const auto rowid = integer(row, message_rowid_column);
  if (!rowid) return std::unexpected(rowid.error());
  // Written in place; a row that breaks a rule fails the whole read, so the block it is left
  // in is never mapped.
  TakenRow& taken = block.rows.emplace_back();
  taken.message_rowid = *rowid;
  taken.starts_message = previous != *rowid;
  previous = *rowid;
  if (taken.starts_message) {
    const auto plain = optional_bytes(row, text_column);
    const auto raw_date = integer(row, date_column);
    const auto is_from_me = integer(row, is_from_me_column);
    const auto handle = optional_bytes(row, handle_column);
    if (!plain || !raw_date || !is_from_me || !handle || !*handle) {
      return std::unexpected(StoreError::malformed_row);
    }
    if (*plain) {
      taken.has_text = true;
      taken.text = block.keep(**plain);
    }
    // The body is read only when the text is blank, which the mapping tells once the text is
    // decoded; a visible ASCII character, which no decoding or trimming removes, tells it here.
    if (!*plain || !std::ranges::any_of(**plain, [](char c) { return c > ' ' && c < '\x7F'; })) {
      if (const auto body = lenient_blob(row, attributed_body_column)) {
        taken.has_body = true;
        taken.body = block.keep(*body);
      }
    }
    taken.date = *raw_date;
    taken.from_me = *is_from_me == 1;
    if (!taken.from_me) taken.handle = block.keep(**handle);
  }

  const auto is_null = [row](int column) {
    return sqlite3_value_type(sqlite3_column_value(row, column)) == SQLITE_NULL;
  };
  // Without an attachment row (most messages) the one ROWID column tells it. A join to a row
  // that is gone gives no attachment either: a placeholder there would name no file.
  if (!is_null(attachment_rowid_column) &&
      !(is_null(filename_column) && is_null(transfer_name_column) && is_null(mime_type_column) &&
        is_null(uti_column))) {
    const auto id = integer(row, attachment_rowid_column);
    const auto filename = any_value_bytes(row, filename_column);
    const auto transfer_name = any_value_bytes(row, transfer_name_column);
    const auto mime_type = any_value_bytes(row, mime_type_column);
    const auto uti = any_value_bytes(row, uti_column);
    if (!id || !filename || !transfer_name || !mime_type || !uti) {
      return std::unexpected(StoreError::malformed_row);
    }
    taken.has_attachment = true;
    block.attachments.push_back(TakenAttachment{.id = *id,
                                                .filename = block.keep(*filename),
                                                .transfer_name = block.keep(*transfer_name),
                                                .mime_type = block.keep(*mime_type),
                                                .uti = block.keep(*uti)});
  }
  return {};
}

// Hashes a std::string key and a std::string_view probe alike, so that looking a row's value up
// copies nothing.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

// Maps the rows of the history query to messages. The rows come in the order SQLite finds
// cheapest: the rows of one message follow one another, but neither the messages nor the
// attachments of a message are in any order, so both are put in order once every row is read.
class HistoryReader {
 public:
  explicit HistoryReader(std::string_view self_name) : self_name_(self_name), self_(self_name) {}

  // Maps the rows of `block`: each a new message, or one more attachment of the message of the
  // previous row.
  void append_rows(const RowBlock& block) {
    auto attachment = block.attachments.begin();
    for (const TakenRow& row : block.rows) {
      if (row.starts_message) append_message(row, block);
      if (row.has_attachment) append_attachment(*attachment++, block);
    }
  }

  // The messages in order of date, then ROWID, each once, each with its attachments in order
  // of id.
  std::vector<ChatMessage> take_messages() {
    hand_out_attachments(put_messages_in_order());
    return std::move(messages_);
  }

 private:
  // What orders a message: its raw date, then its ROWID. keys_[slot] belongs to messages_[slot]
  // as read.
  struct MessageKey {
    std::int64_t date;
    std::int64_t rowid;
  };
  // An attachment as read, until it joins its message: the place of that message as read, and
  // the attachment's ROWID, which orders the attachments of one message.
  struct PendingAttachment {
    std::size_t slot;
    std::int64_t id;
    AttachmentRef attachment;
  };

  void append_message(const TakenRow& row, const RowBlock& block) {
    std::optional<std::string> text =
        message_text(row.has_text ? std::optional(valid_text(block.view(row.text), decoded_text_))
                                  : std::nullopt,
                     row.has_body ? std::optional(block.view(row.body)) : std::nullopt);
    keys_.push_back(MessageKey{.date = row.date, .rowid = row.message_rowid});
    messages_.push_back(ChatMessage{
        .sender = row.from_me ? self_ : other_sender(block.view(row.handle)),
        .text = text ? std::move(*text) : std::string(),
        .attachments = {},
        .date = date_in_current_zone(row.date),
    });
  }

  void append_attachment(const TakenAttachment& taken, const RowBlock& block) {
    AttachmentRef attachment =
        attachment_ref(valid_text(block.view(taken.filename), decoded_filename_),
                       valid_text(block.view(taken.transfer_name), decoded_transfer_name_),
                       valid_text(block.view(taken.mime_type), decoded_mime_type_));
    attachment.uti = valid_text(block.view(taken.uti), decoded_uti_);
    attachments_.push_back(PendingAttachment{
        .slot = keys_.size() - 1,
        .id = taken.id,
        .attachment = std::move(attachment),
    });
  }

  // Sorts the messages by (date, ROWID) in place and gives the place each slot's message went
  // to; nothing when none moved. A ROWID read twice, which one reading of the chats never gives,
  // would still make one message: its attachments all go to the first copy.
  std::vector<std::size_t> put_messages_in_order() {
    const std::size_t count = keys_.size();
    // By (date, ROWID), then by the place read, so that a ROWID read twice keeps its first copy
    // first.
    const auto precedes = [this](std::size_t a, std::size_t b) {
      return std::tie(keys_[a].date, keys_[a].rowid, a) <
             std::tie(keys_[b].date, keys_[b].rowid, b);
    };
    // Most histories come out of SQLite in order already: nothing to move then.
    bool strictly_ascending = true;
    for (std::size_t slot = 1; slot < count && strictly_ascending; ++slot) {
      strictly_ascending = keys_[slot - 1].rowid != keys_[slot].rowid && precedes(slot - 1, slot);
    }
    if (strictly_ascending) return {};

    // order[k]: the slot whose message goes to place k; the second copies of a message last,
    // to be cut off.
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::ranges::sort(order, precedes);
    std::vector<std::size_t> second_copies;
    std::vector<std::size_t> positions(count);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t slot = order[i];
      if (i > 0 && keys_[slot].rowid == keys_[order[kept - 1]].rowid) {
        positions[slot] = kept - 1;
        second_copies.push_back(slot);
        continue;
      }
      positions[slot] = kept;
      order[kept++] = slot;
    }
    std::ranges::copy(second_copies, order.begin() + static_cast<std::ptrdiff_t>(kept));
    apply_order(order);
    messages_.resize(kept);
    return positions;
  }

  // Moves each message to its place along the cycles of the permutation `order`, so that no
  // second list of messages is ever made.
  void apply_order(std::vector<std::size_t>& order) {
    for (std::size_t start = 0; start < order.size(); ++start) {
      if (order[start] == start) continue;
      ChatMessage held = std::move(messages_[start]);
      std::size_t place = start;
      while (order[place] != start) {
        const std::size_t from = order[place];
        messages_[place] = std::move(messages_[from]);
        order[place] = place;
        place = from;
      }
      messages_[place] = std::move(held);
      order[place] = place;
    }
  }

  // Gives each message, at the place `positions` gives its slot (its slot itself when empty),
  // its attachments in order of id; the same attachment joined twice to one message is given
  // once.
  void hand_out_attachments(const std::vector<std::size_t>& positions) {
    const auto place_of = [&positions](std::size_t slot) {
      return positions.empty() ? slot : positions[slot];
    };
    const auto precedes = [&](const PendingAttachment& a, const PendingAttachment& b) {
      return std::pair(place_of(a.slot), a.id) < std::pair(place_of(b.slot), b.id);
    };
    if (!std::ranges::is_sorted(attachments_, precedes)) {
      std::ranges::sort(attachments_, precedes);
    }
    const PendingAttachment* previous = nullptr;
    for (PendingAttachment& pending : attachments_) {
      const bool repeated = previous != nullptr &&
                            place_of(previous->slot) == place_of(pending.slot) &&
                            previous->id == pending.id;
      if (!repeated) {
        messages_[place_of(pending.slot)].attachments.push_back(std::move(pending.attachment));
      }
      previous = &pending;
    }
    attachments_ = {};
  }

  // The sender of a message the user did not write, from its handle's stored bytes: one shared
  // text per distinct handle, so that a handle is held once however many messages it wrote.
  // A handle that reads as the self name (a chat with oneself, or a self name that is a handle)
  // is told apart from the user's own lines.
  SharedText other_sender(std::string_view stored) {
    // Consecutive messages mostly come from the same handle.
    if (last_handle_ != nullptr && *last_handle_ == stored) return last_sender_;
    const std::string_view handle = valid_text(stored, decoded_handle_);
    auto found = senders_.find(handle);
    if (found == senders_.end()) {
      const std::string key(handle);
      const SharedText sender = key == self_name_ ? SharedText(key + " (" + key + ")") : key;
      found = senders_.emplace(key, sender).first;
    }
    last_handle_ = &found->first;
    last_sender_ = found->second;
    return last_sender_;
  }

  std::string_view self_name_;
  SharedText self_;
  // Each distinct handle (as decoded) and its sender; the last one used is remembered by its
  // node, whose key never moves.
  std::unordered_map<std::string, SharedText, TextHash, std::equal_to<>> senders_;
  const std::string* last_handle_ = nullptr;
  SharedText last_sender_;
  // Lossy decodings of the current row's malformed values, one per column.
  std::string decoded_text_;
  std::string decoded_handle_;
  std::string decoded_filename_;
  std::string decoded_transfer_name_;
  std::string decoded_mime_type_;
  std::string decoded_uti_;
  std::vector<ChatMessage> messages_;
  std::vector<MessageKey> keys_;
  std::vector<PendingAttachment> attachments_;
};

// The blocks of rows in flight between the thread that steps the statement and the one that
// maps the rows: filled blocks go one way and mapped ones come back to be filled again, so the
// read holds a few blocks of rows however long the conversation, and reuses their memory.
class RowPipe {
 public:
  RowPipe() {
    for (RowBlock& block : blocks_) empty_.push_back(&block);
  }

  // A block to fill, waiting for one to come back; none once the mapping has stopped.
  RowBlock* block_to_fill() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !empty_.empty() || mapping_stopped_; });
    if (mapping_stopped_) return nullptr;
    RowBlock* block = empty_.back();
    empty_.pop_back();
    return block;
  }

  void send(RowBlock* block) {
    update([&] { full_.push_back(block); });
  }

  // Nothing more will be sent.
  void close() {
    update([&] { closed_ = true; });
  }

  // The next block sent, waiting for it; none once the pipe is closed and every block taken.
  RowBlock* block_to_map() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !full_.empty() || closed_; });
    if (full_.empty()) return nullptr;
    RowBlock* block = full_.front();
    full_.pop_front();
    return block;
  }

  void give_back(RowBlock* block) {
    block->clear();
    update([&] { empty_.push_back(block); });
  }

  // The mapping gave up: the rows are no longer wanted.
  void stop_mapping() {
    update([&] { mapping_stopped_ = true; });
  }

 private:
  // Changes the pipe under its lock, then wakes the other side should it be waiting.
  template <typename Change>
  void update(Change change) {
    {
      const std::lock_guard lock(mutex_);
      change();
    }
    changed_.notify_one();
  }

  // One being filled, one being mapped, one ready for whichever side is faster. Only one side
  // ever waits at a time, hence one condition and notify_one.
  std::array<RowBlock, 3> blocks_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RowBlock*> empty_;
  std::deque<RowBlock*> full_;
  bool closed_ = false;
  bool mapping_stopped_ = false;
};

// Maps the blocks `pipe` carries into `reader` on a thread of its own, while the caller steps
// the statement: the read then takes about the time of SQLite's part, the longer one, rather
// than of both parts one after the other. The thread starts with the first full block: a
// history of fewer rows than a block is mapped at once on the caller's thread, sooner than a
// thread would wake. When no thread can be started, each block is mapped on the caller's thread
// as it is sent. Leaving the scope without finish() closes the pipe and waits for the thread.
class MappingThread {
 public:
  MappingThread(HistoryReader& reader, RowPipe& pipe) : reader_(reader), pipe_(pipe) {}
  ~MappingThread() {
    if (thread_.joinable()) {
      pipe_.close();
      thread_.join();
    }
  }
  MappingThread(const MappingThread&) = delete;
  MappingThread& operator=(const MappingThread&) = delete;

  // Hands a filled block over to be mapped; mapped at once without a thread of its own.
  void send(RowBlock* block) {
    if (!thread_tried_ && block->full()) {
      thread_tried_ = true;
      try {
        thread_ = PooledThread([this] { map_all(); });
      } catch (const std::system_error&) {
        // The system has no thread to give: the read is only slower.
      }
    }
    if (thread_.joinable()) {
      pipe_.send(block);
      return;
    }
    reader_.append_rows(*block);
    pipe_.give_back(block);
  }

  // Waits until every block sent is mapped; what the mapping threw is thrown here.
  void finish() {
    if (!thread_.joinable()) return;
    pipe_.close();
    thread_.join();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  void map_all() noexcept {
    try {
      while (RowBlock* block = pipe_.block_to_map()) {
        reader_.append_rows(*block);
        pipe_.give_back(block);
      }
    } catch (...) {
      // Memory ran out: the caller learns it as if the mapping had been its own.
      failure_ = std::current_exception();
      pipe_.stop_mapping();
    }
  }

  HistoryReader& reader_;
  RowPipe& pipe_;
  std::exception_ptr failure_;
  bool thread_tried_ = false;
  PooledThread thread_;
};

// A message's instant in whole seconds since 2001, as date_in_current_zone reads `m.date`
// (SQLite's integer division truncates toward zero, like C++'s).
constexpr std::string_view kSecondsSince2001 =
    "(CASE WHEN m.date > 1000000000000 OR m.date < -1000000000000"
    " THEN m.date / 1000000000 ELSE m.date END)";

// Unix seconds as seconds since 2001, the unbounded ends kept unbounded.
std::int64_t seconds_since_2001(std::int64_t unix_seconds) {
  constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
  constexpr auto highest = std::numeric_limits<std::int64_t>::max();
  if (unix_seconds == highest) return highest;
  if (unix_seconds < lowest + kUnixTimeOf2001) return lowest;
  return unix_seconds - kUnixTimeOf2001;
}

// Whether a chat's bound takes all of its messages.
bool unbounded(const ChatBound& bound) {
  return bound.after_rowid == std::numeric_limits<std::int64_t>::min() &&
         bound.after_unix_seconds == std::numeric_limits<std::int64_t>::min();
}

// The raw `date` values (chat_message_join.message_date mirrors message.date) whose instant may
// fall within [from, before) seconds since 2001: two ranges, their ends included (an unbounded
// end must take the greatest value as well), one in nanoseconds, widened by a second for
// the truncating division, and one in the legacy seconds. A superset only, for an index to
// narrow the chat's rows; the exact instant is tested on each message. The legacy range always
// holds 0, the column's default, should a join row have been left without its date (no
// modern date falls there). It is left empty where `nanoseconds` already covers every value
// read as seconds.
struct RawDateRanges {
  std::int64_t nanoseconds_first, nanoseconds_last;
  std::int64_t legacy_first, legacy_last;
};

RawDateRanges raw_date_ranges(std::int64_t from_since_2001, std::int64_t before_since_2001) {
  constexpr std::int64_t kBillion = 1'000'000'000;
  constexpr std::int64_t kLegacyLimit = 1'000'000'000'000;
  const auto nanoseconds = [](std::int64_t seconds, std::int64_t widening) {
    std::int64_t raw = 0;
    if (__builtin_mul_overflow(seconds, kBillion, &raw) ||
        __builtin_add_overflow(raw, widening, &raw)) {
      return seconds < 0 ? std::numeric_limits<std::int64_t>::min()
                         : std::numeric_limits<std::int64_t>::max();
    }
    return raw;
  };
  RawDateRanges ranges{
      .nanoseconds_first = nanoseconds(from_since_2001, -kBillion),
      .nanoseconds_last = nanoseconds(before_since_2001, kBillion),
      .legacy_first = std::min<std::int64_t>(from_since_2001, 0),
      .legacy_last = std::max<std::int64_t>(before_since_2001, 1) - 1,
  };
  if (ranges.nanoseconds_first <= -kLegacyLimit && ranges.nanoseconds_last >= kLegacyLimit) {
    ranges.legacy_first = 1;
    ranges.legacy_last = 0;
  }
  return ranges;
}

std::size_t unbounded_count(const std::vector<std::string_view>& chat_ids,
                            const HistorySelection& selection) {
  if (selection.chats.empty()) return chat_ids.size();
  return static_cast<std::size_t>(std::ranges::count_if(selection.chats, unbounded));
}

// Binds a selection's bounds in the order selected_history_query asks for them: the chats read
// whole with the period's raw nanosecond range, the same chats with its legacy range, then each
// bounded chat's id, ROWID and instant, then the period's two instants.
std::expected<void, StoreError> bind_selection(sqlite3_stmt* statement,
                                               const std::vector<std::string_view>& chat_ids,
                                               const HistorySelection& selection) {
  if (!selection.chats.empty() && selection.chats.size() != chat_ids.size()) {
    return std::unexpected(StoreError::bind_failed);
  }
  const std::size_t whole = unbounded_count(chat_ids, selection);
  if (sqlite3_bind_parameter_count(statement) !=
      static_cast<int>((whole > 0 ? whole * 2 + 4 : 0) + (chat_ids.size() - whole) * 3 + 2)) {
    return std::unexpected(StoreError::prepare_failed);
  }
  int parameter = 0;
  const auto bind_integer = [&](std::int64_t value) {
    return sqlite3_bind_int64(statement, ++parameter, value) == SQLITE_OK;
  };
  const auto bind_id = [&](std::string_view id) {
    // A null pointer would bind NULL; an empty id must stay the empty text.
    return sqlite3_bind_text64(statement, ++parameter, id.empty() ? "" : id.data(), id.size(),
                               SQLITE_TRANSIENT, SQLITE_UTF8) == SQLITE_OK;
  };
  const auto bound_of = [&](std::size_t i) {
    return selection.chats.empty() ? ChatBound{} : selection.chats[i];
  };
  const std::int64_t from = seconds_since_2001(selection.from_unix_seconds);
  const std::int64_t before = seconds_since_2001(selection.before_unix_seconds);
  const RawDateRanges raw = raw_date_ranges(from, before);
  const auto bind_whole_chats = [&](std::int64_t raw_first, std::int64_t raw_last) {
    for (std::size_t i = 0; i < chat_ids.size(); ++i) {
      if (unbounded(bound_of(i)) && !bind_id(chat_ids[i])) return false;
    }
    return bind_integer(raw_first) && bind_integer(raw_last);
  };
  if (whole > 0 && (!bind_whole_chats(raw.nanoseconds_first, raw.nanoseconds_last) ||
                    !bind_whole_chats(raw.legacy_first, raw.legacy_last))) {
    return std::unexpected(StoreError::bind_failed);
  }
  for (std::size_t i = 0; i < chat_ids.size(); ++i) {
    const ChatBound bound = bound_of(i);
    if (unbounded(bound)) continue;
    if (!bind_id(chat_ids[i]) || !bind_integer(bound.after_rowid) ||
        !bind_integer(seconds_since_2001(bound.after_unix_seconds))) {
      return std::unexpected(StoreError::bind_failed);
    }
  }
  if (!bind_integer(from) || !bind_integer(before)) {
    return std::unexpected(StoreError::bind_failed);
  }
  return {};
}

// "?, ?, …": one parameter per chat, numbered by its place. Not "?1, ?2, …": SQLite looks each
// numbered parameter up among those before it, which grows with the square of their count.
void append_parameters(std::string& query, std::size_t chat_count) {
  for (std::size_t i = 1; i <= chat_count; ++i) query += i > 1 ? ", ?" : "?";
}

// Binds each chat id as text to the parameter of its place.
std::expected<void, StoreError> bind_chat_ids(sqlite3_stmt* statement,
                                              const std::vector<std::string_view>& chat_ids) {
  if (sqlite3_bind_parameter_count(statement) != static_cast<int>(chat_ids.size())) {
    return std::unexpected(StoreError::prepare_failed);
  }
  for (std::size_t i = 0; i < chat_ids.size(); ++i) {
    // A null pointer would bind NULL; an empty id must stay the empty text.
    const std::string_view id = chat_ids[i];
    if (sqlite3_bind_text64(statement, static_cast<int>(i + 1), id.empty() ? "" : id.data(),
                            id.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
      return std::unexpected(StoreError::bind_failed);
    }
  }
  return {};
}

}  // namespace

std::vector<std::string_view> conversation_chat_ids(std::string_view conversation_id) {
  std::vector<std::string_view> ids;
  // Each id is looked up among those met in constant time: an id naming many chats is read in
  // time linear in its length, not in its square.
  std::unordered_set<std::string_view> seen;
  while (true) {
    const std::size_t comma = conversation_id.find(',');
    const std::string_view id = conversation_id.substr(0, comma);
    if (seen.insert(id).second) ids.push_back(id);
    if (comma == std::string_view::npos) return ids;
    conversation_id.remove_prefix(comma + 1);
  }
}

MessageDate message_date(std::int64_t raw) {
  // localtime_r does not look at TZ again by itself; tzset makes a changed TZ count.
  tzset();
  return date_in_current_zone(raw);
}

std::string message_history_query(bool filter_associated_messages, std::size_t chat_count) {
  std::string query(kQueryHead);
  append_parameters(query, chat_count);
  query += kChatsTail;
  if (filter_associated_messages) query += kAssociatedMessageClause;
  query += kQueryTail;
  return query;
}

std::string selected_history_query(bool filter_associated_messages, std::size_t unbounded_chats,
                                   std::size_t bounded_chats) {
  // The same columns and joins; only the choice of messages differs. The chats read whole are
  // one list, as in the history query, so that a conversation of thousands of chats stays one
  // short expression; only the chats with a bound of their own have a term each.
  std::string query(kQueryHead.substr(0, kQueryHead.find("WHERE")));
  query += "WHERE (";
  bool first_term = true;
  if (unbounded_chats > 0) {
    // Each chat's rows of the period by the join's index on (chat_id, message_date): a week of a
    // long conversation visits that week, not the whole chat. Two ranges, as a raw date is in
    // nanoseconds or, in old databases, in seconds; one range each, which SQLite can seek.
    query += "m.ROWID IN (";
    for (const std::string_view part : {"", " UNION ALL "}) {
      query += part;
      query += "SELECT cmj.message_id FROM chat_message_join cmj WHERE cmj.chat_id IN (";
      append_parameters(query, unbounded_chats);
      query += ") AND cmj.message_date BETWEEN ? AND ?";
    }
    query += ")";
    first_term = false;
  }
  for (std::size_t i = 0; i < bounded_chats; ++i) {
    if (!first_term) query += "\n             OR ";
    first_term = false;
    query +=
        "(m.ROWID IN (SELECT cmj.message_id FROM chat_message_join cmj"
        " WHERE cmj.chat_id = ? AND cmj.message_id > ?) AND ";
    query += kSecondsSince2001;
    query += " > ?)";
  }
  if (first_term) query += "0";
  query += ")\n           AND ";
  query += kSecondsSince2001;
  query += " >= ? AND ";
  query += kSecondsSince2001;
  query += " < ?\n           ";
  if (filter_associated_messages) query += kAssociatedMessageClause;
  query += kQueryTail;
  return query;
}

AttachmentRef attachment_ref(std::string_view filename, std::string_view transfer_name,
                             std::string_view mime_type) {
  return AttachmentRef{
      .label = attachment_label(filename, transfer_name, mime_type),
      .path = filename.empty() ? std::nullopt : std::optional<std::string>(filename),
  };
}

namespace {

// The history statement of the conversation's chats, its parameters bound: the selection's
// when there is one.
std::expected<Statement, StoreError> history_statement(const Database& db,
                                                       std::string_view conversation_id,
                                                       bool filter_associated_messages,
                                                       const HistorySelection* selection) {
  const std::vector<std::string_view> chat_ids = conversation_chat_ids(conversation_id);
  std::string query;
  if (selection) {
    const std::size_t whole = unbounded_count(chat_ids, *selection);
    query = selected_history_query(filter_associated_messages, whole, chat_ids.size() - whole);
  } else {
    query = message_history_query(filter_associated_messages, chat_ids.size());
  }
  auto statement = prepare(db, query);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = selection ? bind_selection(statement->get(), chat_ids, *selection)
                             : bind_chat_ids(statement->get(), chat_ids);
      !bound) {
    return std::unexpected(bound.error());
  }
  return statement;
}

}  // namespace

std::expected<std::vector<ChatMessage>, StoreError> read_messages(
    const Database& db, std::string_view conversation_id, std::string_view self_name,
    bool filter_associated_messages, const HistorySelection* selection) {
  auto statement = history_statement(db, conversation_id, filter_associated_messages, selection);
  if (!statement) return std::unexpected(statement.error());
  sqlite3_stmt* row = statement->get();

  // Once for the whole read rather than per message: without TZ, each tzset looks at the
  // system's zone file again.
  tzset();
  HistoryReader reader(self_name);
  RowPipe pipe;
  {
    MappingThread mapping(reader, pipe);
    std::optional<std::int64_t> previous_rowid;
    RowBlock* block = pipe.block_to_fill();
    while (block != nullptr) {
      const int rc = sqlite3_step(row);
      if (rc == SQLITE_DONE) {
        mapping.send(block);
        break;
      }
      if (rc != SQLITE_ROW) return std::unexpected(StoreError::step_failed);
      if (auto taken = take_row(row, previous_rowid, *block); !taken) {
        return std::unexpected(taken.error());
      }
      if (block->full()) {
        mapping.send(block);
        block = pipe.block_to_fill();
      }
    }
    mapping.finish();
  }
  return reader.take_messages();
}

std::expected<std::vector<MessageCensus>, StoreError> census_messages(
    const Database& db, std::string_view conversation_id, bool filter_associated_messages,
    const HistorySelection* selection, const CensusProgress& complete) {
  auto statement = history_statement(db, conversation_id, filter_associated_messages, selection);
  if (!statement) return std::unexpected(statement.error());
  sqlite3_stmt* row = statement->get();
  std::vector<MessageCensus> census;
  std::size_t handed = 0;
  const auto hand = [&](std::size_t end) {
    if (complete && end > handed) complete(census, handed, end);
    handed = std::max(handed, end);
  };
  // The rows are taken by the read's own rules, a block at a time, and looked at at once: no
  // text, sender or date is kept.
  RowBlock block;
  std::string decoded_text;
  std::string decoded_filename;
  std::string decoded_transfer_name;
  std::string decoded_mime_type;
  std::string decoded_uti;
  const auto count_block = [&] {
    auto attachment = block.attachments.begin();
    for (const TakenRow& taken : block.rows) {
      if (taken.starts_message) {
        const bool has_text = has_message_text(
            taken.has_text ? std::optional(valid_text(block.view(taken.text), decoded_text))
                           : std::nullopt,
            taken.has_body ? std::optional(block.view(taken.body)) : std::nullopt);
        census.push_back(
            {.raw_date = taken.date, .rowid = taken.message_rowid, .has_text = has_text});
      }
      if (taken.has_attachment) {
        const TakenAttachment& found = *attachment++;
        AttachmentRef ref =
            attachment_ref(valid_text(block.view(found.filename), decoded_filename),
                           valid_text(block.view(found.transfer_name), decoded_transfer_name),
                           valid_text(block.view(found.mime_type), decoded_mime_type));
        ref.uti = valid_text(block.view(found.uti), decoded_uti);
        census.back().attachments.push_back(std::move(ref));
      }
    }
    block.clear();
  };
  std::optional<std::int64_t> previous_rowid;
  while (true) {
    const int rc = sqlite3_step(row);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(StoreError::step_failed);
    if (auto taken = take_row(row, previous_rowid, block); !taken) {
      return std::unexpected(taken.error());
    }
    // The rows of a message may straddle two blocks: its later attachments join it all the same,
    // so the last message counted is not complete yet.
    if (block.full()) {
      count_block();
      if (!census.empty()) hand(census.size() - 1);
    }
  }
  count_block();
  hand(census.size());
  return census;
}

}  // namespace parlivo::store
