#pragma once

#include <store/owntables.h>
#include <store/schema.h>

namespace campaign {

using store::columnExists;
using store::tableExists;
using store::utf8Column;
using store::utf8Text;

} // namespace campaign
