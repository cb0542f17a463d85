#pragma once

#include <store/database.h>

#include <QObject>
#include <QVariant>
#include <functional>
#include <vector>

namespace store {

class LinkedView;

// Read rules shared by every view: null reads as the empty text (and as 0 for a number),
// a date as day/month/year.
QString fieldText(const QVariant &value);
int fieldInt(const QVariant &value);

// The message of an operation on a view that is not open.
QString closedDataSetMessage();
// The message of an operation on the current contact when the listing has none.
QString emptyDataSetMessage();

// Something with a current row that linked views can follow.
class DataSet : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual bool isOpen() const = 0;
    // True when there is no current row (closed, or no rows).
    virtual bool isEmpty() const = 0;
    // The current row's value of a field; null when there is no current row or no such field.
    virtual QVariant value(const QString &field) const = 0;

    // True when value() reads from the server or decodes: a follower then takes its values when it
    // reads, not at every move.
    virtual bool readsOnDemand() const { return false; }

    QString text(const QString &field) const { return fieldText(value(field)); }
    int integer(const QString &field) const { return fieldInt(value(field)); }

    // Followers read again, in the order they were added, whenever this view's current row or rows change.
    void addFollower(LinkedView *view);

protected:
    // Every follower follows; all of them are brought along even when one fails, and the first
    // failure is raised afterwards.
    void notifyFollowers();
    void notifyFollowersOfField(const QString &field);

private:
    void notifyFollowersIf(const std::function<bool(const LinkedView &)> &wanted);
    std::vector<LinkedView *> m_followers;
};

} // namespace store
