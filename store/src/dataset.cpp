#include "store/dataset.h"

#include "store/linkedview.h"

#include <QDate>
#include <QDateTime>
#include <exception>

namespace store {

QString fieldText(const QVariant &value)
{
    if (value.isNull())
        return QString();
    switch (value.typeId()) {
    case QMetaType::QDate:
        return value.toDate().toString(QStringLiteral("dd/MM/yyyy"));
    case QMetaType::QDateTime:
        return value.toDateTime().toString(QStringLiteral("dd/MM/yyyy hh:mm:ss"));
    default:
        return value.toString();
    }
}

int fieldInt(const QVariant &value)
{
    if (value.isNull())
        return 0;
    return value.toInt();
}

QString closedDataSetMessage()
{
    return QStringLiteral("Cannot perform this operation on a closed dataset");
}

void DataSet::addFollower(LinkedView *view)
{
    m_followers.push_back(view);
}

void DataSet::notifyFollowers()
{
    std::exception_ptr first;
    for (LinkedView *v : m_followers) {
        if (!v->isOpen())
            continue;
        try {
            v->follow();
        } catch (...) {
            if (!first)
                first = std::current_exception();
        }
    }
    if (first)
        std::rethrow_exception(first);
}

void DataSet::notifyFollowersOfField(const QString &field)
{
    std::exception_ptr first;
    for (LinkedView *v : m_followers) {
        if (!v->isOpen())
            continue;
        bool linked = false;
        for (const Link &l : v->links())
            linked = linked || l.masterField.compare(field, Qt::CaseInsensitive) == 0;
        if (!linked)
            continue;
        try {
            v->follow();
        } catch (...) {
            if (!first)
                first = std::current_exception();
        }
    }
    if (first)
        std::rethrow_exception(first);
}

} // namespace store
