#pragma once

#include <common/operator.h>

#include <QDate>
#include <QString>

namespace store {

// Removes every single quote, double quote and comma; everything else stays in its order.
QString LimpaString(const QString &S);

// The contact upsert statement for one address: "UPDATE OR INSERT into CMP_EMAILS (...) VALUES (...)
// MATCHING (CNPJ,EMAIL) ;". The eight texts are cleaned with LimpaString and quoted; the two dates
// are written day.month.year, which the server reads as that day whatever the operator's date
// format (an invalid date gives the empty literal). The empty text when EMAIL is empty.
QString upsertStatement(const QString &CNPJ, const QString &EMAIL, const QString &NOME, const QString &FANTASIA,
                        const QString &CIDADE, const QString &ESTADO, const QString &FONE1, const QString &FONE2,
                        const QDate &DATA_CAD, const QDate &DATA_MT);

// Appends the contact upsert statement as a new last line of scriptLines, and leaves it in linhaScript;
// nothing at all when EMAIL is empty. Returns whether a line was added.
bool SetaLinhaScript(common::LogMemo &scriptLines, QString &linhaScript, const QString &CNPJ, const QString &EMAIL,
                     const QString &NOME, const QString &FANTASIA, const QString &CIDADE, const QString &ESTADO,
                     const QString &FONE1, const QString &FONE2, const QDate &DATA_CAD, const QDate &DATA_MT);

} // namespace store
