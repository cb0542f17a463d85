/*
 * Turns field values into text and numbers, and tells linked views when the data set they follow
 * has changed. Followers register with addFollower(); notifyFollowers() reaches the open ones, and
 * notifyFollowersOfField() only those linked on the given master field. Both pass a test to
 * notifyFollowersIf(), which does the calling.
 */
#include <store/dataset.h>

#include <store/linkedview.h>

#include <QDate>
#include <QDateTime>
#include <exception>

using namespace Qt::StringLiterals;

namespace store {

QString fieldText(const QVariant &value)
{
    if (value.isNull())
        return QString();
    switch (value.typeId()) {
    case QMetaType::QDate:
        return value.toDate().toString(u"dd/MM/yyyy"_s);
    case QMetaType::QDateTime:
        return value.toDateTime().toString(u"dd/MM/yyyy hh:mm:ss"_s);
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
    return u"Não há contatos listados: use \"Filtrar\" primeiro"_s;
}

QString emptyDataSetMessage()
{
    return u"A listagem está vazia: não há contato atual"_s;
}

// Keeps the bare pointer, which later notices dereference, so the view must still exist then.
void DataSet::addFollower(LinkedView *view)
{
    m_followers.push_back(view);
}

void DataSet::notifyFollowers()
{
    notifyFollowersIf([](const LinkedView &) { return true; });
}

void DataSet::notifyFollowersOfField(const QString &field)
{
    notifyFollowersIf([&field](const LinkedView &v) {
        for (const Link &l : v.links()) {
            if (l.masterField.compare(field, Qt::CaseInsensitive) == 0)
                return true;
        }
        return false;
    });
}

// One follower's failure does not keep the rest from following: the first exception is held until
// the loop ends and then rethrown, and later ones are dropped.
void DataSet::notifyFollowersIf(const std::function<bool(const LinkedView &)> &wanted)
{
    std::exception_ptr first;
    for (LinkedView *v : m_followers) {
        if (!v->isOpen() || !wanted(*v))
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
