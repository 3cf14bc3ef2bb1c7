#pragma once
// qel_jox::rpc_file_item: one file a remote client has in transfer, kept in
// its client object (connection_object::files, keyed by the temporary path)
// so that it lives and dies with the client. The file module gives it its
// content; a client object only holds references.
#include <mirn-rpt/core/refc.h>

namespace qel_jox {

class rpc_file_item : public mirn::refc_obj_class {
public:
    ~rpc_file_item() override = default;
};

} // namespace qel_jox
