#pragma once

#include <addresscheck/resolver.h>
#include <store/database.h>

#include <QDateTime>
#include <QHash>
#include <QSet>

// What the base keeps of each domain's lookup (CMP_DOMINIOS), shared by every workstation on it: a
// confirmed answer for 30 days, a time-out or a failed server for an hour.
namespace addresscheck {

constexpr qint64 kConfirmedKeptSeconds = 30LL * 24 * 3600;
constexpr qint64 kUnverifiedKeptSeconds = 3600;

// Whether an answer checked at `checkedAt` still holds at `now`.
bool stillHolds(DomainVerdict verdict, const QDateTime &checkedAt, const QDateTime &now);

// The kept answers that still hold at `now`, by domain (lower case).
QHash<QString, DomainAnswer> keptAnswers(store::Database &db, const QDateTime &now);

// Keeps an answer, in the caller's transaction.
void keepAnswer(store::Database &db, const QString &domain, const DomainAnswer &answer, const QDateTime &now);

// The domains whose kept answer, still holding, is that they take no mail. Without the table, none.
QSet<QString> domainsTakingNoMail(store::Database &db, const QDateTime &now);

// The domain of each address of a contact's field, when every one is such a domain: the contact can
// be mailed nowhere. Empty otherwise.
QString noMailDomainOfField(const QString &field, const QSet<QString> &noMail);

} // namespace addresscheck
