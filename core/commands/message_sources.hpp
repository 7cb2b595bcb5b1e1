#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "core/commands/dispatcher.hpp"
#include "core/export/media.hpp"

namespace parlivo {

/// The sources conversations are read from: the Mac's own Messages database, and the phone
/// backups found on this machine. Shared by the commands, which name a source by `sourceId`.
class MessageSources {
 public:
  /// [{"id": "mac", "name": "Messages sur ce Mac"}, {"id": "backup:<folder>", "name", "date",
  /// "system", "encrypted"[, "inProgress": true]}, …].
  Json list() const;

  /// The source named by the optional `sourceId` of `args`: nothing (the Mac's own) when it is
  /// absent or "mac"; the page's sentence when it names no source that can be read now.
  std::expected<std::shared_ptr<const MessagesSource>, Json> resolve(
      const Json& args, std::string_view command) const;
};

}  // namespace parlivo
