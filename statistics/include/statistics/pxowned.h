#pragma once

// Owners of pxlib's documents and the files under them, for the reader and for whoever writes tables.
#include <cstdio>
#include <memory>

// pxlib's header declares C functions without a C++ linkage guard.
extern "C" {
#include <paradox.h>
}

namespace statistics {

struct FileClose {
    void operator()(FILE *fp) const { std::fclose(fp); }
};

// Closing writes a new table's header out: the file under the document must still be open, so the
// document's owner is declared after the file's.
struct PxDocRelease {
    void operator()(pxdoc_t *doc) const
    {
        PX_close(doc);
        PX_delete(doc);
    }
};

using OwnedFile = std::unique_ptr<FILE, FileClose>;
using OwnedPxDoc = std::unique_ptr<pxdoc_t, PxDocRelease>;

} // namespace statistics
