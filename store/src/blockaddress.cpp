#include <store/blockaddress.h>

using namespace Qt::StringLiterals;

namespace store {

void blockAddress(Database &db, const QString &address, int reason)
{
    Statement &lookup = db.prepare(u"select 1 from CMP_EMAILS_BLOCKLIST where EMAILBLOQUEADO = ?"_s);
    Row found;
    auto cursor = lookup.open({address});
    const bool listed = cursor->fetch(found);
    cursor->close();
    if (!listed)
        db.prepare(u"insert into CMP_EMAILS_BLOCKLIST (EMAILBLOQUEADO) values (?)"_s).execute({address});
    db.prepare(u"update CMP_EMAILS set BLOQUEIAENVIO = 'S', MOTIVOBLOQUEIO = ? where EMAIL = ?"_s)
        .execute({reason, address});
}

} // namespace store
