#pragma once

#include <QStringList>

namespace store {
struct ConnectionParams;
}

// The steps the base lacks, at connection: the lines to log for those that failed or wait (none when
// all went well). A base that cannot be reached is a line too: the connection that follows says it.
QStringList upgradeAtConnection(const store::ConnectionParams &params);

// "avisora --atualizar-base": every step the base lacks, optional ones too, each named on stdout as it
// starts and ends. 0 when the base has them all, 1 when one failed (the reason on stderr).
int updateBase();
