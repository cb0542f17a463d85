/*
 * Supplies one fixed table name, so callers need not spell it.
 */
#include <delivery/returnrecords.h>

using namespace Qt::StringLiterals;

namespace campaign {

QString seenReturnsTableName()
{
    return u"CMP_RETORNOS_VISTOS"_s;
}

} // namespace campaign
