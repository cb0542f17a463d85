#pragma once

#include <common/operator.h>
#include <store/contactstore.h>

#include <QDate>
#include <QString>

namespace store {

// What the filter controls hold when "Filtrar" is pressed.
struct FilterValues {
    QString envio;           // FT_CbxEnvio's text
    QString estado;          // the state picker's text ("" when nothing is chosen)
    QString cidade;          // the city picker's text
    QDate dataUltEnvAte;     // null while the date edit holds no date
    QString cidadeContendo;
    QString emailContendo;
    QString cidadeComecando;
    QString block;           // FT_CbxBlock's text
};

// A text as an SQL string literal: between single quotes, every inner quote doubled.
QString quoted(const QString &value);

// The condition shared by the count and the listing query.
QString buildCondition(const FilterValues &values);

QString countQuery(const QString &condition);
QString listingQuery(const QString &condition);

// The filter run: counts the matching contacts into the bar, opens the listing on the first of them
// and the linked views after it. Errors are not caught: each ends the run where it happens.
void runFilter(ContactStore &store, const FilterValues &values, common::StatusText &status,
               common::ProgressBar &bar, common::EventPump &window);

} // namespace store
