#pragma once

#include <string>
#include <vector>

#include "tools/fixtures/fixture_home.hpp"

/// The chats of a large Messages home, shared by the store benchmark and the listing process
/// benchmark's home: 20,000 chats over 30,000 handles, each fourth a named group of two, and
/// 2,000 SMS twins of one-to-one chats, so the listing puts 2,000 pairs together.
namespace parlivo::bench {

constexpr int kListingHandles = 30'000;
constexpr int kListingChats = 20'000;
constexpr int kListingTwins = 2'000;

struct LargeListing {
  std::vector<fixtures::HandleRef> handles;
  /// A one-to-one iMessage chat (with handles[1]) and its SMS twin.
  fixtures::ChatRef imessage_chat;
  fixtures::ChatRef sms_twin;
};

inline LargeListing add_large_listing(fixtures::FixtureHome& home) {
  LargeListing listing;
  listing.handles.reserve(kListingHandles);
  for (int i = 0; i < kListingHandles; ++i) {
    listing.handles.push_back(home.add_handle("+336" + std::to_string(10'000'000 + i)));
  }
  for (int i = 0; i < kListingChats - kListingTwins; ++i) {
    fixtures::ChatRow row{.chat_identifier = "chat" + std::to_string(i)};
    row.handles.push_back(listing.handles[static_cast<std::size_t>(i)]);
    if (i % 4 == 0) {
      row.handles.push_back(listing.handles[static_cast<std::size_t>(
          kListingChats + i % (kListingHandles - kListingChats))]);
      row.display_name = "Groupe " + std::to_string(i);
    }
    const auto chat = home.add_chat(row);
    if (i == 1) listing.imessage_chat = chat;
  }
  // SMS twins of one-to-one chats (every chat but each fourth is one), handles[1]'s first.
  for (int i = 0; i < kListingTwins; ++i) {
    const int twin_of = 4 * (i / 3) + i % 3 + 1;
    const std::string number = "+336" + std::to_string(10'000'000 + twin_of);
    const auto chat = home.add_chat({.chat_identifier = number,
                                     .service_name = "SMS",
                                     .handles = {home.add_handle(number, "SMS")}});
    if (i == 0) listing.sms_twin = chat;
  }
  return listing;
}

}  // namespace parlivo::bench
