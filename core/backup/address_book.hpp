#pragma once

#include <memory>

#include "core/contacts/contacts_layer.hpp"
#include "core/export/messages_folder.hpp"
#include "core/store/database.hpp"

/// The phone's own address book (HomeDomain/Library/AddressBook/AddressBook.sqlitedb) as the
/// contacts of the conversations of its backup.
namespace parlivo::backup {

/// A contacts layer reading the cards of the address book `open_book` opens (ABPerson's
/// First, Last and, for a card without either, Organization; ABMultiValue's phone numbers,
/// property 3, and e-mail addresses, property 4), read whole once per store. Its access is the
/// access granted to `consent`'s contacts, asked of no one else, and phone numbers are read as
/// `consent` reads them. A handle whose number only a query of its own could match (a national
/// number that `consent` cannot place) is given no name.
std::shared_ptr<contacts::ContactsLayer> make_address_book_layer(
    std::shared_ptr<contacts::ContactsLayer> consent, store::DatabaseOpener open_book);

/// The contacts the conversations of `source` are named from: its own address book, when it is
/// a backup that holds one, with `consent`'s access; else `consent` itself (the Mac's).
std::shared_ptr<contacts::ContactsLayer> contacts_of_source(
    std::shared_ptr<contacts::ContactsLayer> consent, const exports::MessagesSource* source);

}  // namespace parlivo::backup
