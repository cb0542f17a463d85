#pragma once

#include <store/owntables.h>

namespace campaign {

using store::columnExists;
using store::ensureColumn;
using store::ensureGenerator;
using store::ensureIndex;
using store::ensureOwnTable;
using store::tableExists;
using store::utf8Column;
using store::utf8Text;

} // namespace campaign
