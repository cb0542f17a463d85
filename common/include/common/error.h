#pragma once

#include <QString>
#include <exception>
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

// The text of an error the operator sees: a first line in Portuguese that names the step and what it
// concerns (host:port, file and line) and says what to try, then the peer's or the server's own text
// as it came. Each part may be empty.
QString failureText(const QString &step, const QString &advice, const QString &peerText);

// The operator's text of any error: an Error's message, another exception's own text, and "Erro
// desconhecido" for what is no exception.
QString errorMessage(const std::exception &error);
QString errorMessage(std::exception_ptr error);

} // namespace common
