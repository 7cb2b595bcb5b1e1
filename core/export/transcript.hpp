#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/common/conversation.hpp"

namespace parlivo::exports {

/// Text as the transcript prints it: U+FFFC removed, CR LF and lone CR turned into LF, then
/// White_Space trimmed at both ends. Inner blanks and line feeds stay.
std::string normalize_message_text(std::string_view text);

/// The local wall-clock time of `date` as "dd/mm/yyyy, HH:MM:SS".
std::string format_message_date(const MessageDate& date);

/// One entry: "[date] sender: text", one "<Pièce jointe : label>" line per attachment, and a
/// final line feed. A line after the first that could be read as the start of an entry (after
/// blanks and invisible characters, an opening square bracket, or a date and a time), and a
/// line of the text, its first included, that could be read as an attachment reference ("<" or
/// "‹", then a colon and a ">" or "›" on the line) gets an invisible word joiner (U+2060) before
/// it, so that no text can forge an entry or claim a file. In the sender, a word joiner follows
/// every colon that a White_Space character follows, so that the name ends where it should.
std::string format_transcript_line(const ChatMessage& message);

/// Whether the message gives an entry: some text after normalisation, or an attachment left.
bool has_transcript_entry(const ChatMessage& message);

/// The whole `_chat.txt` (UTF-8, no byte-order mark): entries of the messages that have one,
/// ordered by instant with ties kept in read order.
std::string build_transcript(const std::vector<ChatMessage>& messages);

}  // namespace parlivo::exports
