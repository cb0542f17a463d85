#include <store/blockaddress.h>

#include <QList>

#include <utility>

using namespace Qt::StringLiterals;

namespace store {

void blockAddresses(Database &db, const QHash<QString, int> &reasons)
{
    if (reasons.isEmpty())
        return;
    Statement &lookup = db.prepare(u"select 1 from CMP_EMAILS_BLOCKLIST where EMAILBLOQUEADO = ?"_s);
    Statement &insert = db.prepare(u"insert into CMP_EMAILS_BLOCKLIST (EMAILBLOQUEADO) values (?)"_s);
    Row row;
    for (auto it = reasons.cbegin(); it != reasons.cend(); ++it) {
        auto cursor = lookup.open({it.key()});
        const bool listed = cursor->fetch(row);
        cursor->close();
        if (!listed)
            insert.execute({it.key()});
    }

    // EMAIL has no index of its own: one pass over the contacts finds every row to mark, which are
    // then changed by their key.
    QList<std::pair<Row, int>> marks;
    auto contacts = db.prepare(u"select CNPJ, EMAIL from CMP_EMAILS"_s).open();
    while (contacts->fetch(row)) {
        // Stored text compares without its trailing blanks.
        QString email = row.at(1).toString();
        while (email.endsWith(u' '))
            email.chop(1);
        const auto found = reasons.constFind(email);
        if (found != reasons.cend())
            marks.append({Row{row.at(0), row.at(1)}, found.value()});
    }
    contacts->close();
    Statement &mark =
        db.prepare(u"update CMP_EMAILS set BLOQUEIAENVIO = 'S', MOTIVOBLOQUEIO = ? where CNPJ = ? and EMAIL = ?"_s);
    for (const auto &[key, reason] : std::as_const(marks))
        mark.execute({reason, key.at(0), key.at(1)});
}

QSet<QString> campaignAddressesAmong(Database &db, const QSet<QString> &lowerCaseAddresses)
{
    QSet<QString> found;
    if (lowerCaseAddresses.isEmpty())
        return found;
    // EMAIL leads no index of the log: a lookup per address would read the whole table each time.
    auto cursor = db.prepare(u"select distinct EMAIL from CMP_EMAILS_CAMPANHAS"_s).open();
    Row row;
    while (cursor->fetch(row)) {
        const QString address = row.at(0).toString().trimmed().toLower();
        if (lowerCaseAddresses.contains(address))
            found.insert(address);
    }
    cursor->close();
    return found;
}

} // namespace store
