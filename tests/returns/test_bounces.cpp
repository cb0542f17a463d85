/*
 * Tests the reading of returned mail from a POP3 mailbox: classifying messages, blocking
 * addresses, deleting what was handled and holding unproven requests for the operator. Message
 * builders feed one shared sample list, checked first against the classifier alone and then
 * served, in the same order, as a numbered mailbox. The scripted tests replay exact POP3 exchanges
 * and write commands and commits into one log, so their order can be compared. The peer tests talk
 * over a socket to a server process that can give UIDLs, and repeat readings to see what is
 * remembered between them.
 */
#include "child_start.h"
#include "fake_operator.h"
#include "scripted_transport.h"
#include "tempdb.h"

#include <returns/bounces.h>
#include <common/error.h>
#include <store/database.h>
#include <store/schema.h>

#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>

#include <signal.h>

using namespace Qt::StringLiterals;
using campaign::ReturnedAddress;
using campaign::ReturnedMessage;

namespace {

// A plain request sent here is at least held for the operator, while the same request sent to
// vendas@ is classified as Other. The match has to ignore letter case, since one sample writes the
// address as SAIR@.
const QString kUnsubscribe = u"sair@torvel-exemplo.com.br"_s;
// Used both to sign the samples and, in hex, as the content of the key file that SetUp() writes.
// If the two differed, the run tests would find no valid tag and nothing would be blocked.
const QByteArray kSecret(32, 'k');
const campaign::ReturnKey kKey(1, kSecret);
// Holds key 1 alone. A tag that names key 7 is therefore reported as signed with an unknown key,
// while a tag that names key 1 but was made with another secret just fails the check.
const campaign::ReturnKeyRing kRing({kKey});

// The Message-ID the send run gives a campaign message to these recipients.
QByteArray ourId(const QStringList &recipients, int campaign = 1, const campaign::ReturnKey &key = kKey)
{
    // The tag opens with the campaign and the key id, so the text reads .c1.k1. by default. It
    // covers the recipients passed in, which lets one Message-ID vouch for several addresses, as
    // TwoRecipients needs.
    return "<20261201120000.0123456789abcdef." + key.idTag(campaign, recipients) + "@torvel-exemplo.com.br>";
}

// A Message-ID of the earlier versions, whose tag named no key.
QByteArray legacyId(const QString &recipient)
{
    // The campaign is written by hand as c1 and tag() supplies only what follows, so there is no k
    // part. Nothing in the text says which key made it, yet the ring still has to accept it.
    return "<20261101120000.0123456789abcdef.c1." + kKey.tag(1, recipient) + "@torvel-exemplo.com.br>";
}

QByteArray tokenSubject(const QString &address, const campaign::ReturnKey &key = kKey)
{
    return "descadastrar " + key.unsubscribeToken(1, address).toUtf8();
}

// A delivery status notification as MTAs send them (RFC 3464), with the given per-recipient groups,
// quoting the original message's headers with its Message-ID when one is given.
QByteArray report(const QByteArray &recipientGroups, const QByteArray &quotedId = {},
                  const QByteArray &extraHeaders = {}, const QByteArray &boundary = "9B095B5ADSN=_01")
{
    // Each piece passed in must bring its own line ends: extraHeaders goes straight into the outer
    // header block and recipientGroups straight after the blank line that ends the per-message
    // fields. Without a quotedId the Message-ID line is left out altogether, not written empty.
    // The default boundary contains "=", so it has to stay in quotes.
    return "Return-Path: <>\n"
           "From: Mail Delivery System <MAILER-DAEMON@mx.torvel-exemplo.com.br>\n"
           "To: vendas@torvel-exemplo.com.br\n"
           "Subject: Undelivered Mail Returned to Sender\n"
           "Auto-Submitted: auto-replied\n" + extraHeaders +
           "MIME-Version: 1.0\n"
           "Content-Type: multipart/report; report-type=delivery-status;\n"
           "\tboundary=\"" + boundary + "\"\n"
           "\n"
           "This is a MIME-encapsulated message.\n"
           "\n"
           "--" + boundary + "\n"
           "Content-Description: Notification\n"
           "Content-Type: text/plain; charset=us-ascii\n"
           "\n"
           "I'm sorry to have to inform you that your message could not\n"
           "be delivered to one or more recipients.\n"
           "\n"
           "--" + boundary + "\n"
           "Content-Description: Delivery report\n"
           "Content-Type: message/delivery-status\n"
           "\n"
           "Reporting-MTA: dns; mx.torvel-exemplo.com.br\n"
           "X-Postfix-Queue-ID: 4F2A81C0123\n"
           "Arrival-Date: Thu, 17 Dec 2026 10:05:00 -0300 (BRT)\n"
           "\n" + recipientGroups +
           "\n"
           "--" + boundary + "\n"
           "Content-Description: Undelivered Message Headers\n"
           "Content-Type: text/rfc822-headers\n"
           "\n"
           "From: vendas@torvel-exemplo.com.br\n"
           "Subject: Sistema para NFe\n" +
           (quotedId.isEmpty() ? QByteArray() : "Message-ID: " + quotedId + "\n") +
           "\n"
           "--" + boundary + "--\n";
}

QByteArray recipient(const QByteArray &finalRecipient, const QByteArray &action, const QByteArray &status,
                     const QByteArray &diagnostic = "smtp; 550 5.1.1 User unknown",
                     const QByteArray &originalRecipient = {})
{
    // Without an explicit original recipient the final one is repeated. Only the forwarding sample
    // passes a different one, where the address we wrote to is not the address that failed.
    return "Final-Recipient: " + finalRecipient + "\n"
           "Original-Recipient: " + (originalRecipient.isEmpty() ? finalRecipient : originalRecipient) + "\n"
           "Action: " + action + "\n"
           "Status: " + status + "\n"
           "Remote-MTA: dns; mx.example.com\n"
           "Diagnostic-Code: " + diagnostic + "\n";
}

// A report that encloses the whole original message (message/rfc822) rather than its headers.
QByteArray reportWithOriginal(const QByteArray &recipientGroups, const QByteArray &originalId)
{
    // Our Message-ID stands only in the headers of the enclosed message, one level further in than
    // in report(), so the classifier has to look inside the message/rfc822 part to find it.
    return "From: MAILER-DAEMON@mx.example.com\nSubject: failure\nMIME-Version: 1.0\n"
           "Content-Type: multipart/report; report-type=delivery-status; boundary=\"r\"\n\n"
           "--r\nContent-Type: message/delivery-status\n\nReporting-MTA: dns; mx.example.com\n\n" + recipientGroups +
           "\n--r\nContent-Type: message/rfc822\n\n"
           "From: vendas@torvel-exemplo.com.br\nMessage-ID: " + originalId + "\nSubject: Sistema\n"
           "Content-Type: text/plain\n\nA partir de Janeiro\n"
           "--r--\n";
}

// A feedback report (RFC 5965) of a recipient's complaint, quoting the original message whole
// (message/rfc822) or its headers (text/rfc822-headers).
QByteArray feedbackReport(const QByteArray &feedbackType, const QByteArray &originalRcptTo, const QByteArray &originalTo,
                          const QByteArray &originalId, const QByteArray &originalPart = "message/rfc822")
{
    // An empty originalRcptTo or originalId drops that line. Without Original-Rcpt-To, the address
    // can only come from the To line of the quoted message, which is what
    // ComplaintToOfQuotedHeaders relies on.
    return "From: Feedback Loop <staff@fbl.example>\nTo: vendas@torvel-exemplo.com.br\nSubject: complaint about message\n"
           "MIME-Version: 1.0\n"
           "Content-Type: multipart/report; report-type=feedback-report;\n\tboundary=\"part1_13d.2e68ed54\"\n\n"
           "--part1_13d.2e68ed54\nContent-Type: text/plain; charset=\"US-ASCII\"\n\nThis is an email abuse report.\n\n"
           "--part1_13d.2e68ed54\nContent-Type: message/feedback-report\n\n"
           "Feedback-Type: " + feedbackType + "\nUser-Agent: FblGenerator/2.1\nVersion: 1\n"
           "Original-Mail-From: <vendas@torvel-exemplo.com.br>\n" +
           (originalRcptTo.isEmpty() ? QByteArray() : "Original-Rcpt-To: " + originalRcptTo + "\n") +
           "Arrival-Date: Thu, 17 Dec 2026 10:05:00 -0300\n"
           "\n--part1_13d.2e68ed54\nContent-Type: " + originalPart + "\n\n"
           "From: vendas@torvel-exemplo.com.br\nTo: " + originalTo + "\nSubject: Sistema para NFe\n" +
           (originalId.isEmpty() ? QByteArray() : "Message-ID: " + originalId + "\n") +
           "Content-Type: text/plain\n\nA partir de Janeiro\n--part1_13d.2e68ed54--\n";
}

// A message whose body is `levels` multiparts, one inside the other.
QByteArray nested(int levels)
{
    // Each round writes a multipart header and opens its first part, so the header of the next
    // round becomes the header of that part. The outer headers are therefore followed directly by
    // the Content-Type of b0.
    QByteArray head = "From: x@example.com\nSubject: deep\nMIME-Version: 1.0\n";
    QByteArray tail;
    for (int i = 0; i < levels; ++i) {
        head += "Content-Type: multipart/mixed; boundary=\"b" + QByteArray::number(i) + "\"\n\n--b" +
                QByteArray::number(i) + "\n";
        // Closing lines are put in front of those already there, so the innermost multipart closes
        // first. For two levels the tail reads --b1-- and then --b0--.
        tail.prepend("--b" + QByteArray::number(i) + "--\n");
    }
    return head + "Content-Type: text/plain\n\nfundo\n" + tail;
}

// From and Subject go in as given, which lets samples pass two senders, an empty group or an
// encoded word. Text in extra must end with a line break, or it would run into MIME-Version.
QByteArray plainMessage(const QByteArray &from, const QByteArray &to, const QByteArray &subject,
                        const QByteArray &extra = {})
{
    // The body is the same for every message made here; a later test expects exactly "Por favor."
    // back as the start of a held request's text.
    return "From: " + from + "\nTo: " + to + "\nSubject: " + subject + "\n" + extra +
           "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n\nPor favor.\n";
}

// One message with the verdict expected for it. Its position in the list plus one is its number in
// the scripted mailbox, so the same entry serves the classifier test and the run tests.
struct Sample {
    // Used to look the sample up and to label failures. It also carries meaning: a name containing
    // "KeyNotInTheRing" makes the classifier test expect key 7 to be reported.
    const char *name;
    // Written with bare line feeds; the tests turn them into CRLF where the wire form or its size
    // is wanted.
    QByteArray message;
    ReturnedMessage::Kind kind;
    // Address, reason and status expected from the classifier. The samples use 9 for a permanent
    // failure, 8 for an unsubscribe request, 10 for a complaint and 0 for a delay, which blocks
    // nothing. The address keeps the spelling found in the message.
    QList<ReturnedAddress> addresses;
};

const QByteArray kGone511 = recipient("rfc822; gone@example.com", "failed", "5.1.1");

// Built on the first call and then shared. Order matters only through the message numbers, which
// tests obtain with numberOf(), so a new sample can be added without renumbering anything by hand.
// It does have to join kHandled if the run should delete it.
const QList<Sample> &samples()
{
    // Has the id of the ring's own key but another secret, so its tags fail as forged and no
    // unknown key is reported.
    static const campaign::ReturnKey otherKey(1, QByteArray(32, 'o'));
    // Its id is absent from kRing. Such a message is Ignored too, but with a reason that names key
    // 7, because the tag might prove valid once that key is added.
    static const campaign::ReturnKey unknownKey(7, QByteArray(32, 'u'));
    static const QList<Sample> list = {
        {"UserUnknown511", report(kGone511, ourId({u"gone@example.com"_s})),
         ReturnedMessage::Handled, {{u"gone@example.com"_s, 9, u"5.1.1"_s}}},
        {"MailboxFull522",
         report(recipient("RFC822;full@example.org", "Failed", "5.2.2 (mailbox full)",
                          "smtp; 552-5.2.2 The email account that you tried to reach is over quota"),
                ourId({u"full@example.org"_s}, 2)),
         ReturnedMessage::Handled, {{u"full@example.org"_s, 9, u"5.2.2"_s}}},
        {"Transient422", report(recipient("rfc822; later@example.net", "delayed", "4.2.2")), ReturnedMessage::Other, {}},
        // One message to an EMAIL field of two addresses: its Message-ID vouches for both.
        {"TwoRecipients",
         report(recipient("rfc822; one@example.com", "failed", "5.1.1") + "\n" +
                    recipient("rfc822; two@example.com", "delayed", "4.4.1") + "\n" +
                    recipient("rfc822;\n three@example.com", "failed", "5.1.2"),
                ourId({u"One@Example.com"_s, u"three@example.com"_s})),
         ReturnedMessage::Handled,
         {{u"one@example.com"_s, 9, u"5.1.1"_s}, {u"three@example.com"_s, 9, u"5.1.2"_s}}},
        {"AutoReply",
         plainMessage("Joao <joao@cliente.com.br>", "vendas@torvel-exemplo.com.br", "Ausente: Sistema para NFe",
                      "Auto-Submitted: auto-replied\n"),
         ReturnedMessage::Other, {}},
        {"ReportWithoutStatusPart",
         "From: MAILER-DAEMON@mx.example.com\nSubject: failure\nMIME-Version: 1.0\n"
         "Content-Type: multipart/report; report-type=delivery-status; boundary=\"b\"\n\n"
         "--b\nContent-Type: text/plain\n\nrfc822; gone@example.com failed 5.1.1\n--b--\n",
         ReturnedMessage::Ignored, {}},
        {"ReportMissingStatus", report("Final-Recipient: rfc822; gone@example.com\nAction: failed\n"),
         ReturnedMessage::Ignored, {}},
        {"ReportBadStatus", report(recipient("rfc822; gone@example.com", "failed", "5.1")), ReturnedMessage::Ignored, {}},
        {"ReportNoRecipients", report(""), ReturnedMessage::Ignored, {}},
        {"RecipientNotPlain",
         report(recipient("rfc822; Gone <gone@example.com>, boss@torvel-exemplo.com.br", "failed", "5.1.1")),
         ReturnedMessage::Ignored, {}},
        {"RecipientNotRfc822", report(recipient("x400; /C=BR/A=gone/", "failed", "5.1.1")), ReturnedMessage::Ignored, {}},
        {"OnePlainOneNot",
         report(recipient("rfc822; one@example.com", "failed", "5.1.1") + "\n" +
                recipient("rfc822; \"a b\"@example.com", "failed", "5.1.1")),
         ReturnedMessage::Ignored, {}},
        {"NoHeaders", "\x01\x02 not a message", ReturnedMessage::Ignored, {}},
        {"Unsubscribe",
         plainMessage("=?UTF-8?Q?Ana_Lu=C3=ADsa?= <ana@cliente.com.br>", "Torvel <SAIR@torvel-exemplo.com.br>",
                      " UNSUBSCRIBE"),
         ReturnedMessage::Held, {{u"ana@cliente.com.br"_s, 8, QString()}}},
        {"UnsubscribeToAnotherAddress",
         plainMessage("ana@cliente.com.br", "vendas@torvel-exemplo.com.br", "unsubscribe"), ReturnedMessage::Other, {}},
        {"UnsubscribeInAReplysSubject",
         plainMessage("ana@cliente.com.br", kUnsubscribe.toLatin1(), "Re: unsubscribe"), ReturnedMessage::Held,
         {{u"ana@cliente.com.br"_s, 8, QString()}}},
        {"NotAskingToTheUnsubscribeAddress",
         plainMessage("ana@cliente.com.br", kUnsubscribe.toLatin1(), "Re: Oferta de Verão"), ReturnedMessage::Other, {}},
        {"UnsubscribeFromTwo",
         plainMessage("ana@cliente.com.br, boss@torvel-exemplo.com.br", kUnsubscribe.toLatin1(), "Unsubscribe"),
         ReturnedMessage::Ignored, {}},
        {"UnsubscribeFromNoAddress", plainMessage("undisclosed-recipients:;", kUnsubscribe.toLatin1(), "unsubscribe"),
         ReturnedMessage::Ignored, {}},
        // Anyone can send a well-formed report: only the Message-ID of our message to that address
        // makes it count.
        {"ForgedWithoutMessageId", report(kGone511), ReturnedMessage::Ignored, {}},
        {"ForgedWithOurIdForAnotherAddress", report(kGone511, ourId({u"attacker@attacker.example"_s})),
         ReturnedMessage::Ignored, {}},
        {"ForgedWithAnotherKey", report(kGone511, ourId({u"gone@example.com"_s}, 1, otherKey)),
         ReturnedMessage::Ignored, {}},
        {"ForgedOneOfTwo",
         report(kGone511 + "\n" + recipient("rfc822; boss@torvel-exemplo.com.br", "failed", "5.1.1"),
                ourId({u"gone@example.com"_s})),
         ReturnedMessage::Ignored, {}},
        {"ForgedCampaignNumber",
         report(kGone511, ourId({u"gone@example.com"_s}, 1).replace(".c1.", ".c2.")), ReturnedMessage::Ignored, {}},
        {"IdInInReplyTo", report(kGone511, {}, "In-Reply-To: " + ourId({u"gone@example.com"_s}) + "\n"),
         ReturnedMessage::Handled, {{u"gone@example.com"_s, 9, u"5.1.1"_s}}},
        {"IdInReferences",
         report(kGone511, {}, "References: <a@b.example>\n " + ourId({u"gone@example.com"_s}) + "\n"),
         ReturnedMessage::Handled, {{u"gone@example.com"_s, 9, u"5.1.1"_s}}},
        {"IdInEnclosedMessage", reportWithOriginal(kGone511, ourId({u"gone@example.com"_s})),
         ReturnedMessage::Handled, {{u"gone@example.com"_s, 9, u"5.1.1"_s}}},
        // Forwarded: the failure is at the final address; our message went to the original one.
        {"ForwardedOriginalRecipient",
         report(recipient("rfc822; gone@forward.example", "failed", "5.1.1", {}, "rfc822; gone@example.com"),
                ourId({u"gone@example.com"_s})),
         ReturnedMessage::Handled, {{u"gone@example.com"_s, 9, u"5.1.1"_s}}},
        {"AnotherLetterCase",
         report(recipient("rfc822; GONE@Example.COM", "failed", "5.1.1"), ourId({u"gone@example.com"_s})),
         ReturnedMessage::Handled, {{u"GONE@Example.COM"_s, 9, u"5.1.1"_s}}},
        {"NestedAHundredLevels", nested(100), ReturnedMessage::Other, {}},
        {"NestedDeeper", nested(101), ReturnedMessage::Ignored, {}},
        // A report in order about an address no contact has: blocks no one, stays in the mailbox.
        {"AboutNoContact",
         report(recipient("rfc822; nobody@example.com", "failed", "5.1.1"), ourId({u"nobody@example.com"_s})),
         ReturnedMessage::Handled, {{u"nobody@example.com"_s, 9, u"5.1.1"_s}}},
        {"LegacyTag", report(kGone511, legacyId(u"gone@example.com"_s)), ReturnedMessage::Handled,
         {{u"gone@example.com"_s, 9, u"5.1.1"_s}}},
        {"TagOfAKeyNotInTheRing", report(kGone511, ourId({u"gone@example.com"_s}, 1, unknownKey)),
         ReturnedMessage::Ignored, {}},
        // The token names whom the request is for, whoever sends it: only that recipient had it.
        {"UnsubscribeWithToken",
         plainMessage("mallory@attacker.example", "vendas@torvel-exemplo.com.br", tokenSubject(u"ana@cliente.com.br"_s)),
         ReturnedMessage::Handled, {{u"ana@cliente.com.br"_s, 8, QString()}}},
        {"UnsubscribeWithForgedToken",
         plainMessage("victim@cliente.com.br", kUnsubscribe.toLatin1(),
                      "descadastrar 1.boss@torvel-exemplo.com.br.k1." + QByteArray(32, 'a')),
         ReturnedMessage::Held, {{u"victim@cliente.com.br"_s, 8, QString()}}},
        {"UnsubscribeWithTokenOfAKeyNotInTheRing",
         plainMessage("ana@cliente.com.br", kUnsubscribe.toLatin1(), tokenSubject(u"ana@cliente.com.br"_s, unknownKey)),
         ReturnedMessage::Ignored, {}},
        {"UnsubscribeReplyQuotingOurMessage",
         plainMessage("Ana <ana@cliente.com.br>", "vendas@torvel-exemplo.com.br", "unsubscribe",
                      "In-Reply-To: " + ourId({u"ana@cliente.com.br"_s}) + "\n"),
         ReturnedMessage::Handled, {{u"ana@cliente.com.br"_s, 8, QString()}}},
        // A reply asking in its subject, to the address our message came from, counts for its sender when
        // it answers our message to the sender, by its In-Reply-To, References or the message enclosed.
        {"ReplyAskingInItsSubject",
         plainMessage("Ana <ana@cliente.com.br>", "vendas@torvel-exemplo.com.br",
                      "=?UTF-8?Q?Re:_Oferta_de_Ver=C3=A3o_-_descadastrar?=",
                      "In-Reply-To: " + ourId({u"ana@cliente.com.br"_s}, 5) + "\n"),
         ReturnedMessage::Handled, {{u"ana@cliente.com.br"_s, 8, QString()}}},
        {"ReplyAskingByReferences",
         plainMessage("ana@cliente.com.br", "vendas@torvel-exemplo.com.br", "RES: Oferta - Descadastrar, por favor",
                      "References: <thread@cliente.com.br>\n " + ourId({u"ana@cliente.com.br"_s}) + "\n"),
         ReturnedMessage::Handled, {{u"ana@cliente.com.br"_s, 8, QString()}}},
        {"ReplyAskingWithOurMessageEnclosed",
         "From: ana@cliente.com.br\nTo: vendas@torvel-exemplo.com.br\nSubject: Fwd: Oferta - descadastrar\n"
         "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"m\"\n\n"
         "--m\nContent-Type: text/plain\n\nTirem meu e-mail.\n"
         "--m\nContent-Type: message/rfc822\n\nFrom: vendas@torvel-exemplo.com.br\nMessage-ID: " +
             ourId({u"ana@cliente.com.br"_s}) + "\nSubject: Oferta\n\nA oferta\n--m--\n",
         ReturnedMessage::Handled, {{u"ana@cliente.com.br"_s, 8, QString()}}},
        {"ReplyNotAsking",
         plainMessage("ana@cliente.com.br", "vendas@torvel-exemplo.com.br", "Re: Oferta de Verão",
                      "In-Reply-To: " + ourId({u"ana@cliente.com.br"_s}) + "\n"),
         ReturnedMessage::Other, {}},
        // Our message to someone else: the sender may be its recipient at another address, or not.
        {"ReplyAskingQuotingOurMessageToAnother",
         plainMessage("ana@cliente.com.br", "vendas@torvel-exemplo.com.br", "descadastrar",
                      "References: " + ourId({u"boss@torvel-exemplo.com.br"_s}) + "\n"),
         ReturnedMessage::Held, {{u"ana@cliente.com.br"_s, 8, QString()}}},
        {"ReplyAskingQuotingAKeyNotInTheRing",
         plainMessage("ana@cliente.com.br", "vendas@torvel-exemplo.com.br", "Re: Oferta - descadastrar",
                      "In-Reply-To: " + ourId({u"ana@cliente.com.br"_s}, 1, unknownKey) + "\n"),
         ReturnedMessage::Ignored, {}},
        {"ReplyAskingToAThreadNotOurs",
         plainMessage("ana@cliente.com.br", "vendas@torvel-exemplo.com.br", "Re: descadastrar",
                      "In-Reply-To: <20261201.abc@cliente.com.br>\n"),
         ReturnedMessage::Other, {}},
        // A delay blocks nothing; one vouched for is kept.
        {"DelayVouched",
         report(recipient("rfc822; later@example.net", "delayed", "4.4.1", "smtp; 451 4.4.1 try later"),
                ourId({u"later@example.net"_s})),
         ReturnedMessage::Other, {{u"later@example.net"_s, 0, u"4.4.1"_s}}},
        // Complaints follow the bounces' rule: only a quoted Message-ID of ours to the address counts.
        {"ComplaintAbuse",
         feedbackReport("abuse", "<spam@cliente.com.br>", "spam@cliente.com.br", ourId({u"spam@cliente.com.br"_s})),
         ReturnedMessage::Handled, {{u"spam@cliente.com.br"_s, 10, QString()}}},
        {"ComplaintToOfQuotedHeaders",
         feedbackReport("Abuse", {}, "Later <later@example.net>", ourId({u"later@example.net"_s}), "text/rfc822-headers"),
         ReturnedMessage::Handled, {{u"later@example.net"_s, 10, QString()}}},
        {"ComplaintForwardedRcptTo",
         feedbackReport("abuse", "<spam@forward.example>", "spam@cliente.com.br", ourId({u"spam@cliente.com.br"_s})),
         ReturnedMessage::Handled, {{u"spam@cliente.com.br"_s, 10, QString()}}},
        {"ComplaintRecipientRedacted",
         feedbackReport("abuse", "<redacted@fbl.example>", "redacted@fbl.example", ourId({u"spam@cliente.com.br"_s})),
         ReturnedMessage::Ignored, {}},
        {"ComplaintForgedForAnother",
         feedbackReport("abuse", "<spam@cliente.com.br>", "spam@cliente.com.br", ourId({u"attacker@attacker.example"_s})),
         ReturnedMessage::Ignored, {}},
        {"ComplaintWithoutMessageId", feedbackReport("abuse", "<spam@cliente.com.br>", "spam@cliente.com.br", {}),
         ReturnedMessage::Ignored, {}},
        {"ComplaintTagOfAKeyNotInTheRing",
         feedbackReport("abuse", "<spam@cliente.com.br>", "spam@cliente.com.br",
                        ourId({u"spam@cliente.com.br"_s}, 1, unknownKey)),
         ReturnedMessage::Ignored, {}},
        {"ComplaintNotSpam",
         feedbackReport("not-spam", "<spam@cliente.com.br>", "spam@cliente.com.br", ourId({u"spam@cliente.com.br"_s})),
         ReturnedMessage::Other, {}},
        {"ComplaintWithoutFeedbackPart",
         "From: staff@fbl.example\nSubject: complaint\nMIME-Version: 1.0\n"
         "Content-Type: multipart/report; report-type=feedback-report; boundary=\"f\"\n\n"
         "--f\nContent-Type: text/plain\n\nspam@cliente.com.br complained\n--f--\n",
         ReturnedMessage::Ignored, {}},
    };
    return list;
}

// Turns a sample name into its 1-based POP3 message number, so UserUnknown511, first in the list,
// is message 1.
int numberOf(const char *name)
{
    for (qsizetype i = 0; i < samples().size(); ++i) {
        if (qstrcmp(samples()[i].name, name) == 0)
            return int(i + 1);
    }
    // A misspelt name stops the test here instead of yielding a number that points at some other
    // message.
    throw std::logic_error(name);
}

// Expects bare line feeds: a message that already has CRLF would come out with a doubled carriage
// return.
QByteArray crlf(QByteArray message)
{
    return message.replace("\n", "\r\n");
}

// RETR's reply: the message's lines dot-stuffed, then the final dot.
QList<QByteArray> retrReply(const QByteArray &message)
{
    // The status line is part of the reply but not of the message, so it is added before the
    // stuffing and never goes through it.
    QList<QByteArray> lines{"+OK message follows"};
    // A message that ends in a line break splits into one piece too many: "a\nb\n" gives "a", "b"
    // and an empty piece. Dropping that piece keeps an extra blank line out of the reply.
    // NoHeaders has no line break at all and keeps its only piece.
    QList<QByteArray> body = message.split('\n');
    if (body.last().isEmpty())
        body.removeLast();
    // A line ".x" is sent as "..x", so no line of the message can be taken for the lone dot that
    // ends the reply.
    for (QByteArray &line : body)
        lines << (line.startsWith('.') ? '.' + line : line);
    lines << ".";
    return lines;
}

} // namespace

// Checks the classifier by itself, with no mailbox or database. Whether an address belongs to a
// contact plays no part here, which is why AboutNoContact is Handled at this level although the
// run leaves it in the mailbox.
TEST(ReturnedMessages, EachSampleIsClassifiedAsExpected)
{
    for (const Sample &s : samples()) {
        SCOPED_TRACE(s.name);
        // Both line endings must give the same verdict, so the parser cannot depend on the form in
        // which a message arrives.
        for (const QByteArray &message : {s.message, crlf(s.message)}) {
            const ReturnedMessage r = campaign::classifyReturnedMessage(message, kUnsubscribe, kRing);
            EXPECT_EQ(r.kind, s.kind);
            // Copying just three fields leaves the others at their defaults on both sides, so the
            // comparison of the lists does not depend on diagnostics or other details.
            QList<ReturnedAddress> addresses; // what is blocked, and why; the rest is kept with the return
            for (const ReturnedAddress &a : r.addresses)
                addresses << ReturnedAddress{a.address, a.reason, a.status};
            EXPECT_EQ(addresses, s.addresses);
            // Checked in both directions: Ignored and Held must give a reason, while Handled and
            // Other must leave it empty.
            EXPECT_EQ(r.reason.isEmpty(), s.kind != ReturnedMessage::Ignored && s.kind != ReturnedMessage::Held)
                << r.reason.toStdString();
            const bool unknownKey = QByteArray(s.name).contains("KeyNotInTheRing");
            // Zero means that no unknown key was involved. ForgedWithAnotherKey must yield 0 as
            // well, because its tag names key 1, which the ring has.
            EXPECT_EQ(r.unknownKeyId, unknownKey ? 7 : 0);
            if (unknownKey) {
                EXPECT_EQ(r.reason, u"assinada com uma chave que não está nesta base (chave 7)"_s);
            }
        }
    }
}

// The operator decides on a held request by what it says: its subject and the start of its text,
// plain text before HTML, in any charset, cut at 300 characters.
TEST(ReturnedMessages, AHeldRequestKeepsItsSubjectAndTheStartOfItsText)
{
    // The subject asks to unsubscribe but the quoted Message-ID is of our message to boss@, not to
    // the sender, so each case below is Held whatever its body holds. The subject is in ISO-8859-1
    // to show that it is decoded before it is kept.
    const QByteArray head = "From: ana@cliente.com.br\nTo: vendas@torvel-exemplo.com.br\n"
                            "Subject: =?ISO-8859-1?Q?Re:_Oferta_de_Ver=E3o_-_descadastrar?=\n"
                            "In-Reply-To: " + ourId({u"boss@torvel-exemplo.com.br"_s}) + "\nMIME-Version: 1.0\n";
    // 299 letters plus one character that takes two UTF-16 units, 301 units in all. A cut at
    // exactly 300 units would leave half of that last character, so the expected excerpt stops at
    // 299.
    const QString long300 = QString(299, u'é') + u"\U0001F600"_s;
    // The cases also fix how the text is tidied: leading blanks go, a run of empty lines becomes
    // one line break, style content disappears, and paragraphs and entities turn into plain text.
    const struct {
        const char *name;
        QByteArray rest;
        QString excerpt;
    } cases[] = {
        {"Latin1", "Content-Type: text/plain; charset=iso-8859-1\n\n\n  N\xe3o quero mais.\n\n\n> Oferta\n",
         u"Não quero mais.\n> Oferta"_s},
        {"HtmlOnly",
         "Content-Type: text/html; charset=utf-8\n\n<html><head><style>p {color: red}</style></head><body>"
         "<p>Me tirem&nbsp;da lista</p><p>Obrigado &amp; at\xc3\xa9</p></body></html>\n",
         u"Me tirem da lista\nObrigado & até"_s},
        {"PlainBeforeHtml",
         "Content-Type: multipart/alternative; boundary=\"a\"\n\n--a\nContent-Type: text/html\n\n<p>html</p>\n"
         "--a\nContent-Type: text/plain\n\ntexto\n--a--\n",
         u"texto"_s},
        {"CutWholeCharacters",
         "Content-Type: text/plain; charset=utf-8\n\n" + (long300 + u" e mais"_s).toUtf8() + "\n", QString(299, u'é')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ReturnedMessage r = campaign::classifyReturnedMessage(head + c.rest, kUnsubscribe, kRing);
        ASSERT_EQ(r.kind, ReturnedMessage::Held);
        // The decoded subject is kept in the diagnostic field of the address. Using value(0) gives
        // an empty entry if the list is empty, so the test fails here without reading past the
        // end.
        EXPECT_EQ(r.addresses.value(0).diagnostic, u"Re: Oferta de Verão - descadastrar"_s);
        EXPECT_EQ(r.excerpt, c.excerpt);
    }
}

namespace {

// Hands the run a transport the test keeps and inspects after the run.
class Borrowed : public mailer::LineTransport {
public:
    // Keeps only a reference. The run owns and destroys this wrapper, while the wrapped transport
    // and its log live on for the assertions.
    explicit Borrowed(mailer::LineTransport &t) : m_t(t) {}
    void connectToHost(const QString &h, quint16 p, mailer::milliseconds t) override { m_t.connectToHost(h, p, t); }
    void writeLine(const QByteArray &l, mailer::milliseconds t) override { m_t.writeLine(l, t); }
    void write(const QByteArray &b, mailer::milliseconds t) override { m_t.write(b, t); }
    // The default limit is repeated because a default argument is chosen by the static type of the
    // object, not inherited by the override.
    QByteArray readLine(const QDeadlineTimer &d, qsizetype max = mailer::kMaxReplyLineBytes) override
    {
        return m_t.readLine(d, max);
    }
    void startTls(mailer::milliseconds t) override { m_t.startTls(t); }
    bool isOpen() const override { return m_t.isOpen(); }
    void close() override { m_t.close(); }

private:
    // Must outlive the wrapper; in these tests it is the transport held by the fixture.
    mailer::LineTransport &m_t;
};

// Matches the login commands in the scripts and the "connect pop.provider.test:110" entry that one
// test counts, so a change here has to be made there too.
const mailer::Pop3Account kAccount{u"pop.provider.test"_s, 110, u"vendas@torvel-exemplo.com.br"_s, u"pop-secret"_s};

// Runs the whole reading against a scripted server and a temporary database. A test builds a
// script, passes it through context(), runs the reading and then inspects the transport log, the
// database, the operator log and the dialogs.
struct ReturnRunTest : ::testing::Test {
    TempDatabase temp;
    // The connection the run works and commits on. Checks made through rows() use a different one.
    store::Database db;
    FakeStatus status;
    FakeBar bar;
    FakeLog log;
    ScriptedDialogs dialogs;
    CountingEventPump events;

    void SetUp() override
    {
        // The contacts cover the spellings that matter: one address under two CNPJs, the same
        // address in another letter case, one with trailing blanks, and one already blocked with
        // reason 2 and already in the block list.
        temp.exec({
            u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('1', 'gone@example.com')"_s,
            u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('2', 'gone@example.com')"_s,
            u"insert into CMP_EMAILS (CNPJ, EMAIL, BLOQUEIAENVIO, MOTIVOBLOQUEIO) values ('3', 'full@example.org', 'S', 2)"_s,
            u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('4', 'ana@cliente.com.br')"_s,
            u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('5', 'later@example.net')"_s,
            u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('6', 'Gone@Example.com')"_s,
            u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('7', 'One@Example.com')"_s,
            u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('8', 'three@example.com  ')"_s,
            u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('9', 'spam@cliente.com.br')"_s,
            u"insert into CMP_EMAILS_BLOCKLIST values ('full@example.org')"_s,
        });
        db.setParams(temp.params());
        // The run opens its key ring from this file, and its tags are checked with the secret
        // found there. The QFile closes when SetUp() returns, so the content is on disk before a
        // test starts a run.
        QFile key(keyDir.filePath(campaign::ReturnKey::fileName()));
        ASSERT_TRUE(key.open(QIODevice::WriteOnly));
        key.write(kSecret.toHex() + "\n");
    }

    // Holds the key file and is removed together with the fixture.
    QTemporaryDir keyDir;

    // Serves the samples as a mailbox, numbered from 1, plus one message too big to download.
    QList<Exchange> mailbox(const QList<int> &deleted, bool quit = true, bool pipelining = false) const
    {
        // PIPELINING goes in at index 2, after USER and before the dot that ends the list. No
        // script made here offers UIDL, so messages are known by number alone.
        QList<QByteArray> capabilities{"+OK", "USER", "."};
        if (pipelining)
            capabilities.insert(2, "PIPELINING");
        QList<Exchange> script{{"CAPA", capabilities},
                               {"USER vendas@torvel-exemplo.com.br", {"+OK"}},
                               {"PASS pop-secret", {"+OK"}}};
        // LIST gives sizes with CRLF line ends, hence the conversion before measuring.
        QList<QByteArray> listing{"+OK"};
        for (qsizetype i = 0; i < samples().size(); ++i)
            listing << QByteArray::number(i + 1) + ' ' + QByteArray::number(crlf(samples()[i].message).size());
        // 10485761 is 10 x 1024 x 1024 + 1, one octet above 10 MB. The script holds no RETR for
        // this message, so asking for it would break the exchange.
        listing << QByteArray::number(samples().size() + 1) + " 10485761" << ".";
        script << Exchange{"LIST", listing};
        // A group's messages are deleted once the group is committed, which happens when the message
        // after it has been read: with PIPELINING, no RETR goes out past that one before the DELEs.
        const int group = int(campaign::kReturnsCommitGroup);
        // Index i is zero-based, so RETR i + 1 is the message that follows a full group when i is
        // a multiple of the group size. With a group of 20, RETR 21 comes at i = 20, and then the
        // DELEs for handled numbers 1 to 20.
        for (qsizetype i = 0; i < samples().size(); ++i) {
            script << Exchange{"RETR " + QByteArray::number(i + 1), retrReply(samples()[i].message)};
            if (i > 0 && i % group == 0) {
                for (const int n : deleted)
                    if (n > i - group && n <= i)
                        script << Exchange{"DELE " + QByteArray::number(n), {"+OK"}};
            }
        }
        // Messages of the last group have no later RETR to trigger their commit, so their DELEs
        // come after the loop. With 55 messages and a group of 20, 55 / 20 * 20 is 40, and numbers
        // 41 to 55 are left for here.
        for (const int n : deleted)
            if (n > samples().size() / group * group)
                script << Exchange{"DELE " + QByteArray::number(n), {"+OK"}};
        if (quit)
            script << Exchange{"QUIT", {"+OK bye"}};
        return script;
    }

    // Replaced by each context() call and kept after the run, so its log and remaining script can
    // be checked.
    std::unique_ptr<ScriptedTransport> transport;

    // Joins the fixture's parts into what the run needs. A test may pass its own event pump;
    // otherwise the counting one of the fixture is used. The commit hook keeps its default unless
    // the test replaces it.
    campaign::ReturnRunContext context(const QList<Exchange> &script, common::EventPump *pump = nullptr)
    {
        transport = std::make_unique<ScriptedTransport>(QList<QByteArray>{"+OK ready"}, script);
        campaign::ReturnRunContext c{db, status, bar, log, dialogs, pump ? *pump : events, kAccount, kUnsubscribe,
                                     keyDir.filePath(campaign::ReturnKey::fileName())};
        // May be called more than once in a run, when a session is given up and another opened.
        // Every wrapper leads to the same scripted transport, so a second session simply continues
        // in the same script.
        c.makeTransport = [this](const mailer::TlsSettings &) { return std::make_unique<Borrowed>(*transport); };
        return c;
    }

    QStringList rows(const QString &sql) const
    {
        store::Database reader;
        reader.setParams(temp.params());
        reader.ensureConnection();
        QStringList out;
        for (const store::Row &r : reader.queryAll(sql)) {
            QStringList fields;
            for (const QVariant &v : r)
                fields << store::trimmed(v.toString());
            out << fields.join(u'/');
        }
        return out;
    }
    QStringList blockList() const { return rows(u"select EMAILBLOQUEADO from CMP_EMAILS_BLOCKLIST order by 1"_s); }
    QStringList marks() const
    {
        return rows(u"select CNPJ, EMAIL, BLOQUEIAENVIO, MOTIVOBLOQUEIO from CMP_EMAILS order by CNPJ"_s);
    }
};

QStringList commandsOf(const QStringList &log, const QString &prefix)
{
    QStringList out;
    for (const QString &line : log)
        if (line.startsWith(prefix))
            out << line;
    return out;
}

// Works on a copy. Used on both sides of a comparison, so a test does not depend on how the
// database orders upper and lower case.
QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

// The message numbers of the "Retorno N ignorado: reason" lines, each line with a reason.
QList<int> ignoredNumbers(const QStringList &log)
{
    // The pattern demands at least one character after the colon, so a line without a reason is
    // not counted and the comparison with the expected numbers fails. Duplicates are kept, so a
    // message logged twice fails as well.
    static const QRegularExpression line(u"^Retorno (\\d+) ignorado: .+$"_s);
    QList<int> out;
    for (const QString &l : log) {
        const QRegularExpressionMatch m = line.match(l);
        if (m.hasMatch())
            out << m.captured(1).toInt();
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The samples whose messages the run deletes. AboutNoContact is missing on purpose: its report is
// in order, but nobody has the address, so the run passes over the message and leaves it on the
// server.
const QList<const char *> kHandled{"UserUnknown511", "MailboxFull522", "TwoRecipients", "IdInInReplyTo",
                                    "IdInReferences", "IdInEnclosedMessage", "ForwardedOriginalRecipient",
                                    "AnotherLetterCase", "LegacyTag", "UnsubscribeWithToken",
                                    "UnsubscribeReplyQuotingOurMessage", "ReplyAskingInItsSubject",
                                    "ReplyAskingByReferences", "ReplyAskingWithOurMessageEnclosed", "ComplaintAbuse",
                                    "ComplaintToOfQuotedHeaders", "ComplaintForwardedRcptTo"};

} // namespace

// Checks the whole run on a server that offers neither PIPELINING nor UIDL: which messages are
// deleted and when, what is blocked and marked, and what the operator is told.
TEST_F(ReturnRunTest, BlocksPermanentFailuresAndUnsubscribesCommitsThenDeletesOnlyThoseMessages)
{
    QList<int> handled;
    for (const char *name : kHandled)
        handled << numberOf(name);
    // The DELEs are expected in ascending message number, while kHandled need not follow the order
    // of the sample list.
    std::sort(handled.begin(), handled.end());
    campaign::ReturnRunContext c = context(mailbox(handled));
    // The server does not list PIPELINING: no command may go out while a reply is still unread.
    qsizetype commandsAhead = 0;
    // Adds one for each command sent while a reply still waits to be read, so the total must stay
    // zero.
    transport->onCommand = [this, &commandsAhead](const QByteArray &) { commandsAhead += transport->unreadReplies() > 0; };
    // Does the real commit and then leaves a mark in the transport's own log. With commits and
    // commands in one list, their order can be read from the positions.
    c.commit = [this](store::Database &d) {
        d.commitRetaining();
        transport->log << u"<commit>"_s;
    };
    const campaign::ReturnCounts counts = runShown(c, campaign::readReturns);

    EXPECT_TRUE(transport->scriptDone()) << transport->log.join(u" | "_s).toStdString();
    EXPECT_EQ(commandsAhead, 0);
    QStringList dele;
    for (const int n : handled)
        dele << u"DELE %1"_s.arg(n);
    // Compares the full list, so a DELE too many, one missing or one out of order is an error.
    EXPECT_EQ(commandsOf(transport->log, u"DELE"_s), dele);
    // Each DELE follows the commit of its message's group.
    for (const int n : handled) {
        // Finds the DELE, then searches backwards from it for the nearest commit and for the RETR
        // of the same message. The commit must lie between the two: an address has to be stored
        // before its message may disappear from the server.
        const qsizetype at = transport->log.indexOf(u"DELE %1"_s.arg(n));
        const qsizetype commit = transport->log.lastIndexOf(u"<commit>"_s, at);
        EXPECT_GT(commit, transport->log.lastIndexOf(u"RETR %1"_s.arg(n), at)) << n;
    }
    // The connection is closed last, after QUIT has been answered.
    EXPECT_EQ(transport->log.last(), u"<close>"_s);
    // The message too big to download is never asked for.
    EXPECT_FALSE(transport->log.contains(u"RETR %1"_s.arg(samples().size() + 1)));

    // Every stored spelling of a returned address is blocked and marked, whatever the report's case.
    EXPECT_EQ(sorted(blockList()), sorted({u"ana@cliente.com.br"_s, u"full@example.org"_s, u"gone@example.com"_s,
                                           u"Gone@Example.com"_s, u"One@Example.com"_s, u"three@example.com"_s,
                                           u"later@example.net"_s, u"spam@cliente.com.br"_s}));
    EXPECT_EQ(marks(), QStringList({u"1/gone@example.com/S/9"_s, u"2/gone@example.com/S/9"_s,
                                    u"3/full@example.org/S/9"_s, u"4/ana@cliente.com.br/S/8"_s,
                                    u"5/later@example.net/S/10"_s, u"6/Gone@Example.com/S/9"_s,
                                    u"7/One@Example.com/S/9"_s, u"8/three@example.com/S/9"_s,
                                    u"9/spam@cliente.com.br/S/10"_s}));
    QStringList blocked;
    for (const QString &line : log.lines()) {
        if (line.startsWith(u"Retorno: "_s) || line.startsWith(u"Descadastro: "_s) || line.startsWith(u"Queixa: "_s))
            blocked << line;
    }
    EXPECT_EQ(blocked, QStringList({u"Retorno: gone@example.com - 5.1.1"_s, u"Retorno: full@example.org - 5.2.2"_s,
                                    u"Retorno: one@example.com - 5.1.1"_s, u"Retorno: three@example.com - 5.1.2"_s,
                                    u"Descadastro: ana@cliente.com.br"_s, u"Queixa: spam@cliente.com.br"_s,
                                    u"Queixa: later@example.net"_s}));

    // Every message passed over is logged with its reason: the ignored samples, the report about an
    // address no contact has, and the huge message. Unsubscribe requests without proof cannot be
    // held without a UIDL, so they are passed over too, and the forged one is from no contact.
    QList<int> ignored;
    for (qsizetype i = 0; i < samples().size(); ++i) {
        if (samples()[i].kind == ReturnedMessage::Ignored || samples()[i].kind == ReturnedMessage::Held)
            ignored << int(i + 1);
    }
    // Adds the two messages that the sample kinds do not show: the report in order about an
    // unknown address and the oversized entry at the end. With 24 ignored and 4 held samples that
    // makes 30.
    ignored << numberOf("AboutNoContact") << int(samples().size() + 1);
    std::sort(ignored.begin(), ignored.end());
    EXPECT_EQ(ignoredNumbers(log.lines()), ignored) << log.lines().join(u'\n').toStdString();
    EXPECT_TRUE(log.lines().contains(u"Retorno %1 ignorado: nenhum contato tem o endereço nobody@example.com"_s.arg(
        numberOf("AboutNoContact"))));
    EXPECT_TRUE(log.lines().contains(u"Retorno %1 ignorado: aninhada em mais de 100 níveis"_s.arg(numberOf("NestedDeeper"))));

    // Counts the messages listed by the server, so the oversized one is included although it was
    // not downloaded.
    EXPECT_EQ(counts.messages, samples().size() + 1);
    // The four addresses are gone@, full@, one@ and three@. An address that was blocked before the
    // run, like full@, still counts.
    EXPECT_EQ(counts.bounced, 4);
    EXPECT_EQ(counts.unsubscribed, 1);
    EXPECT_EQ(counts.complaints, 2);
    EXPECT_EQ(counts.ignored, ignored.size());
    EXPECT_EQ(counts.deleted, handled.size());
    EXPECT_EQ(dialogs.infos, QStringList({u"Retornos lidos: 4 bloqueados, 1 descadastro, 2 queixas, %1 ignorados"_s.arg(
                                 ignored.size())}));
    // The bar has to reach its maximum although some messages were passed over without a download.
    EXPECT_EQ(bar.maximum(), samples().size() + 1);
    EXPECT_EQ(bar.position(), samples().size() + 1);
    EXPECT_TRUE(status.history.contains(u"...Lendo retornos"_s));
    EXPECT_EQ(status.text(), u"...Retornos lidos"_s);
}

// Same mailbox and same outcome as before, but the server accepts commands in advance. What must
// not change is that no DELE goes out before the commit that covers it.
TEST_F(ReturnRunTest, WithPipeliningTheRetrsGoAheadAndAGroupsDelesFollowItsCommitAlone)
{
    QList<int> handled;
    for (const char *name : kHandled)
        handled << numberOf(name);
    std::sort(handled.begin(), handled.end());
    // At least one group has to be committed with messages still to come after it; otherwise the
    // pause between a commit and the next RETR would not be exercised.
    ASSERT_GT(samples().size(), campaign::kReturnsCommitGroup + 1);
    campaign::ReturnRunContext c = context(mailbox(handled, true, true));
    qsizetype retrsAhead = 0;
    QStringList aheadOfAReply; // any other command while a reply is unread, but a DELE behind its group's first
    // The last command sent, needed to tell a DELE that follows another DELE from the first one of
    // a group.
    QByteArray previous;
    // Sorts commands by what may go ahead. A RETR may be sent while replies are pending, and so
    // may a DELE directly behind another DELE. The first DELE of a group may not, nor may QUIT or
    // the login commands, so these are collected as errors.
    transport->onCommand = [&](const QByteArray &line) {
        const bool ahead = transport->unreadReplies() > 0;
        if (line.startsWith("RETR "))
            retrsAhead += ahead;
        else if (ahead && !(line.startsWith("DELE ") && previous.startsWith("DELE ")))
            aheadOfAReply << QString::fromUtf8(line);
        previous = line;
    };
    c.commit = [this](store::Database &d) {
        d.commitRetaining();
        transport->log << u"<commit>"_s;
    };
    const campaign::ReturnCounts counts = runShown(c, campaign::readReturns);

    // The strict order of the script holds every RETR after the one that commits a group back until
    // the group's DELEs are out.
    EXPECT_TRUE(transport->scriptDone()) << transport->log.join(u" | "_s).toStdString();
    // More than half of the messages must have been requested early; a run that quietly fell back
    // to one command at a time would pass the other checks.
    EXPECT_GT(retrsAhead, samples().size() / 2);
    EXPECT_EQ(aheadOfAReply, QStringList());
    for (const int n : handled) {
        const qsizetype at = transport->log.indexOf(u"DELE %1"_s.arg(n));
        // The nearest commit before the DELE must be later than the RETR of that message, as in
        // the run without pipelining.
        EXPECT_GT(transport->log.lastIndexOf(u"<commit>"_s, at), transport->log.lastIndexOf(u"RETR %1"_s.arg(n), at)) << n;
    }
    EXPECT_EQ(counts.deleted, handled.size());
    EXPECT_EQ(counts.bounced, 4);
    EXPECT_EQ(counts.unsubscribed, 1);
    EXPECT_EQ(counts.complaints, 2);
}

// A failed commit has to reach the caller as an error, and the server must be left with all its
// messages, because they are the only remaining record of the returns.
TEST_F(ReturnRunTest, WhenTheCommitFailsNothingIsDeletedOrKept)
{
    // The script has no DELE at all. It is not checked for completeness, since the run breaks off
    // at its first commit with messages still to serve.
    campaign::ReturnRunContext c = context(mailbox({}));
    c.commit = [](store::Database &) { throw store::DbError(u"lock conflict on no wait transaction"_s); };
    EXPECT_THROW(runShown(c, campaign::readReturns), store::DbError);

    EXPECT_TRUE(commandsOf(transport->log, u"DELE"_s).isEmpty());
    // Even after the error the session is ended in an orderly way, with QUIT and a closed
    // connection, and no summary is shown.
    EXPECT_TRUE(transport->log.contains(u"QUIT"_s));
    EXPECT_FALSE(transport->isOpen());
    EXPECT_TRUE(dialogs.infos.isEmpty());
    // Nothing of the run reached the database for others to see.
    EXPECT_EQ(blockList(), QStringList({u"full@example.org"_s}));
}

// A POP3 server removes messages only when QUIT succeeds. If it refuses, the deletions cannot be
// relied on, so the run reports an error and shows no summary, although the blocks are already
// stored.
TEST_F(ReturnRunTest, AFailedQuitIsAnErrorAfterTheBlocksWereCommitted)
{
    QList<int> handled;
    for (const char *name : kHandled)
        handled << numberOf(name);
    std::sort(handled.begin(), handled.end());
    // Passing false leaves QUIT out of the script, so that the refusing reply can be added as its
    // last exchange.
    QList<Exchange> script = mailbox(handled, false);
    script << Exchange{"QUIT", {"-ERR some deleted messages not removed"}};
    campaign::ReturnRunContext c = context(script);
    EXPECT_THROW(runShown(c, campaign::readReturns), mailer::Pop3ReplyError);
    EXPECT_TRUE(dialogs.infos.isEmpty());
    // The messages stay and are read again next time; blocking twice changes nothing.
    EXPECT_EQ(blockList().size(), 8);
}

namespace {

// The login exchange for short scripts. CAPA lists neither PIPELINING nor UIDL, so commands go out
// one at a time.
const QList<Exchange> kLogIn{{"CAPA", {"+OK", "USER", "."}},
                             {"USER vendas@torvel-exemplo.com.br", {"+OK"}},
                             {"PASS pop-secret", {"+OK"}}};

// LIST's reply for messages of these sizes.
Exchange listOf(const QList<qsizetype> &sizes)
{
    // The sizes are only what the server claims; they need not fit the message served, which the
    // endless message below makes use of.
    QList<QByteArray> reply{"+OK"};
    for (qsizetype i = 0; i < sizes.size(); ++i)
        reply << QByteArray::number(i + 1) + ' ' + QByteArray::number(sizes[i]);
    reply << ".";
    return {"LIST", reply};
}

const QByteArray &sampleNamed(const char *name)
{
    // numberOf() counts from 1 and the list from 0, hence the subtraction.
    return samples()[numberOf(name) - 1].message;
}

} // namespace

// A server that sends a message without end (it claimed a small size): the reading stops at the
// cap and the session ends; the blocks found before it are committed, and a new session reads the
// messages behind it and deletes the handled ones.
TEST_F(ReturnRunTest, AMessageThatNeverEndsEndsTheSessionAndANewOneReadsTheRest)
{
    QList<QByteArray> endless{"+OK"};
    // 160 of these lines make exactly 10 MB, so the 170 sent below go past the cap while the reply
    // is still running.
    const QByteArray line(64 * 1024, 'x');
    for (int i = 0; i < 170; ++i) // 11 MB and no final dot
        endless << line;
    QList<Exchange> script = kLogIn;
    // First session. Message 2 is listed with 500 octets, so its size gives no cause to skip it,
    // and its reply never reaches a final dot. There is no QUIT, because the rest of that reply
    // would stand before any answer.
    script << listOf({2000, 500, 500}) << Exchange{"RETR 1", retrReply(sampleNamed("UserUnknown511"))}
           << Exchange{"RETR 2", endless};
    // Second session. Message 1 was committed but not deleted when the first session broke off, so
    // only its DELE is sent. Message 2 is not asked for again and message 3 is read as usual.
    script << kLogIn << listOf({2000, 500, 500})
           << Exchange{"RETR 3", retrReply(sampleNamed("UnsubscribeWithToken"))} << Exchange{"DELE 1", {"+OK"}}
           << Exchange{"DELE 3", {"+OK"}} << Exchange{"QUIT", {"+OK bye"}};
    campaign::ReturnRunContext c = context(script);
    int commits = 0;
    c.commit = [&](store::Database &d) {
        d.commitRetaining();
        // blockList() uses a connection of its own, so this proves that the address from message 1
        // is stored before the second session starts.
        if (++commits == 1) { // the first session's blocks
            EXPECT_EQ(sorted(blockList()), sorted({u"full@example.org"_s, u"gone@example.com"_s, u"Gone@Example.com"_s}));
        }
    };
    const campaign::ReturnCounts counts = runShown(c, campaign::readReturns);

    EXPECT_TRUE(transport->scriptDone()) << transport->log.join(u" | "_s).toStdString();
    EXPECT_EQ(transport->log.count(u"<connect pop.provider.test:110>"_s), 2);
    // One request only: asking again for the endless message would end the second session in the
    // same way.
    EXPECT_EQ(transport->log.count(u"RETR 2"_s), 1);
    EXPECT_TRUE(log.lines().contains(
        u"Retorno 2 ignorado: passou de 10 MB durante a leitura; a sessão foi encerrada e aberta de novo"_s))
        << log.lines().join(u'\n').toStdString();
    EXPECT_EQ(sorted(blockList()), sorted({u"ana@cliente.com.br"_s, u"full@example.org"_s, u"gone@example.com"_s,
                                           u"Gone@Example.com"_s}));
    EXPECT_EQ(counts.bounced, 1);
    EXPECT_EQ(counts.unsubscribed, 1);
    EXPECT_EQ(counts.ignored, 1);
    // Messages 1 and 3, read in different sessions and both deleted in the second.
    EXPECT_EQ(counts.deleted, 2);
    EXPECT_EQ(dialogs.infos, QStringList({u"Retornos lidos: 1 bloqueado, 1 descadastro, 1 ignorado"_s}));
}

// "Parar" while a message is on its way: that message is still read, then the blocks found so far
// are committed and only their messages deleted.
TEST_F(ReturnRunTest, AStopEndsTheReadingAfterTheCurrentMessage)
{
    QList<Exchange> script = kLogIn;
    // Message 2 is an automatic reply, which blocks nothing and is not deleted. That leaves DELE 1
    // as the only deletion, followed by an orderly QUIT.
    script << listOf({2000, 500, 2000, 500}) << Exchange{"RETR 1", retrReply(sampleNamed("UserUnknown511"))}
           << Exchange{"RETR 2", retrReply(sampleNamed("AutoReply"))} << Exchange{"DELE 1", {"+OK"}}
           << Exchange{"QUIT", {"+OK bye"}};
    campaign::ReturnRunContext c = context(script);
    std::stop_source stop;
    events.setStopToken(stop.get_token());
    // Requests the stop at the moment RETR 2 is sent, when its reply is still to come. Reading
    // must finish that reply, or the session would be out of step for DELE and QUIT.
    transport->onCommand = [&stop](const QByteArray &line) {
        if (line == "RETR 2")
            stop.request_stop();
    };
    const campaign::ReturnCounts counts = runShown(c, campaign::readReturns);

    EXPECT_TRUE(transport->scriptDone()) << transport->log.join(u" | "_s).toStdString();
    EXPECT_FALSE(transport->log.contains(u"RETR 3"_s));
    EXPECT_EQ(sorted(blockList()), sorted({u"full@example.org"_s, u"gone@example.com"_s, u"Gone@Example.com"_s}));
    EXPECT_EQ(counts.deleted, 1);
    // The bar stays at the two messages read and does not jump to the four that were listed.
    EXPECT_EQ(bar.position(), 2);
    EXPECT_TRUE(log.lines().contains(u"Leitura de retornos interrompida pelo operador"_s));
    EXPECT_EQ(status.text(), u"...Retornos lidos - Interrompido pelo operador"_s);
    // Messages 3 and 4 were not looked at, so they count neither as ignored nor as anything else.
    EXPECT_EQ(dialogs.infos, QStringList({u"Retornos lidos: 1 bloqueado, 0 descadastros, 0 ignorados"_s}));
}

// A mailbox of many tiny messages: the window is brought up to date every 50 ms or so, not for
// every message, and the progress line follows the count.
TEST_F(ReturnRunTest, ManyTinyMessagesAreShownNowAndThenNotOneByOne)
{
    // Large enough that updating the window for each message would show clearly in the counters
    // checked below.
    constexpr int kMessages = 2000;
    const QByteArray tiny = "Subject: oi\n\nx\n";
    QList<Exchange> script = kLogIn;
    script << listOf(QList<qsizetype>(kMessages, tiny.size() + 2));
    for (int i = 1; i <= kMessages; ++i)
        script << Exchange{"RETR " + QByteArray::number(i), retrReply(tiny)};
    script << Exchange{"QUIT", {"+OK bye"}};
    QStringList progress;
    // Records the progress texts. An empty text is left out, so that clearing the line at the end
    // does not hide the last count.
    struct Pump : CountingEventPump {
        // A local struct cannot use the variables of the function around it, so the list is handed
        // in as a pointer after construction.
        QStringList *lines = nullptr;
        void showProgress(const QString &text) override
        {
            if (!text.isEmpty())
                *lines << text;
        }
    } pump;
    pump.lines = &progress;
    // No pass falls due during the reading however long it takes here: what is shown is what the
    // reading shows by itself.
    pump.setEventInterval(std::chrono::hours(1));
    campaign::ReturnRunContext c = context(script, &pump);
    const campaign::ReturnCounts counts = runShown(c, campaign::readReturns);

    EXPECT_TRUE(transport->scriptDone());
    EXPECT_EQ(counts.messages, kMessages);
    EXPECT_EQ(bar.position(), kMessages);
    // With an interval of one hour no pass is due during the reading, so at most a single one is
    // allowed, however slow the machine.
    EXPECT_LE(pump.eventPasses, 1);
    EXPECT_LT(status.history.size(), 10);
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_EQ(progress.first(), u"Retornos: 0 de %1"_s.arg(kMessages));
    // arg() replaces both occurrences of %1, giving "Retornos: 2000 de 2000". Only the start is
    // compared, because more text may follow the count.
    EXPECT_TRUE(progress.last().startsWith(u"Retornos: %1 de %1"_s.arg(kMessages))) << progress.last().toStdString();
}

namespace {

// A POP3 peer serving a folder of messages by UIDL, deleting at a successful QUIT as real servers do.
class MailboxPeer {
public:
    MailboxPeer() { QDir(m_dir.path()).mkpath(u"box"_s); }
    ~MailboxPeer()
    {
        // The server process is stopped and waited for before the members are destroyed, so
        // nothing is still using the folder when it is removed.
        m_server.kill();
        m_server.waitForFinished();
    }
    // The file name serves as the UIDL and decides the place in the mailbox: the tests expect
    // a0002 as message 3. Names with numbers are therefore padded with zeros.
    void put(const QString &name, const QByteArray &message)
    {
        QFile f(m_dir.filePath(u"box/"_s + name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(message);
    }
    void start(const QStringList &extra = {})
    {
        // Extra arguments change how the server behaves, such as --no-uidl, or --lie with the name
        // of a message whose listed size is false.
        m_server.start(u"/usr/bin/python3"_s, QStringList{QStringLiteral(AVISORA_PEERS_DIR "/pop3_server.py"),
                                                          u"--files"_s, m_dir.filePath(u"box"_s)} + extra);
        ASSERT_TRUE(m_server.waitForReadyRead(20000));
        // The server's first output line carries the port it listens on, starting at the sixth
        // character. Until start() has read it, port stays 0.
        port = quint16(QString::fromLatin1(m_server.readLine()).trimmed().mid(5).toUInt());
    }
    // The UIDLs retrieved since the last call.
    QStringList retrieved()
    {
        // Each served RETR is one line in this file. If the file does not exist, nothing was
        // retrieved and the list is empty.
        QFile f(m_dir.filePath(u"retr.log"_s));
        QStringList out;
        if (f.open(QIODevice::ReadOnly))
            out = QString::fromLatin1(f.readAll()).split(u'\n', Qt::SkipEmptyParts);
        // Removing the file is what makes the next call return only newer entries. A test that
        // skips a call gets the entries of several readings together.
        f.remove();
        return out;
    }
    // How many RETRs the server has served so far.
    qsizetype retrievedSoFar() const
    {
        // Unlike retrieved(), this leaves the file in place, so it can be called again and again
        // while a reader is at work.
        QFile f(m_dir.filePath(u"retr.log"_s));
        return f.open(QIODevice::ReadOnly) ? f.readAll().count('\n') : 0;
    }
    quint16 port = 0;

private:
    // Declared before the process, so it is destroyed after it: members go in reverse order.
    QTemporaryDir m_dir;
    QProcess m_server;
};

// Wraps the real transport; once `killed` is set, nothing more reaches the server, as when the
// process dies.
class Killable : public mailer::LineTransport {
public:
    // Holds a reference to the flag, not a copy, so a test can set it in the middle of a run and
    // the next read or write already fails.
    Killable(std::unique_ptr<mailer::LineTransport> t, const bool &killed) : m_t(std::move(t)), m_killed(killed) {}
    void connectToHost(const QString &h, quint16 p, mailer::milliseconds t) override { m_t->connectToHost(h, p, t); }
    void writeLine(const QByteArray &l, mailer::milliseconds t) override
    {
        check();
        m_t->writeLine(l, t);
    }
    void write(const QByteArray &b, mailer::milliseconds t) override
    {
        check();
        m_t->write(b, t);
    }
    QByteArray readLine(const QDeadlineTimer &d, qsizetype max = mailer::kMaxReplyLineBytes) override
    {
        check();
        return m_t->readLine(d, max);
    }
    void startTls(mailer::milliseconds t) override { m_t->startTls(t); }
    bool isOpen() const override { return m_t->isOpen(); }
    // Not guarded by the flag, because check() itself has to be able to close the connection.
    void close() override { m_t->close(); }

private:
    void check()
    {
        // Closes the connection without a QUIT before throwing, so the server sees a broken
        // session and deletes nothing. Later attempts by the run to say QUIT fail here in the same
        // way.
        if (m_killed) {
            m_t->close();
            throw mailer::NetworkError(u"processo morto"_s);
        }
    }
    std::unique_ptr<mailer::LineTransport> m_t;
    // Must outlive the transport; it is a member of the fixture.
    const bool &m_killed;
};

// Adds a live server to the fixture, with its contacts and key file. A test may call read()
// several times against the same mailbox and database, which is how it sees what one reading
// leaves for the next.
struct ReturnPeerTest : ReturnRunTest {
    MailboxPeer peer;
    bool killed = false;

    // Reads the peer's mailbox, or another peer's on `port`.
    campaign::ReturnCounts read(quint16 port = 0)
    {
        // The log and dialog texts of an earlier reading are dropped, so assertions speak of the
        // latest one only. The database is left alone, because what it remembers is the point of a
        // second reading.
        log.clear();
        dialogs.infos.clear();
        dialogs.questions.clear();
        campaign::ReturnRunContext c{db, status, bar, log, dialogs, events,
                                     {u"127.0.0.1"_s, port ? port : peer.port, u"vendas@torvel-exemplo.com.br"_s,
                                      u"pop-secret"_s},
                                     kUnsubscribe, keyDir.filePath(campaign::ReturnKey::fileName())};
        // Every session gets a new connection, but all of them watch the same flag, so a killed
        // run cannot carry on by connecting again.
        c.makeTransport = [this](const mailer::TlsSettings &tls) {
            return std::make_unique<Killable>(std::make_unique<mailer::TcpTransport>(tls), killed);
        };
        c.pop3Timeout = std::chrono::seconds(20);
        // With no hook set, the context keeps its own commit, and the reading stores its work in
        // the ordinary way.
        if (commit)
            c.commit = commit;
        return runShown(c, campaign::readReturns);
    }
    std::function<void(store::Database &)> commit;

    QStringList seenRows()
    {
        return rows(u"select RESULTADO, count(*) from CMP_RETORNOS_VISTOS group by RESULTADO order by 1"_s);
    }
};

// A permanent failure for the address, quoting our message to that same address. It therefore
// counts if the key is in the ring, and is remembered as K if it is not.
QByteArray bounceTo(const QString &address, const campaign::ReturnKey &key = kKey)
{
    return report(recipient("rfc822; " + address.toLatin1(), "failed", "5.1.1"), ourId({address}, 1, key));
}

QStringList linesStarting(const QStringList &lines, const QString &prefix)
{
    QStringList out;
    for (const QString &l : lines)
        if (l.startsWith(prefix))
            out << l;
    return out;
}

} // namespace

// A thousand unsubscribe requests with forged From lines block nobody: a request counts for the
// address its token names, or for the sender of a reply quoting our message to that sender. One
// from a contact without proof is held for the operator, anything else is logged and left; all
// are remembered by UIDL, so the next reading neither reads nor logs them again.
TEST_F(ReturnPeerTest, ForgedUnsubscribesBlockNobodyAndAreRememberedByUidl)
{
    // Three of the thousand senders are contacts, one of them stored with a capital letter. Only
    // these three can be held; the other 997 senders have no contact to block.
    temp.exec({u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('20', 'victim1@cliente.test')"_s,
               u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('21', 'Victim2@cliente.test')"_s,
               u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('22', 'victim3@cliente.test')"_s});
    // Names run from a0000 to a0999, so victim number i is message i + 1. The two requests with
    // proof sort behind them as messages 1001 and 1002.
    for (int i = 0; i < 1000; ++i)
        peer.put(u"a%1"_s.arg(i, 4, 10, QChar(u'0')),
                 plainMessage("victim" + QByteArray::number(i) + "@cliente.test", kUnsubscribe.toLatin1(), "unsubscribe"));
    peer.put(u"b-token"_s, plainMessage("mallory@attacker.example", kUnsubscribe.toLatin1(),
                                        tokenSubject(u"ana@cliente.com.br"_s)));
    peer.put(u"c-reply"_s, plainMessage("later@example.net", "vendas@torvel-exemplo.com.br", "unsubscribe",
                                        "In-Reply-To: " + ourId({u"later@example.net"_s}) + "\n"));
    peer.start();

    // Answers the question about clearing the mailbox with no, so the ignored messages are still
    // there for the next reading.
    dialogs.confirmations = {false};
    campaign::ReturnCounts counts = read();
    EXPECT_EQ(peer.retrieved().size(), 1002);
    EXPECT_EQ(sorted(blockList()), sorted({u"ana@cliente.com.br"_s, u"full@example.org"_s, u"later@example.net"_s}));
    EXPECT_EQ(counts.unsubscribed, 2);
    EXPECT_EQ(counts.held, 3);
    EXPECT_EQ(counts.ignored, 997);
    EXPECT_EQ(counts.deleted, 2);
    // Message 3 is a0002, from victim2. The match with the contact Victim2 ignores case, and the
    // line shows the address as the sender wrote it.
    EXPECT_TRUE(log.lines().contains(u"Retorno 3: descadastro a confirmar de victim2@cliente.test"_s));
    EXPECT_TRUE(log.lines().contains(u"Retorno 6 ignorado: pedido de descadastro sem token válido de "
                                     "victim5@cliente.test, endereço que nenhum contato tem"_s));
    EXPECT_EQ(dialogs.infos, QStringList{u"Retornos lidos: 0 bloqueados, 2 descadastros, 997 ignorados, "
                                         "3 descadastros a confirmar"_s});
    EXPECT_EQ(dialogs.questions, QStringList{u"A caixa postal guarda 997 retornos ignorados ou grandes demais, que não "
                                             "serão lidos de novo. Apagá-los da caixa postal?"_s});
    const QList<campaign::PendingUnsubscribe> pending = campaign::pendingUnsubscribes(db);
    QStringList held;
    for (const campaign::PendingUnsubscribe &p : pending)
        held << p.address;
    EXPECT_EQ(sorted(held), QStringList({u"victim1@cliente.test"_s, u"victim2@cliente.test"_s, u"victim3@cliente.test"_s}));
    // Held requests change nothing on the contacts: the block flag and the reason are still empty.
    // The filter ignores case so that Victim2 is included.
    EXPECT_EQ(marks().filter(u"victim"_s, Qt::CaseInsensitive),
              QStringList({u"20/victim1@cliente.test//"_s, u"21/Victim2@cliente.test//"_s, u"22/victim3@cliente.test//"_s}));
    // Only the two proven requests are kept as returns, each with campaign 1, which was read from
    // the token or from the quoted Message-ID.
    const QString keptSql = u"select TIPO, EMAIL, CAMPANHA from CMP_ENVIOS_RETORNOS order by EMAIL"_s;
    EXPECT_EQ(rows(keptSql), QStringList({u"D/ana@cliente.com.br/1"_s, u"D/later@example.net/1"_s}));

    // The next reading reads nothing again and logs one line for what it passed over.
    dialogs.confirmations = {false};
    counts = read();
    EXPECT_TRUE(peer.retrieved().isEmpty());
    // 997 ignored and 3 held make 1000. The two handled messages were deleted at the end of the
    // first reading and are no longer listed.
    EXPECT_EQ(counts.skipped, 1000);
    EXPECT_EQ(counts.held, 3);
    EXPECT_EQ(counts.ignored, 0);
    EXPECT_EQ(linesStarting(log.lines(), u"Retorno"_s), QStringList());
    EXPECT_EQ(log.lines(), QStringList{u"1000 retornos vistos em leituras anteriores não foram lidos de novo: 0 já "
                                       "tratados (apagados agora), 0 grandes demais, 997 ignorados, 3 descadastros a "
                                       "confirmar, 0 outras mensagens"_s});

    // The operator applies one request and dismisses another: the applied one is deleted at the next
    // reading without being applied again; the mailbox is then cleared of the ignored ones on request.
    QList<campaign::PendingUnsubscribe> apply, dismiss;
    // One request is applied, one dismissed, and the one from victim3 is left undecided, so the
    // next reading meets all three states.
    for (const campaign::PendingUnsubscribe &p : pending) {
        if (p.address == u"victim1@cliente.test"_s)
            apply << p;
        if (p.address == u"victim2@cliente.test"_s)
            dismiss << p;
    }
    campaign::applyPendingUnsubscribes(db, apply);
    campaign::dismissPendingUnsubscribes(db, dismiss);
    EXPECT_EQ(campaign::pendingUnsubscribes(db).size(), 1);
    EXPECT_TRUE(blockList().contains(u"victim1@cliente.test"_s));
    EXPECT_TRUE(marks().contains(u"20/victim1@cliente.test/S/8"_s));
    // The applied request is now kept as well, but its campaign is empty, because nothing in an
    // unproven request names one.
    EXPECT_EQ(rows(keptSql),
              QStringList({u"D/ana@cliente.com.br/1"_s, u"D/later@example.net/1"_s, u"D/victim1@cliente.test/"_s}));

    dialogs.confirmations = {true};
    counts = read();
    EXPECT_TRUE(peer.retrieved().isEmpty());
    EXPECT_EQ(counts.unsubscribed, 0);
    EXPECT_EQ(counts.held, 1);
    // One deletion is the request already applied; the 998 are the 997 ignored messages and the
    // dismissed request, which now counts as ignored too.
    EXPECT_EQ(counts.deleted, 1 + 998);
    EXPECT_TRUE(dialogs.questions.value(0).startsWith(u"A caixa postal guarda 998 retornos"_s));

    // Only the undecided request is left. The rows of the deleted messages are gone as well, so
    // the table follows what the mailbox still holds.
    counts = read();
    EXPECT_EQ(counts.messages, 1);
    EXPECT_EQ(counts.held, 1);
    EXPECT_EQ(seenRows(), QStringList{u"P/1"_s});
}

// "Re: Oferta de Verão - descadastrar" answering our message to its sender is applied and deleted;
// one answering our message to another address is held with its subject and the start of its text,
// which leave the table once the operator has decided. A base made before those columns gets them
// from its next connection.
TEST_F(ReturnPeerTest, AReplyAskingToUnsubscribeIsAppliedOrHeldWithWhatItSays)
{
    // Puts the table back to its form without the two columns and removes the record of step 19,
    // so that the step is seen as still to be done.
    temp.exec({u"alter table CMP_RETORNOS_VISTOS drop ASSUNTO, drop TRECHO"_s,
               u"delete from CMP_ESQUEMA where PASSO = 19"_s});
    ASSERT_TRUE(store::applySchemaSteps(temp.params(), store::SchemaScope::AtConnection).complete());
    peer.put(u"a-reply"_s, plainMessage("Ana <ana@cliente.com.br>", "vendas@torvel-exemplo.com.br",
                                        "=?UTF-8?Q?Re:_Oferta_de_Ver=C3=A3o_-_descadastrar?=",
                                        "In-Reply-To: " + ourId({u"ana@cliente.com.br"_s}, 5) + "\n"));
    peer.put(u"b-forwarded"_s, plainMessage("later@example.net", "vendas@torvel-exemplo.com.br",
                                            "Re: Oferta - descadastrar",
                                            "References: " + ourId({u"boss@torvel-exemplo.com.br"_s}, 5) + "\n"));
    peer.start();

    campaign::ReturnCounts counts = read();
    EXPECT_EQ(counts.unsubscribed, 1);
    EXPECT_EQ(counts.held, 1);
    EXPECT_EQ(counts.deleted, 1);
    EXPECT_EQ(blockList(), QStringList({u"ana@cliente.com.br"_s, u"full@example.org"_s}));
    // Campaign 5 comes from the Message-ID quoted in the applied reply.
    EXPECT_EQ(rows(u"select TIPO, EMAIL, CAMPANHA from CMP_ENVIOS_RETORNOS"_s), QStringList{u"D/ana@cliente.com.br/5"_s});
    EXPECT_TRUE(log.lines().contains(u"Retorno 2: descadastro a confirmar de later@example.net"_s));
    const QList<campaign::PendingUnsubscribe> pending = campaign::pendingUnsubscribes(db);
    ASSERT_EQ(pending.size(), 1);
    EXPECT_EQ(pending[0].address, u"later@example.net"_s);
    EXPECT_EQ(pending[0].subject, u"Re: Oferta - descadastrar"_s);
    EXPECT_EQ(pending[0].excerpt, u"Por favor."_s);

    // Deciding on the request clears its subject and text while the row itself stays, now marked
    // I, so the message is not read again.
    campaign::dismissPendingUnsubscribes(db, pending);
    EXPECT_EQ(rows(u"select RESULTADO, ASSUNTO, TRECHO from CMP_RETORNOS_VISTOS order by UIDL"_s),
              QStringList({u"T//"_s, u"I//"_s}));
}

namespace {

// Runs the same test with and without UIDLs. Without them the server's messages cannot be
// recognised from one reading to the next, so a second reading must not rely on that to avoid
// double rows.
struct ReturnRowsTest : ReturnPeerTest, ::testing::WithParamInterface<bool> {
    // The kept returns: type, address, link, campaign, status, diagnostic and UIDL.
    QStringList returnRows()
    {
        return rows(u"select TIPO, EMAIL, ID_EXECUCAO, ID_ENVIO, CAMPANHA, STATUS_ESTENDIDO, DIAGNOSTICO, UIDL "
                    "from CMP_ENVIOS_RETORNOS order by TIPO, EMAIL"_s);
    }
};

// The ledger rows hold the Message-ID without its angle brackets, while ourId() returns it with
// them. Left in, they would keep the return from finding its row. Expects at least the two
// brackets.
QByteArray withoutBrackets(const QByteArray &id)
{
    return id.mid(1, id.size() - 2);
}

} // namespace

// A bounce and a complaint are kept linked to the ledger row of the message they quote; a bounce of a
// message the ledger lacks is kept unlinked with the campaign its tag names; a vouched delay is kept
// and blocks nothing; a complaint without our tag blocks and keeps nothing. Reading the same messages
// again, with UIDLs or without, adds no row.
TEST_P(ReturnRowsTest, EachReturnIsKeptOnceLinkedToItsMessage)
{
    const bool uidl = GetParam();
    // The execution with ID 5 is what the ledger rows below refer to, and it must turn up again in
    // the linked returns.
    temp.exec({u"insert into CMP_ENVIO_EXECUCOES (ID, CAMPANHA, INICIO) values (5, 1, current_timestamp)"_s});
    if (!uidl) { // a base made before the table: the steps at connection make it
        // The table, its generator and the record of step 10 all go, so that the schema step runs
        // again from the start and does not meet leftovers.
        temp.exec({u"drop table CMP_ENVIOS_RETORNOS"_s, u"drop generator GEN_CMP_ENVIOS_RETORNOS"_s,
                   u"delete from CMP_ESQUEMA where PASSO = 10"_s});
        ASSERT_TRUE(store::applySchemaSteps(temp.params(), store::SchemaScope::AtConnection).complete());
    }
    for (const auto &[id, address] : {std::pair{70, u"gone@example.com"_s}, std::pair{71, u"later@example.net"_s}}) {
        db.ensureConnection();
        db.execute(u"insert into CMP_ENVIOS (ID, ID_EXECUCAO, CAMPANHA, EMAIL, RESULTADO, MESSAGE_ID) "
                   "values (?, 5, 1, ?, 'A', ?)"_s,
                   {id, address.toUtf8(), withoutBrackets(ourId({address}))});
    }
    // Committed so that the rows are visible to every connection before the reading starts.
    db.commitRetaining();
    const QList<std::pair<QString, QByteArray>> messages{
        {u"1-bounce"_s, bounceTo(u"gone@example.com"_s)},
        {u"2-complaint"_s,
         feedbackReport("abuse", "<later@example.net>", "later@example.net", ourId({u"later@example.net"_s}))},
        {u"3-not-in-ledger"_s,
         report(recipient("rfc822; three@example.com", "failed", "5.1.2", "smtp; 550 5.1.2 no such domain"),
                ourId({u"three@example.com"_s}, 3))},
        {u"4-delay"_s, report(recipient("rfc822; One@Example.com", "delayed", "4.4.1", "smtp; 451 4.4.1 try later"),
                              ourId({u"one@example.com"_s}))},
        {u"5-forged-complaint"_s, feedbackReport("abuse", "<ana@cliente.com.br>", "ana@cliente.com.br",
                                                ourId({u"attacker@attacker.example"_s}))},
    };
    for (const auto &[name, message] : messages)
        peer.put(name, message);
    peer.start(uidl ? QStringList() : QStringList{u"--no-uidl"_s});

    // The UIDL column is empty when the server gives none; everything else in the rows must be the
    // same.
    const auto expected = [uidl](const char *name) { return uidl ? QString::fromLatin1(name) : QString(); };
    // Rows are sorted by type: A for the delay, B for bounces, Q for the complaint. The linked
    // ones show 5/70 and 5/71. The bounce without a ledger row has both ids empty but still has
    // campaign 3 from its tag.
    const QStringList kept{
        u"A/One@Example.com///1/4.4.1/smtp; 451 4.4.1 try later/"_s + expected("4-delay"),
        u"B/gone@example.com/5/70/1/5.1.1/smtp; 550 5.1.1 User unknown/"_s + expected("1-bounce"),
        u"B/three@example.com///3/5.1.2/smtp; 550 5.1.2 no such domain/"_s + expected("3-not-in-ledger"),
        u"Q/later@example.net/5/71/1//Feedback-Type: abuse; User-Agent: FblGenerator/2.1/"_s + expected("2-complaint"),
    };
    dialogs.confirmations = {false};
    const campaign::ReturnCounts counts = read();
    EXPECT_EQ(returnRows(), kept) << log.lines().join(u'\n').toStdString();
    EXPECT_EQ(counts.bounced, 2);
    EXPECT_EQ(counts.complaints, 1);
    EXPECT_EQ(counts.ignored, 1);
    EXPECT_TRUE(log.lines().contains(u"Queixa: later@example.net"_s));
    EXPECT_EQ(marks().filter(u"later"_s) + marks().filter(u"ana"_s) + marks().filter(u"One"_s),
              QStringList({u"5/later@example.net/S/10"_s, u"4/ana@cliente.com.br//"_s, u"7/One@Example.com//"_s}));
    EXPECT_EQ(dialogs.infos, QStringList{u"Retornos lidos: 2 bloqueados, 0 descadastros, 1 queixa, 1 ignorado"_s});

    // The same messages served again, as by a server whose QUIT did not delete them.
    MailboxPeer again;
    for (const auto &[name, message] : messages)
        again.put(name, message);
    again.start(uidl ? QStringList() : QStringList{u"--no-uidl"_s});
    dialogs.confirmations = {false};
    read(again.port);
    // With UIDLs the names are recognised and nothing is downloaded. Without them all five
    // messages are fetched again, so the unchanged rows show that the return itself is compared,
    // not just the message.
    EXPECT_EQ(again.retrieved().size(), uidl ? 0 : messages.size());
    EXPECT_EQ(returnRows(), kept);
}

// Bool() gives false and true, so every test of the suite runs once for each kind of server.
INSTANTIATE_TEST_SUITE_P(WithAndWithoutUidl, ReturnRowsTest, ::testing::Bool());

// A message whose LIST size lies grows past the cap: the session is opened again and the messages
// behind it are read. The oversized one is remembered and not fetched again; the summary offers to
// delete it.
TEST_F(ReturnPeerTest, AMessageWhoseListSizeLiesIsRememberedAndTheRestIsRead)
{
    peer.put(u"1"_s, bounceTo(u"gone@example.com"_s));
    QByteArray huge = "From: x@example.com\nSubject: grande\n\n";
    const QByteArray line = QByteArray(1000, 'x') + '\n';
    // Stops just above 11 MB, clear of the 10 MB cap, so the reading breaks off inside the
    // message.
    while (huge.size() < 11 * 1024 * 1024)
        huge += line;
    peer.put(u"2"_s, huge);
    peer.put(u"3"_s, bounceTo(u"three@example.com"_s));
    // The server lists a false size for message 2. With the true one it would be passed over by
    // its size alone and the cap during reading would not be reached.
    peer.start({u"--lie"_s, u"2"_s});

    dialogs.confirmations = {false};
    campaign::ReturnCounts counts = read();
    // The peer lists PIPELINING, so 3 was asked for behind 2 in the session that 2 ended; the next
    // session reads it.
    EXPECT_EQ(peer.retrieved(), QStringList({u"RETR 1"_s, u"RETR 2"_s, u"RETR 3"_s, u"RETR 3"_s}));
    EXPECT_EQ(counts.bounced, 2);
    EXPECT_EQ(counts.ignored, 1);
    // Messages 1 and 3 are deleted. The oversized one stays, because the question about clearing
    // the mailbox was answered with no.
    EXPECT_EQ(counts.deleted, 2);
    EXPECT_TRUE(blockList().contains(u"three@example.com"_s));
    // G is the oversized message, T the two handled ones, whose rows remain until a later reading
    // finds them gone from the mailbox.
    EXPECT_EQ(seenRows(), QStringList({u"G/1"_s, u"T/2"_s}));

    dialogs.confirmations = {false};
    counts = read();
    EXPECT_TRUE(peer.retrieved().isEmpty());
    EXPECT_EQ(counts.messages, 1);
    EXPECT_EQ(counts.skipped, 1);
    EXPECT_TRUE(log.lines().value(0).contains(u"1 grandes demais"_s)) << log.lines().join(u'\n').toStdString();
    EXPECT_EQ(seenRows(), QStringList{u"G/1"_s}) << "the rows of messages gone from the mailbox are dropped";

    // Saying yes now deletes the oversized message by what is remembered of it, without fetching
    // it again.
    dialogs.confirmations = {true};
    counts = read();
    EXPECT_EQ(counts.deleted, 1);
    EXPECT_EQ(read().messages, 0);
    EXPECT_EQ(seenRows(), QStringList());
}

// A reading killed right after a group's commit keeps that work: the next reading only deletes the
// messages already handled and applies the rest, each once.
TEST_F(ReturnPeerTest, AKilledReadingKeepsWhatWasCommitted)
{
    // Has to exceed two commit groups, so that something is left to read after the run is cut off
    // at the second commit.
    constexpr int kMessages = 60;
    QStringList statements;
    for (int i = 0; i < kMessages; ++i) {
        const QString address = u"k%1@cliente.test"_s.arg(i);
        statements << u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('K%1', '%2')"_s.arg(i).arg(address);
        peer.put(u"m%1"_s.arg(i, 3, 10, QChar(u'0')), bounceTo(address));
    }
    temp.exec(statements);
    peer.start();

    int commits = 0;
    // The commit is real; only then does the connection go dead and the error rise. That is the
    // narrowest moment: the work is stored, but the DELEs of the second group have not been sent.
    commit = [&](store::Database &d) {
        d.commitRetaining();
        if (++commits == 2) {
            killed = true;
            throw common::Error(u"morto"_s);
        }
    };
    EXPECT_THROW(read(), common::Error);
    // The extra one is the message read after the second group, which sets off the commit. No
    // further RETR had gone out before it.
    EXPECT_EQ(peer.retrieved().size(), 2 * campaign::kReturnsCommitGroup + 1);
    EXPECT_EQ(seenRows(), QStringList{u"T/%1"_s.arg(2 * campaign::kReturnsCommitGroup)});
    EXPECT_EQ(blockList().size(), 1 + 2 * campaign::kReturnsCommitGroup);

    commit = {};
    killed = false;
    const campaign::ReturnCounts counts = read();
    EXPECT_EQ(peer.retrieved().size(), kMessages - 2 * campaign::kReturnsCommitGroup);
    EXPECT_EQ(counts.bounced, kMessages - 2 * campaign::kReturnsCommitGroup);
    EXPECT_EQ(linesStarting(log.lines(), u"Retorno: "_s).size(), kMessages - 2 * campaign::kReturnsCommitGroup);
    // All 60 are deleted here. The first group's DELEs had no effect in the cut-off session,
    // because a server removes messages only at a successful QUIT.
    EXPECT_EQ(counts.deleted, kMessages);
    EXPECT_EQ(blockList().size(), 1 + kMessages);
    EXPECT_EQ(read().messages, 0);
}

// The reading process is killed by the system part-way through: what it committed stays, and the
// next reading applies every other return, each exactly once.
TEST_F(ReturnPeerTest, AReadingKilledByTheSystemKeepsEachReturnExactlyOnce)
{
    // Enough messages that the reader is still busy when it is killed after about three groups.
    constexpr int kMessages = 300;
    QStringList statements;
    for (int i = 0; i < kMessages; ++i) {
        const QString address = u"k%1@cliente.test"_s.arg(i);
        statements << u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('K%1', '%2')"_s.arg(i).arg(address);
        peer.put(u"m%1"_s.arg(i, 3, 10, QChar(u'0')), bounceTo(address));
    }
    temp.exec(statements);
    peer.start();

    // A process of its own, so that the kill takes away the database connection and the socket at
    // once, with no cleanup by the reader.
    QProcess child;
    const QTemporaryDir locks;
    keepEngineLocksApart(child, locks);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.setStandardOutputFile(QProcess::nullDevice());
    child.start(QStringLiteral(AVISORA_BIN_DIR "/avisora_returns_child"),
                {temp.path(), QString::number(peer.port), keyDir.filePath(campaign::ReturnKey::fileName())});
    ASSERT_TRUE(child.waitForStarted(10000));
    QElapsedTimer waited;
    waited.start();
    // Polls until three groups have been served, but stops waiting after 60 seconds or if the
    // child ends by itself, so a broken child cannot hang the test.
    while (peer.retrievedSoFar() < 3 * campaign::kReturnsCommitGroup && waited.elapsed() < 60000
           && child.state() == QProcess::Running)
        QThread::msleep(5);
    ::kill(pid_t(child.processId()), SIGKILL);
    ASSERT_TRUE(child.waitForFinished(10000));
    // A RETR the killed reader had sent may still reach the peer's log: it settles before it is cleared.
    for (qsizetype seen = -1, stable = 0; stable < 3 && waited.elapsed() < 70000; QThread::msleep(100)) {
        const qsizetype now = peer.retrievedSoFar();
        stable = now == seen ? stable + 1 : 0;
        seen = now;
    }
    // The result is dropped; the call is made to empty the log, so that the next count covers the
    // second reading alone.
    peer.retrieved();

    const int kept = rows(u"select count(*) from CMP_RETORNOS_VISTOS where RESULTADO = 'T'"_s).value(0).toInt();
    // The last of three groups' worth of messages can only be requested after the second group is
    // committed, so at least two groups must be stored.
    EXPECT_GE(kept, 2 * campaign::kReturnsCommitGroup);
    ASSERT_LT(kept, kMessages) << "killed before the end";
    // The remembered messages and the blocked addresses must agree exactly, since both belong to
    // the same commit. The 1 is the address blocked in SetUp().
    EXPECT_EQ(blockList().size(), 1 + kept);

    const campaign::ReturnCounts counts = read();
    // Only messages that were not committed are fetched again, while all 300 still have to be
    // deleted, because the killed session never reached QUIT.
    EXPECT_EQ(peer.retrieved().size(), kMessages - kept);
    EXPECT_EQ(counts.bounced, kMessages - kept);
    EXPECT_EQ(counts.deleted, kMessages);
    EXPECT_EQ(blockList().size(), 1 + kMessages);
    EXPECT_EQ(read().messages, 0);
}

// A return signed with a key this database lacks is logged with the key's id and remembered; once
// the key is in the ring it is read again and counts.
TEST_F(ReturnPeerTest, AReturnSignedWithAKeyNotInTheRingIsReadAgainOnceTheKeyIsAdded)
{
    // Its id is not in the database, as with a message signed by a workstation whose key has not
    // arrived here.
    const campaign::ReturnKey otherWorkstation(9, QByteArray(32, 'w'));
    peer.put(u"1"_s, bounceTo(u"gone@example.com"_s, otherWorkstation));
    peer.start();

    dialogs.confirmations = {false};
    read();
    EXPECT_EQ(log.lines().value(0), u"Retorno 1 ignorado: assinada com uma chave que não está nesta base (chave 9)"_s);
    // Remembered under its own mark and not as ignored, which is what allows it to be read again
    // later.
    EXPECT_EQ(seenRows(), QStringList{u"K/1"_s});
    read();
    // retrieved() is called once for both readings, so a count of 1 means that the second one
    // fetched nothing.
    EXPECT_TRUE(peer.retrieved().size() == 1) << "read once, then remembered";

    // The secret is stored as hex under the same id that the tag names. The creation time is set
    // one second ahead, so this key is the later of the two.
    db.execute(u"insert into CMP_CHAVES_RETORNO (ID, CHAVE, CRIADA_EM) values (9, ?, dateadd(1 second to current_timestamp))"_s,
               {QString::fromLatin1(otherWorkstation.secret().toHex())});
    db.commitRetaining();
    const campaign::ReturnCounts counts = read();
    EXPECT_EQ(peer.retrieved().size(), 1);
    EXPECT_EQ(counts.bounced, 1);
    EXPECT_EQ(counts.deleted, 1);
    EXPECT_TRUE(blockList().contains(u"gone@example.com"_s));
}

// The key lives in the database: made once, shared by every connection, never replaced; the key
// file of earlier versions is imported once, and the tags it made before keys had ids still count.
TEST(ReturnKeyRing, IsMadeOnceInTheDatabaseAndImportsTheOldKeyFile)
{
    TempDatabase temp;
    // Two connections to one database play the part of two workstations.
    store::Database a, b;
    a.setParams(temp.params());
    b.setParams(temp.params());
    QTemporaryDir dir;
    // No file exists here yet, so the first key has to be made by the ring itself and gets id 1.
    const QString missing = dir.filePath(u"Avisora.key"_s);

    const campaign::ReturnKeyRing first = campaign::ReturnKeyRing::open(a, missing);
    ASSERT_EQ(first.keys().size(), 1);
    EXPECT_EQ(first.signingKey().id(), 1);
    const campaign::ReturnKeyRing second = campaign::ReturnKeyRing::open(b, missing);
    EXPECT_EQ(second.signingKey().secret(), first.signingKey().secret()) << "another workstation, the same key";
    // Opening the ring must not write a key file, since the database is now the only place where
    // the key is kept.
    EXPECT_FALSE(QFile::exists(missing));

    const QByteArray oldSecret(32, 'f');
    QFile file(missing);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(oldSecret.toHex() + '\n');
    file.close();
    // The second round finds the same file again and must still end with two keys, which shows
    // that the import is not repeated.
    for (int i = 0; i < 2; ++i) {
        const campaign::ReturnKeyRing ring = campaign::ReturnKeyRing::open(a, missing);
        ASSERT_EQ(ring.keys().size(), 2);
        EXPECT_EQ(ring.keys()[1].secret(), oldSecret);
        EXPECT_EQ(ring.signingKey().secret(), first.signingKey().secret()) << "the key in use is never replaced";
        // Written by hand in the form without a k part, with the campaign as c3. The key id 0 does
        // not appear in the text and so plays no part in the check.
        const QByteArray old = "<1.2.c3." + campaign::ReturnKey(0, oldSecret).tag(3, u"a@x.com"_s) + "@d.example>";
        EXPECT_EQ(ring.checkMessageId(old, u"A@X.com "_s).kind, campaign::TagProof::Valid);
        EXPECT_EQ(ring.checkMessageId(old, u"b@x.com"_s).kind, campaign::TagProof::None);
        const QByteArray current = "<1.2." + ring.signingKey().idTag(3, {u"a@x.com"_s}) + "@d.example>";
        EXPECT_TRUE(current.contains(".c3.k1.")) << current.toStdString();
        EXPECT_EQ(ring.checkMessageId(current, u"a@x.com"_s).kind, campaign::TagProof::Valid);
        // Changing the key id must not give a valid tag. Key 2 answers None because the ring has
        // it and the tag does not fit, while key 5 below answers UnknownKey because the ring lacks
        // it.
        EXPECT_EQ(ring.checkMessageId(QByteArray(current).replace(".k1.", ".k2."), u"a@x.com"_s).kind,
                  campaign::TagProof::None);
        const campaign::TagProof unknown = ring.checkMessageId(QByteArray(current).replace(".k1.", ".k5."), u"a@x.com"_s);
        EXPECT_EQ(unknown.kind, campaign::TagProof::UnknownKey);
        EXPECT_EQ(unknown.keyId, 5);
        // The address contains dots, the same character that separates the parts of a token, so
        // this checks that it comes back whole and is not cut at the first one.
        const campaign::TagProof token = ring.checkToken(ring.signingKey().unsubscribeToken(3, u"ana.lu@x.com.br"_s));
        EXPECT_EQ(token.kind, campaign::TagProof::Valid);
        EXPECT_EQ(token.address, u"ana.lu@x.com.br"_s);
        EXPECT_EQ(token.campaign, 3);
        EXPECT_EQ(ring.checkToken(u"3.ana.lu@x.com.br.k1."_s + QString(32, u'0')).kind, campaign::TagProof::None);
    }

    // A base without the ring names the step that makes it; once the step is applied, a new key is made.
    a.close();
    // Both connections are closed first, so that neither still uses the table when it is dropped.
    b.close();
    temp.exec({u"drop table CMP_CHAVES_RETORNO"_s, u"delete from CMP_ESQUEMA where PASSO = 4"_s});
    // Without the file there is nothing to import, so the single key expected further down has to
    // be a newly made one.
    QFile::remove(missing);
    try {
        campaign::ReturnKeyRing::open(a, missing);
        ADD_FAILURE() << "a ring was opened without its table";
    } catch (const store::DbError &e) {
        // The message must name the table and the schema step, so that whoever reads it knows what
        // has not been applied to this base.
        EXPECT_TRUE(e.message().contains(u"a tabela CMP_CHAVES_RETORNO, que o passo 4"_s)) << e.message().toStdString();
    }
    a.close();
    ASSERT_TRUE(store::applySchemaSteps(temp.params(), store::SchemaScope::AtConnection).complete());
    EXPECT_EQ(campaign::ReturnKeyRing::open(a, missing).keys().size(), 1);

    // The ring already has a key at this point, yet an unreadable file must still raise an error
    // that names its path, since ignoring it would leave the tags of the old key unrecognised.
    QFile broken(missing);
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("not a key\n");
    broken.close();
    try {
        campaign::ReturnKeyRing::open(a, missing);
        ADD_FAILURE() << "a broken key file was taken";
    } catch (const common::Error &e) {
        EXPECT_TRUE(e.message().contains(missing)) << e.message().toStdString();
    }
}

// Many held requests go a chunk at a time beside the window, each chunk committed whole: a stop
// between chunks keeps what was applied and leaves the rest held.
TEST(HeldRequests, ApplyGoesInCommittedChunksAndAStopKeepsTheRestHeld)
{
    TempDatabase temp;
    store::Database db;
    db.setParams(temp.params());
    db.ensureConnection();
    // Makes 1200 held requests inside the database, each with its own UIDL and address. That is
    // two full chunks of 500 and a rest of 200.
    db.execute(u"execute block as declare i int = 0; begin while (i < 1200) do begin "
               "insert into CMP_RETORNOS_VISTOS (CONTA, UIDL, RESULTADO, VISTO_EM, ENDERECO) values "
               "('conta@pop.test', 'u' || :i, 'P', current_timestamp, 'h' || :i || '@held.test'); i = i + 1; end end"_s);
    db.commitRetaining();
    // Counts over another connection, so a chunk shows up only once it is committed. This base
    // starts with an empty block list, since the fixture that fills one is not used here.
    const auto committedBlocks = [&] {
        store::Database other;
        other.setParams(temp.params());
        other.ensureConnection();
        return other.queryValue(u"select count(*) from CMP_EMAILS_BLOCKLIST"_s).toInt();
    };
    CountingEventPump events;
    std::stop_source stop;
    events.setStopToken(stop.get_token());
    QList<qsizetype> progress;
    // Asks for the stop from the progress callback, that is after the first chunk and before the
    // second. Work already done must stay, and the second chunk must not begin.
    const auto stopAfterFirst = [&](qsizetype n) {
        progress << n;
        stop.request_stop();
    };
    // The full list of 1200 is passed in, and the return value tells how many were applied before
    // the stop.
    EXPECT_EQ(campaign::applyPendingUnsubscribes(db, campaign::pendingUnsubscribes(db), events, stopAfterFirst), 500);
    EXPECT_EQ(progress, QList<qsizetype>{500});
    EXPECT_EQ(committedBlocks(), 500);
    EXPECT_EQ(campaign::pendingUnsubscribes(db).size(), 700);

    // A stop that was requested cannot be taken back, so the pump gets an empty token for the
    // second call.
    events.setStopToken({});
    progress.clear();
    EXPECT_EQ(campaign::applyPendingUnsubscribes(db, campaign::pendingUnsubscribes(db), events,
                                                 [&](qsizetype n) { progress << n; }),
              700);
    // Progress is a running total: 500 after the first chunk, then 700 after the last one of 200.
    EXPECT_EQ(progress, (QList<qsizetype>{500, 700}));
    EXPECT_EQ(committedBlocks(), 1200);
    EXPECT_TRUE(campaign::pendingUnsubscribes(db).isEmpty());
}
