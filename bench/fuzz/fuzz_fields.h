#pragma once

#include <statistics/paradoxtable.h>

// The fields the fuzz target declares besides the seventeen of a statistics table: one of each kind the
// reader turns into text, so that mutated records of the small seed table reach every decoder.
inline QList<statistics::DeclaredField> fuzzEveryKindFields()
{
    using T = statistics::DeclaredType;
    return {
        {QStringLiteral("Texto"), T::String, 20}, {QStringLiteral("Pequeno"), T::SmallInt},
        {QStringLiteral("Inteiro"), T::Integer},  {QStringLiteral("Seq"), T::Integer},
        {QStringLiteral("Dia"), T::Date},         {QStringLiteral("Hora"), T::Date},
        {QStringLiteral("Quando"), T::Date},
    };
}
