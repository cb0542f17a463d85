/*
 * Turns one contact into a Firebird UPDATE OR INSERT statement for CMP_EMAILS and can append it to
 * a script. Text values pass through LimpaString before they are quoted, while dates take a path
 * of their own.
 */
#include <store/filter.h>
#include <store/upsert.h>

using namespace Qt::StringLiterals;

namespace store {

// Removes the characters instead of escaping them, so the stored text can differ from the input:
// O'Neil, Ana becomes ONeil Ana.
QString LimpaString(const QString &S)
{
    QString out = S;
    out.remove(QLatin1Char('\''));
    out.remove(QLatin1Char('"'));
    out.remove(QLatin1Char(','));
    return out;
}

namespace {

QString dateLiteral(const QDate &date)
{
    return quoted(date.isValid() ? date.toString(u"dd.MM.yyyy"_s) : QString());
}

} // namespace

QString upsertStatement(const QString &CNPJ, const QString &EMAIL, const QString &NOME, const QString &FANTASIA,
                        const QString &CIDADE, const QString &ESTADO, const QString &FONE1, const QString &FONE2,
                        const QDate &DATA_CAD, const QDate &DATA_MT)
{
    if (EMAIL.isEmpty())
        return {};
    const QChar comma = QLatin1Char(',');
    QString s = u"UPDATE OR INSERT into CMP_EMAILS "_s;
    s += u"(CNPJ,EMAIL,NOME,FANTASIA,CIDADE,ESTADO,FONE1,FONE2,DATA_CAD,DATA_MT"_s;
    s += u")"_s;
    s += u" VALUES ("_s;
    // The order must match the column list above, since values are paired with columns by
    // position.
    for (const QString *v : {&CNPJ, &EMAIL, &NOME, &FANTASIA, &CIDADE, &ESTADO, &FONE1, &FONE2})
        s += quoted(LimpaString(*v)) + comma;
    s += dateLiteral(DATA_CAD) + comma + dateLiteral(DATA_MT);
    // A row with the same CNPJ and EMAIL is updated, otherwise one is inserted. An update leaves
    // unlisted columns such as BLOQUEIAENVIO as they were.
    s += u") MATCHING (CNPJ,EMAIL) ;"_s;
    return s;
}

bool SetaLinhaScript(common::LogMemo &scriptLines, QString &linhaScript, const QString &CNPJ, const QString &EMAIL,
                     const QString &NOME, const QString &FANTASIA, const QString &CIDADE, const QString &ESTADO,
                     const QString &FONE1, const QString &FONE2, const QDate &DATA_CAD, const QDate &DATA_MT)
{
    // On false, linhaScript keeps its previous text and the script gains no line.
    if (EMAIL.isEmpty())
        return false;
    linhaScript = upsertStatement(CNPJ, EMAIL, NOME, FANTASIA, CIDADE, ESTADO, FONE1, FONE2, DATA_CAD, DATA_MT);
    scriptLines.append(linhaScript);
    return true;
}

} // namespace store
