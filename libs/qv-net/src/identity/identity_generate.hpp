#pragma once
// The part of the certificate that its key signs. Everything in it follows
// from the public key, so one key always gives the same bytes.
#include "identity_key.hpp"
#include "qv/core/bytes.hpp"

namespace qv::net {

// TBSCertificate: v3, the serial (certificate_serial of the point), the
// common name as issuer and subject, the fixed validity, the public key and
// the subject alternative name.
Bytes certificate_to_be_signed(const EcKeyParts& parts);

}  // namespace qv::net
