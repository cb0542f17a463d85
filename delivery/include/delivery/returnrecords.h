#pragma once

#include <store/database.h>

#include <QString>

// What the base keeps of the returns read, which the send run, the report and the checks before sending
// read as well as the reading itself: the block reasons of returns, the table of mailbox messages seen
// and the table of returns linked to the messages sent.
namespace campaign {

// The block reasons of addresses found in the mailbox.
constexpr int kUnsubscribeReason = 8;
constexpr int kBounceReason = 9;
constexpr int kComplaintReason = 10;

// The table that remembers, by the POP3 account and the message's UIDL, what became of each message
// read.
QString seenReturnsTableName();

// What became of a message, in CMP_RETORNOS_VISTOS.RESULTADO.
constexpr char kSeenHandled = 'T';    // its blocks are committed; it only waits to be deleted
constexpr char kSeenIgnored = 'I';
constexpr char kSeenTooLarge = 'G';
constexpr char kSeenUnknownKey = 'K'; // read again once a key is added
constexpr char kSeenHeld = 'P';       // an unsubscribe request waiting for the operator
constexpr char kSeenOther = 'O';      // not ours to handle: left for the mailbox's reader

} // namespace campaign
