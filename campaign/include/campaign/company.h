#pragma once

#include <QString>

// The sender company as the campaign presents it. Every company detail the campaign text and the
// default sender name use is here, so a change of number or address touches one place.
namespace campaign::company {

inline QString name()
{
    return QStringLiteral("Torvel Informática Ltda");
}

// Without the "http://" scheme, as the link shows it.
inline QString webAddress()
{
    return QStringLiteral("www.torvel-exemplo.com.br");
}

inline QString contactMailAddress()
{
    return QStringLiteral("contato@torvel-exemplo.com.br");
}

inline QString mainPhone()
{
    return QStringLiteral("(11) 3555-0100");
}

inline QString secondPhone()
{
    return QStringLiteral("(11) 3555-0199");
}

// The paragraph that presents the company to the reader.
inline QString presentation()
{
    return QStringLiteral("A ") + name()
        + QStringLiteral(" desenvolve sistemas desde 1994 e hoje atende mais de 800 clientes em São Paulo e "
                         "região. Podemos fornecer um sistema adequado para a sua empresa, com um custo muito "
                         "baixo.");
}

// The default of the sender name setting.
inline QString defaultSenderName()
{
    return name() + QStringLiteral(" - ") + mainPhone();
}

} // namespace campaign::company
