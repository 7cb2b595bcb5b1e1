#include "core/shell/bridge.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace parlivo::shell {

namespace {

/// The shell services each window may call. The application's four commands are not listed:
/// they need no grant.
struct WindowGrants {
  std::string_view window_label;
  std::array<std::string_view, 10> services;
};

constexpr std::array kGrants{
    WindowGrants{kMainWindowLabel,
                 {"app:name", "app:version", "dialog:open", "dialog:message", "dialog:save",
                  "opener:reveal_item_in_dir", "opener:open_url", "opener:share_item",
                  "opener:drag_item", "app:notify"}},
};

constexpr std::array<std::string_view, 4> kOpenableSchemes{"http", "https", "mailto", "tel"};

std::unexpected<Json> rejection(std::string message) {
  return std::unexpected(Json(message));
}

std::unexpected<Json> invalid_argument(std::string_view service, std::string_view key,
                                       std::string_view expected) {
  return rejection("Argument invalide pour " + std::string(service) + " : " + std::string(key) +
                   " doit être " + std::string(expected));
}

/// The object under `key`, or an empty object when it is absent.
std::expected<Json, Json> object_member(const Json& args, std::string_view service,
                                        std::string_view key) {
  const auto found = args.find(key);
  if (found == args.end() || found->is_null()) return Json::object();
  if (!found->is_object()) return invalid_argument(service, key, "un objet");
  return *found;
}

std::expected<std::optional<std::string>, Json> optional_string(const Json& object,
                                                                std::string_view service,
                                                                std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::optional<std::string>{};
  if (!found->is_string()) return invalid_argument(service, key, "une chaîne");
  return found->get<std::string>();
}

std::expected<bool, Json> optional_bool(const Json& object, std::string_view service,
                                        std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return false;
  if (!found->is_boolean()) return invalid_argument(service, key, "un booléen");
  return found->get<bool>();
}

std::expected<OpenDialogOptions, Json> open_dialog_options(const Json& args) {
  constexpr std::string_view service = "dialog:open";
  const auto options = object_member(args, service, "options");
  if (!options) return std::unexpected(options.error());
  const auto title = optional_string(*options, service, "title");
  if (!title) return std::unexpected(title.error());
  const auto directory = optional_bool(*options, service, "directory");
  if (!directory) return std::unexpected(directory.error());
  const auto multiple = optional_bool(*options, service, "multiple");
  if (!multiple) return std::unexpected(multiple.error());
  const auto default_path = optional_string(*options, service, "defaultPath");
  if (!default_path) return std::unexpected(default_path.error());
  return OpenDialogOptions{title->value_or(""), *directory, *multiple, *default_path};
}

std::expected<SaveDialogOptions, Json> save_dialog_options(const Json& args) {
  constexpr std::string_view service = "dialog:save";
  const auto options = object_member(args, service, "options");
  if (!options) return std::unexpected(options.error());
  const auto title = optional_string(*options, service, "title");
  if (!title) return std::unexpected(title.error());
  const auto default_path = optional_string(*options, service, "defaultPath");
  if (!default_path) return std::unexpected(default_path.error());
  return SaveDialogOptions{title->value_or(""), *default_path};
}

/// The paths to reveal: a non-empty list of absolute paths, since the file manager cannot
/// resolve a relative one against anything the page knows.
std::expected<std::vector<std::string>, Json> reveal_paths(const Json& args) {
  constexpr std::string_view service = "opener:reveal_item_in_dir";
  const auto found = args.find("paths");
  if (found == args.end() || !found->is_array() || found->empty()) {
    return invalid_argument(service, "paths", "une liste de chemins non vide");
  }
  std::vector<std::string> paths;
  for (const Json& path : *found) {
    if (!path.is_string() || !path.get_ref<const std::string&>().starts_with('/')) {
      return invalid_argument(service, "paths", "une liste de chemins absolus");
    }
    paths.push_back(path.get<std::string>());
  }
  return paths;
}

/// The one absolute path of the archive a share or a drag takes, and where on the page it is.
std::expected<std::pair<std::string, PageRect>, Json> item_and_rect(const Json& args,
                                                                    std::string_view service) {
  const auto path = optional_string(args, service, "path");
  if (!path) return std::unexpected(path.error());
  if (!*path || !(*path)->starts_with('/')) {
    return invalid_argument(service, "path", "un chemin absolu");
  }
  const auto rect = args.find("rect");
  if (rect == args.end() || !rect->is_object())
    return invalid_argument(service, "rect", "un objet");
  PageRect area;
  const std::pair<std::string_view, double*> sides[] = {
      {"x", &area.x}, {"y", &area.y}, {"width", &area.width}, {"height", &area.height}};
  for (const auto& [key, value] : sides) {
    const auto found = rect->find(key);
    if (found == rect->end() || !found->is_number()) {
      return invalid_argument(service, "rect", "{x, y, width, height} en nombres");
    }
    *value = found->get<double>();
    if (!std::isfinite(*value)) return invalid_argument(service, "rect", "fait de nombres finis");
  }
  if (area.width < 0 || area.height < 0) {
    return invalid_argument(service, "rect", "de largeur et de hauteur positives");
  }
  return std::pair{std::move(**path), area};
}

}  // namespace

std::string_view application_version() {
  return PARLIVO_VERSION;
}

bool is_app_uri(std::string_view uri) {
  return uri.starts_with(kAppRootUri);
}

bool is_openable_url(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  std::ranges::transform(scheme, scheme.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::ranges::find(kOpenableSchemes, scheme) != kOpenableSchemes.end();
}

std::expected<BridgeCall, Json> parse_bridge_message(std::string_view text) {
  auto parsed = commands::parse_json_within_depth(text);
  if (!parsed && parsed.error() == commands::JsonReadError::too_deep) {
    return std::unexpected(commands::too_deeply_nested_message());
  }
  const auto malformed = [] {
    return rejection("Message du pont illisible : {command, args} attendu");
  };
  if (!parsed || !parsed->is_object()) return malformed();
  Json& message = *parsed;
  const auto command = message.find("command");
  if (command == message.end() || !command->is_string()) return malformed();
  BridgeCall call{command->get<std::string>(), Json::object()};
  if (const auto args = message.find("args"); args != message.end()) {
    if (!args->is_object()) return malformed();
    call.args = std::move(*args);
  }
  return call;
}

std::string encode_reply(const commands::CommandOutcome& outcome) {
  // Written around the value, as {"ok":VALUE} or {"error":VALUE}: wrapping it in a new object
  // first would copy the whole of it, a listing of thousands of conversations included.
  std::string reply = outcome ? R"({"ok":)" : R"({"error":)";
  // File names need not be UTF-8; replacing a bad byte beats failing the whole answer.
  reply +=
      (outcome ? *outcome : outcome.error()).dump(-1, ' ', false, Json::error_handler_t::replace);
  reply += '}';
  return reply;
}

std::string encode_text_reply(const commands::TextOutcome& outcome) {
  if (!outcome) return encode_reply(std::unexpected(outcome.error()));
  constexpr std::string_view head = R"({"ok":)";
  std::string reply;
  reply.reserve(head.size() + outcome->size() + 1);
  reply += head;
  reply += *outcome;
  reply += '}';
  return reply;
}

std::string page_event_script(std::string_view name, const Json& payload) {
  const auto literal = [](const Json& value) {
    return value.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
  };
  return "window.dispatchEvent(new CustomEvent(" + literal("parlivo:" + std::string(name)) +
         ", {detail: " + literal(payload) + "}));";
}

bool is_granted(std::string_view window_label, std::string_view service) {
  return std::ranges::any_of(kGrants, [&](const WindowGrants& grants) {
    return grants.window_label == window_label &&
           std::ranges::find(grants.services, service) != grants.services.end();
  });
}

Bridge::Bridge(const commands::CommandDispatcher& commands, ShellServices& services,
               std::string window_label)
    : commands_(commands), services_(services), window_label_(std::move(window_label)) {}

void Bridge::handle_message(std::string_view text, Reply reply) {
  auto call = parse_bridge_message(text);
  // Shell services are named "service:call"; every other name is one of the application's
  // commands, which the dispatcher matches exactly (or rejects) without any grant. A command's
  // result comes as text, written by the command itself when it is large.
  if (call && call->command.find(':') == std::string::npos) {
    commands_.dispatch_text(call->command, std::move(call->args),
                            [reply = std::move(reply)](const commands::TextOutcome& outcome) {
                              reply(encode_text_reply(outcome));
                            });
    return;
  }
  Settle settle = [reply = std::move(reply)](commands::CommandOutcome outcome) {
    reply(encode_reply(outcome));
  };
  if (!call) {
    settle(std::unexpected(call.error()));
    return;
  }
  if (!is_granted(window_label_, call->command)) {
    settle(
        rejection("Service non autorisé pour la fenêtre " + window_label_ + " : " + call->command));
    return;
  }
  call_service(*call, std::move(settle));
}

void Bridge::call_service(const BridgeCall& call, Settle settle) {
  const std::string& name = call.command;
  if (name == "app:name") {
    settle(Json(kApplicationName));
  } else if (name == "app:version") {
    settle(Json(application_version()));
  } else if (name == "dialog:open") {
    const auto options = open_dialog_options(call.args);
    if (!options) return settle(std::unexpected(options.error()));
    const bool multiple = options->multiple;
    services_.pick_paths(*options, [settle = std::move(settle),
                                    multiple](std::optional<std::vector<std::string>> paths) {
      if (!paths || paths->empty()) return settle(Json(nullptr));
      settle(multiple ? Json(*paths) : Json(paths->front()));
    });
  } else if (name == "dialog:save") {
    const auto options = save_dialog_options(call.args);
    if (!options) return settle(std::unexpected(options.error()));
    services_.pick_save_path(*options,
                             [settle = std::move(settle)](std::optional<std::string> path) {
                               settle(path ? Json(*path) : Json(nullptr));
                             });
  } else if (name == "dialog:message") {
    const auto message = optional_string(call.args, name, "message");
    if (!message) return settle(std::unexpected(message.error()));
    if (!*message) return settle(invalid_argument(name, "message", "une chaîne"));
    const auto title = optional_string(call.args, name, "title");
    if (!title) return settle(std::unexpected(title.error()));
    services_.show_message(title->value_or(std::string(kApplicationName)), **message,
                           [settle = std::move(settle)] { settle(Json(nullptr)); });
  } else if (name == "opener:reveal_item_in_dir") {
    const auto paths = reveal_paths(call.args);
    if (!paths) return settle(std::unexpected(paths.error()));
    services_.reveal_items(
        *paths, [settle = std::move(settle)](std::expected<void, std::string> shown) {
          settle(shown ? commands::CommandOutcome(Json(nullptr)) : rejection(shown.error()));
        });
  } else if (name == "opener:open_url") {
    const auto url = optional_string(call.args, name, "url");
    if (!url) return settle(std::unexpected(url.error()));
    if (!*url || !is_openable_url(**url)) {
      return settle(
          rejection("Adresse refusée : seuls les liens http, https, mailto et tel "
                    "peuvent être ouverts"));
    }
    const auto opened = services_.open_url(**url);
    settle(opened ? commands::CommandOutcome(Json(nullptr)) : rejection(opened.error()));
  } else if (name == "opener:share_item" || name == "opener:drag_item") {
    const auto item = item_and_rect(call.args, name);
    if (!item) return settle(std::unexpected(item.error()));
    const auto done = name == "opener:share_item"
                          ? services_.share_item(item->first, item->second)
                          : services_.arm_item_drag(item->first, item->second);
    settle(done ? commands::CommandOutcome(Json(nullptr)) : rejection(done.error()));
  } else if (name == "app:notify") {
    const auto title = optional_string(call.args, name, "title");
    if (!title) return settle(std::unexpected(title.error()));
    if (!*title) return settle(invalid_argument(name, "title", "une chaîne"));
    const auto body = optional_string(call.args, name, "body");
    if (!body) return settle(std::unexpected(body.error()));
    services_.notify_unless_in_front(**title, body->value_or(""));
    settle(Json(nullptr));
  } else {
    // Every granted name has a case above; a grant without one is a broken build.
    std::abort();
  }
}

}  // namespace parlivo::shell
