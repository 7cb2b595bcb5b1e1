#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/contacts/contacts_layer.hpp"

namespace parlivo::contacts {

/// Where the Linux address book and its authorization live.
struct AddressBookLocation {
  /// Every "*.vcf" file of this folder is read, in file-name order.
  std::filesystem::path contacts_folder;
  /// Holds the authorization status as one digit; absent means not determined.
  std::filesystem::path authorization_file;
};

/// $XDG_DATA_HOME/parlivo/contacts and $XDG_CONFIG_HOME/parlivo/contacts-authorization, with
/// the usual ~/.local/share and ~/.config when those are unset or relative. Nothing when
/// neither they nor HOME give an absolute folder.
std::optional<AddressBookLocation> user_address_book_location();

/// The territory of a locale name ("fr_FR.UTF-8" → "FR"), or "ZZ" (unknown region) when it
/// names none. Phone numbers written without a country code are read as numbers of it.
std::string region_of_locale(std::string_view locale);

/// The territory of the first of LC_ALL, LC_MESSAGES and LANG that is set and not empty.
std::string user_phone_region();

/// The Linux contacts layer: an address book of vCard files, phone numbers matched as a phone
/// does (national and international forms of one number match), e-mail addresses compared
/// without regard to case. The user's answer is asked through `prompt` the first time; without
/// a prompt (no window), access is refused and nothing is remembered.
std::shared_ptr<ContactsLayer> make_address_book_contacts_layer(AddressBookLocation location,
                                                                std::string phone_region,
                                                                ConsentPrompt prompt);

}  // namespace parlivo::contacts
