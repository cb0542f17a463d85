#pragma once

#include <QList>
#include <QString>

namespace mailer {

// One recipient or sender: an optional display name and the address itself.
struct MailAddress {
    QString name;
    QString address;
    bool operator==(const MailAddress &) const = default;
};

using MailAddressList = QList<MailAddress>;

} // namespace mailer
