#pragma once
// SSLFilter: a TLS session driven through byte buffers, for a protocol that
// carries TLS records inside its own frames. send() takes plaintext and
// returns the records to carry; received() takes records and returns the
// plaintext; records produced in reply (handshake messages) wait in
// take_output(). handshake_done() means finished, also after a failure:
// nothing may read it as success. Failures throw mirn::exception.
#include <mirn-rpt/core/netbuf.h>

namespace mirn {

class SSLFilter {
public:
    virtual ~SSLFilter() = default;
    virtual netbuf send(const netbuf &plaintext) = 0;
    virtual netbuf received(const netbuf &records) = 0;
    virtual netbuf take_output() = 0;
    virtual bool handshake_done() = 0;
};

} // namespace mirn
