#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// What can be told of an address from its text alone: its form (RFC 5321), whether it names a role
// rather than a person, and whether its domain looks like a slip of the keyboard on a common
// provider's.
namespace addresscheck {

// One address of a contact's field, split at its last "@"; the domain in lower case.
struct AddressParts {
    QString local;
    QString domain;
    bool literal = false; // "[192.0.2.1]": a domain without a name to look up
};

// The address as SMTP carries it: a local part of at most 64 octets (a dot-string of atext, or a
// quoted string), a domain of at most 255 octets (labels of letters, digits and inner hyphens, up to
// 63 each, or an address literal), and at most 254 octets in all. ASCII only, no blank, "<" or ">".
// nullopt when any of that fails.
std::optional<AddressParts> parseAddress(const QString &address);

// The addresses of a contact's EMAIL field, each apart (separated by "," or ";", with display names).
QStringList addressesOfField(const QString &field);

// postmaster@, abuse@, noreply@ and the like: a mailbox of a function, read by nobody or by a desk
// that reports senders.
bool isRoleAddress(const AddressParts &address);

// The common provider's domain one edit away (a letter changed, added, dropped, or two neighbours
// swapped) from this one; empty when there is none or the domain is itself a known provider.
QString providerOneEditAway(const QString &domain);
bool isKnownProvider(const QString &domain);

// Whether a and b differ by exactly one edit of those kinds.
bool oneEditApart(QStringView a, QStringView b);

} // namespace addresscheck
