/*
 * Forwards the plain address check to the common namespace unchanged.
 */
#include <mailer/address.h>

#include <common/address.h>

namespace mailer {

bool isPlainAddress(const QString &address)
{
    return common::isPlainAddress(address);
}

} // namespace mailer
