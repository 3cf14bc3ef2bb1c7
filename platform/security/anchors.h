#pragma once
// The system's trust anchors (the macOS anchor store's stand-in).
//
// The anchors are the certificates of <system root>/etc/ssl/certs/
// ca-certificates.crt, one DER certificate per "CERTIFICATE" PEM block, in
// file order. The bytes are handed over as found: checking them is the
// caller's business. Any thread may call.
#include <string>
#include <vector>

namespace platform {

// 0 and the anchors, or a non-zero status (the errno of the failed read)
// when the bundle cannot be read; `ders` is then left empty.
int copy_anchor_certificates(std::vector<std::string> &ders);

// Where the bundle is looked for.
std::string anchor_bundle_path();

} // namespace platform
