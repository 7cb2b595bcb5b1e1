#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "core/commands/dispatcher.hpp"
#include "core/commands/message_sources.hpp"
#include "core/export/export_period.hpp"

namespace parlivo::commands {

/// The optional `period` of export_conversation and describe_conversation: absent or null (the
/// whole history), the text "new" (since the last export), or an object with an optional
/// "from" and an optional "to", each a local calendar day "YYYY-MM-DD", and nothing else.
/// Anything else is the bridge's kind of rejection, naming the command.
std::expected<exports::ExportPeriod, Json> period_argument(const Json& args,
                                                           std::string_view command);

/// Registers describe_conversation (`conversationId`, the optional `period`, the optional
/// `sourceId` among `sources`, and the optional `requestId`, a number the page raises with each
/// request). It runs on a task thread; a call whose requestId is below one already received is
/// no longer wanted and stops early. Registers describe_conversations too: `conversationIds`
/// (several, one archive each) instead of `conversationId`, the same other arguments and
/// answer, every count summed over them, with `conversations` and `exported` (how many of them
/// have an export remembered); its requestIds are numbered apart.
void register_describe_conversation(CommandDispatcher& dispatcher,
                                    std::shared_ptr<const MessageSources> sources);

}  // namespace parlivo::commands
