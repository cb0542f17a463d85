#pragma once

#include <QString>
#include <stdexcept>

namespace common {

// An error whose message is the text the operator must see.
class Error : public std::runtime_error {
public:
    explicit Error(const QString &message)
        : std::runtime_error(message.toStdString()), m_message(message) {}
    const QString &message() const noexcept { return m_message; }

private:
    QString m_message;
};

} // namespace common
