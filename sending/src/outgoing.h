#pragma once

#include <mailer/recipients.h>
#include <store/contactstore.h>

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <optional>

namespace campaign::sending {

// One listed contact on its way, the delivery request: what the log calls it, its message, and its
// record once stored. What the session it goes over knows is kept apart, in SendSession.
struct Outgoing {
    QString cnpj;
    QString email;
    QString who;
    mailer::MailAddressList recipients;
    QString nome;
    QByteArray wire;
    QByteArray messageId;
    qint64 ledgerId = 0; // its ledger row, once written (cancelled, when it is tried again)
    qint64 takenId = 0;  // the key its row takes, named by its unsubscribe URL
    QDateTime pacedAt;   // when it began to count against the pace
    qint64 order = 0;    // its place in the listing among the run's attempts
    int lostAfter = -1;  // sessions opened when a connection was lost under it before its end went out
    QString failure;      // rendering failed, or no address can go out: logged, nothing sent
    bool invalid = false; // every address of the contact is invalid
    std::optional<store::ContactStore::SendRecord> record;

    // The address as the run compares addresses on their way.
    QString key() const { return store::trimmed(email).toLower(); }
};

inline QStringList addressesOf(const mailer::MailAddressList &recipients)
{
    QStringList addresses;
    for (const mailer::MailAddress &a : recipients)
        addresses << a.address;
    return addresses;
}

inline QString recipientList(const mailer::MailAddressList &recipients)
{
    return addressesOf(recipients).join(u',');
}

} // namespace campaign::sending
