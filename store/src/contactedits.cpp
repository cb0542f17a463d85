#include <store/contactstore.h>

namespace store {

namespace {

// Posts a view's pending change; a refused one is cancelled so nothing of it stays pending.
void postOrCancel(LinkedView &view)
{
    try {
        view.post();
    } catch (...) {
        view.cancel();
        throw;
    }
}

void setAndPost(LinkedView &view, const QList<std::pair<QString, QVariant>> &values)
{
    view.edit();
    try {
        for (const auto &[field, value] : values)
            view.setValue(field, value);
    } catch (...) {
        view.cancel();
        throw;
    }
    postOrCancel(view);
}

// The contact's own row as the listing read it: edits go to it only while it still exists.
bool contactRowExists(const ContactStore &s)
{
    if (!s.iConsulta.isOpen())
        throw DbError(closedDataSetMessage());
    if (s.iConsulta.isEmpty())
        throw DbError(QStringLiteral("Cannot perform this operation on an empty dataset"));
    return !s.icmpEmails.isEmpty();
}

} // namespace

ContactStore::SendRecord ContactStore::recordSend(const QDate &day)
{
    SendRecord record;
    if (contactRowExists(*this)) {
        record.previousStamp = icmpEmails.value(QStringLiteral("DATA_ULT_ENV"));
        setAndPost(icmpEmails, {{QStringLiteral("DATA_ULT_ENV"), day}});
        record.stamped = true;
    }
    setAndPost(ibCampanha, {{QStringLiteral("CAMAPNHA"), iConsulta.value(QStringLiteral("CALC_CAMPANHA"))},
                            {QStringLiteral("EMAIL"), iConsulta.text(QStringLiteral("EMAIL"))},
                            {QStringLiteral("DATA_ENVIO"), day}});
    return record;
}

void ContactStore::undoSend(const SendRecord &record)
{
    IBDatabase1.prepare(QStringLiteral("delete from CMP_EMAILS_CAMPANHAS where CAMAPNHA = ? and EMAIL = ? rows 1"))
        .execute({iConsulta.value(QStringLiteral("CALC_CAMPANHA")), iConsulta.text(QStringLiteral("EMAIL"))});
    ibCampanha.follow();
    if (record.stamped && !icmpEmails.isEmpty())
        setAndPost(icmpEmails, {{QStringLiteral("DATA_ULT_ENV"), record.previousStamp}});
}

bool ContactStore::markBlocked(int reason)
{
    if (!contactRowExists(*this))
        return false;
    setAndPost(icmpEmails, {{QStringLiteral("BLOQUEIAENVIO"), QStringLiteral("S")},
                            {QStringLiteral("MOTIVOBLOQUEIO"), reason}});
    return true;
}

bool ContactStore::blockContact(int reason)
{
    if (!markBlocked(reason)) {
        const QString email = iConsulta.text(QStringLiteral("EMAIL"));
        IBDatabase1
            .prepare(QStringLiteral("update or insert into CMP_EMAILS_BLOCKLIST (EMAILBLOQUEADO) values (?) "
                                    "matching (EMAILBLOQUEADO)"))
            .execute({email.isEmpty() ? QVariant() : QVariant(email)});
        return false;
    }
    setAndPost(iCmp_BlockList, {{QStringLiteral("EMAILBLOQUEADO"), icmpEmails.text(QStringLiteral("EMAIL"))}});
    return true;
}

void ContactStore::changeEmail(const QString &email)
{
    if (!contactRowExists(*this))
        throw DbError(QStringLiteral("The contact's row no longer exists"));
    setAndPost(icmpEmails, {{QStringLiteral("EMAIL"), email}});
}

} // namespace store
