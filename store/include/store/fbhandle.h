#pragma once

#include <memory>

namespace Firebird {
class IAttachment;
class IBlob;
class IMessageMetadata;
class IMetadataBuilder;
class IProvider;
class IResultSet;
class IStatement;
class ITransaction;
class IXpbBuilder;
} // namespace Firebird

// Owners of fbclient handles: every handle the store holds lives in one of these, so each is given
// back exactly once, however the code around it ends.
namespace store::fb {

// Handles that are only reference counted.
struct Release {
    void operator()(Firebird::IMessageMetadata *handle) const;
    void operator()(Firebird::IMetadataBuilder *handle) const;
    void operator()(Firebird::IProvider *handle) const;
};

struct Dispose {
    void operator()(Firebird::IXpbBuilder *handle) const;
};

// Handles with a call of their own that ends them (close a cursor, free a statement, roll back a
// transaction, detach); when that call fails the handle is released all the same. A caller that
// wants a successful end to release them (commit, say) makes the call itself and then lets go.
struct End {
    void operator()(Firebird::IResultSet *handle) const;
    void operator()(Firebird::IStatement *handle) const;
    void operator()(Firebird::ITransaction *handle) const;
    void operator()(Firebird::IAttachment *handle) const;
    void operator()(Firebird::IBlob *handle) const;
};

template <typename T, typename Deleter = Release>
using Owned = std::unique_ptr<T, Deleter>;

} // namespace store::fb
